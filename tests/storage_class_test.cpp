// What the file layer says holds a file, on the file systems the tool
// meets: memory, disks in the machine, loop images over files on them, FUSE
// file systems, and an image whose own file lies on one (as the slow
// device of the latency benchmark does). Needs root and mounts; skips with
// a message where it has none.
#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "tests/mounted_image.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

const char* className(StorageClass storage) {
  switch (storage) {
    case StorageClass::LocalDisk:
      return "a local disk";
    case StorageClass::RemovableDisk:
      return "a removable disk";
    case StorageClass::NetworkOrFuse:
      return "a network or FUSE file system";
    case StorageClass::Unknown:
      return "unknown";
  }
  return "";
}

// The class of a new file at path.
StorageClass classOfNewFile(const std::string& path) {
  writeText(path, "x");
  File file;
  EXPECT_TRUE(file.openForReading(path)) << path;
  return file.storageClass();
}

TEST(StorageClass, MemoryAndFuseAreToldByTheirFileSystem) {
  MountedImage memory(FsKind::Tmpfs, 16);
  if (!memory.mounted) GTEST_SKIP() << memory.why;
  EXPECT_STREQ(className(classOfNewFile(memory.mountPoint + "/f")),
               className(StorageClass::LocalDisk));
  MountedImage fuse(FsKind::ExFat, 512);
  if (!fuse.mounted) GTEST_SKIP() << fuse.why;
  EXPECT_STREQ(className(classOfNewFile(fuse.mountPoint + "/f")),
               className(StorageClass::NetworkOrFuse));
}

// A loop image is classed as the file it lies in: on this machine's own
// folder for temporary files, or on a FUSE file system.
TEST(StorageClass, AnImageIsWhatHoldsItsFile) {
  if (runShell("test -d /sys/block") != 0) GTEST_SKIP() << "no /sys/block here";
  TempDir here;
  const StorageClass beside = classOfNewFile(here.file("f"));
  EXPECT_NE(beside, StorageClass::Unknown) << "the temporary folder's disk is not placed";
  for (const FsKind kind : {FsKind::Xfs, FsKind::Btrfs}) {
    SCOPED_TRACE(fsName(kind));
    MountedImage image(kind, 320, ImageSpace::UpFront, here.path);
    if (!image.mounted) GTEST_SKIP() << image.why;
    EXPECT_STREQ(className(classOfNewFile(image.mountPoint + "/f")), className(beside));
  }
  MountedImage fuse(FsKind::ExFat, 512);
  if (!fuse.mounted) GTEST_SKIP() << fuse.why;
  MountedImage onFuse(FsKind::Xfs, 320, ImageSpace::Sparse, fuse.mountPoint);
  if (!onFuse.mounted) GTEST_SKIP() << onFuse.why;
  EXPECT_STREQ(className(classOfNewFile(onFuse.mountPoint + "/f")),
               className(StorageClass::NetworkOrFuse));
}

TEST(StorageClass, WhatTheSystemCannotPlaceIsUnknown) {
  File status;
  ASSERT_TRUE(status.openForReading("/proc/self/status"));
  EXPECT_STREQ(className(status.storageClass()), className(StorageClass::Unknown));
}

}  // namespace
