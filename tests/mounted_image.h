// A file system of a given kind, made in an image (or in memory) and
// mounted for the test's life: the file systems the tool meets on cards and
// field drives (exFAT, FAT32 and NTFS through their FUSE drivers) and on
// computers (ext4, XFS with reflinks, tmpfs). Needs root and, for the card
// file systems, FUSE and their tools; where it cannot be had, says why.
#pragma once

#include <cstdint>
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

}  // namespace testing_support
