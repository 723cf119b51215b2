// A file system of a given kind, made in an image (or in memory) and
// mounted for the test's life: the file systems the tool meets on cards and
// field drives (exFAT, FAT32 and NTFS through their FUSE drivers) and on
// computers (ext4, XFS with reflinks, tmpfs). Needs root and, for the card
// file systems, FUSE and their tools; where it cannot be had, says why.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support.h"

namespace testing_support {

enum class FsKind { Tmpfs, Ext4, Xfs, ExFat, Fat32, Ntfs };
const char* fsName(FsKind kind);

struct MountedImage {
  MountedImage(FsKind kind, uint64_t megabytes);
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  TempDir holder;
  std::string mountPoint;
  bool mounted = false;
  std::string why;         // why it is not mounted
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
