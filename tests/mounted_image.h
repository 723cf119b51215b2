// A file system of a given kind, made in an image (or in memory) and
// mounted for the test's life: the file systems the tool meets on cards and
// field drives (exFAT, FAT32 and NTFS through their FUSE drivers) and on
// computers (ext4, XFS and btrfs with reflinks, tmpfs). Needs root and, for
// the card file systems, FUSE and their tools; where it cannot be had, says
// why.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support.h"

namespace testing_support {

enum class FsKind { Tmpfs, Ext4, Xfs, Btrfs, ExFat, Fat32, Ntfs };
const char* fsName(FsKind kind);

// An image's space, taken up front or sparse. A sparse image whose folder
// fills up fails the writes made into it long after they were made, when
// they reach it; it suits a test of that failure, or a large image that
// holds little.
enum class ImageSpace { UpFront, Sparse };

struct MountedImage {
  // The image lies in folder, or in a temporary one when folder is empty.
  MountedImage(FsKind kind, uint64_t megabytes, ImageSpace space = ImageSpace::UpFront,
               const std::string& folder = "");
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  TempDir holder;
  std::string mountPoint;
  bool mounted = false;
  std::string why;         // why it is not mounted
  std::string image;       // made for the mount, removed with it
  std::string loopDevice;  // attached for the mount, detached afterwards
};

// A test run on each kind of file system it is instantiated with, in
// folders of one small image made for it; skipped where that cannot be had.
class OnEachFileSystem : public ::testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override;
  // A new folder in the image.
  std::string newFolder(const std::string& name);
  std::unique_ptr<MountedImage> image;
};
// Names each instance after its file system.
std::string fileSystemTestName(const ::testing::TestParamInfo<FsKind>& info);

}  // namespace testing_support
