// Mounting test file systems; see mounted_image.h.
#include "tests/mounted_image.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/tool_command.h"

namespace testing_support {

namespace {

// The tool is looked up with "command -v"; when it is absent, the package is named in why.
struct FsTools {
  const char* tool;     // the program whose absence skips the test
  const char* package;  // the Debian package that brings it
};

// The final return is reached only for a value outside the enum, and gives empty names.
FsTools toolsFor(FsKind kind) {
  switch (kind) {
    case FsKind::Tmpfs:
      return {"mount", "mount"};
    case FsKind::Ext4:
      return {"mkfs.ext4", "e2fsprogs"};
    case FsKind::Xfs:
      return {"mkfs.xfs", "xfsprogs"};
    case FsKind::Btrfs:
      return {"mkfs.btrfs", "btrfs-progs"};
    case FsKind::ExFat:
      return {"mount.exfat-fuse", "exfat-fuse and exfatprogs"};
    case FsKind::Fat32:
      return {"fusefat", "fusefat and dosfstools"};
    case FsKind::Ntfs:
      return {"ntfs-3g", "ntfs-3g"};
  }
  return {"", ""};
}

// These three kinds mount through FUSE, so they need /dev/fuse and are skipped for a Windows build
// in SetUp.
bool isFuse(FsKind kind) {
  return kind == FsKind::ExFat || kind == FsKind::Fat32 || kind == FsKind::Ntfs;
}

}  // namespace

// The name appears in messages, in the image file's prefix and in each test instance's name.
const char* fsName(FsKind kind) {
  switch (kind) {
    case FsKind::Tmpfs:
      return "tmpfs";
    case FsKind::Ext4:
      return "ext4";
    case FsKind::Xfs:
      return "XFS";
    case FsKind::Btrfs:
      return "btrfs";
    case FsKind::ExFat:
      return "exFAT";
    case FsKind::Fat32:
      return "FAT32";
    case FsKind::Ntfs:
      return "NTFS";
  }
  return "";
}

// Each check that fails sets why and returns with mounted false, in this order: root, the tool on
// PATH, /dev/fuse for FUSE kinds, the image file, making it, a loop device for exFAT, and the
// mount. The destructor undoes only the steps that got done.
MountedImage::MountedImage(FsKind kind, uint64_t megabytes, ImageSpace space,
                           const std::string& folder) {
  const std::string name = fsName(kind);
  if (::geteuid() != 0) {
    why = "not root: cannot mount a " + name + " file system";
    return;
  }
  const FsTools tools = toolsFor(kind);
  if (runShell(std::string("command -v ") + tools.tool + " >/dev/null 2>&1") != 0) {
    why = std::string(tools.tool) + " (" + tools.package + ") is not installed";
    return;
  }
  if (isFuse(kind) && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    why = "no /dev/fuse here: " + name + " needs FUSE";
    return;
  }
  mountPoint = holder.file("mnt");
  const std::string mnt = shellQuote(mountPoint);
  const std::string size = std::to_string(megabytes) + "M";
  // tmpfs lives in memory, so image stays empty and the destructor has no file to unlink.
  if (kind != FsKind::Tmpfs) {
    // A name of its own, so that an image in the caller's folder replaces
    // nothing there.
    const std::string in = folder.empty() ? holder.path : folder;
    std::string path = in + "/" + name + "-XXXXXX";
    // mkstemp rewrites the XXXXXX in place, which is why path is a mutable string. The empty file
    // it creates is closed and then sized by truncate or fallocate below.
    const int fd = ::mkstemp(&path[0]);
    if (fd < 0) {
      why = "no " + name + " image could be made in " + in + ": " + std::strerror(errno);
      return;
    }
    ::close(fd);
    image = path;
  }
  const std::string img = shellQuote(image);
  // truncate sets the length without taking blocks, which makes a Sparse image. fallocate takes
  // them now, so a full host folder fails here rather than on later writes.
  std::string make = "mkdir " + mnt + " && " +
                     (space == ImageSpace::Sparse ? "truncate -s " : "fallocate -l ") + size + " " +
                     img;
  // The loop mount serves ext4, XFS and btrfs. tmpfs, FAT32, NTFS and exFAT replace it below.
  std::string mount = "mount -o loop " + img + " " + mnt;
  switch (kind) {
    case FsKind::Tmpfs:
      make = "mkdir " + mnt;
      mount = "mount -t tmpfs -o size=" + size + " tmpfs " + mnt;
      break;
    case FsKind::Ext4:
      // No blocks kept back for root: full means full. Nor any discard,
      // which would punch the space taken up front out of the image again.
      make += " && mkfs.ext4 -q -F -m 0 -E nodiscard " + img;
      break;
    case FsKind::Xfs:
      make += " && mkfs.xfs -q -m reflink=1 " + img;
      break;
    case FsKind::Btrfs:
      make += " && mkfs.btrfs -q " + img + " >/dev/null";
      break;
    case FsKind::ExFat:
      // exfat-fuse mounts block devices only.
      make += " && mkfs.exfat " + img + " >/dev/null";
      break;
    case FsKind::Fat32:
      make += " && mkfs.fat -F 32 " + img + " >/dev/null";
      mount = "fusefat -o rw+ " + img + " " + mnt + " >/dev/null";
      break;
    case FsKind::Ntfs:
      make += " && mkntfs -q -F " + img + " >/dev/null";
      mount = "ntfs-3g " + img + " " + mnt;
      break;
  }
  std::string out;
  if (runShell(make + " 2>&1", &out) != 0) {
    why = "the " + name + " image could not be made: " + out;
    return;
  }
  if (kind == FsKind::ExFat) {
    // losetup prints the device it attached, and its first line is kept. loopDevice is set before
    // the mount is tried, so a failed mount still leaves the device to be detached.
    if (runShell("losetup -f --show " + img + " 2>&1", &out) != 0) {
      why = "no loop device for the exFAT image: " + out;
      return;
    }
    loopDevice = out.substr(0, out.find('\n'));
    mount = "mount.exfat-fuse " + shellQuote(loopDevice) + " " + mnt + " >/dev/null";
  }
  if (runShell(mount + " 2>&1", &out) != 0) {
    why = "the " + name + " image could not be mounted here: " + out;
    return;
  }
  // This is set only once the mount succeeded, and the destructor unmounts only when it is true.
  mounted = true;
}

MountedImage::~MountedImage() {
  const std::string mnt = shellQuote(mountPoint);
  // If a plain unmount fails, for instance while the mount is busy, a lazy unmount detaches it
  // anyway. This happens before the loop device and image go.
  if (mounted) runShell("umount " + mnt + " 2>/dev/null || umount -l " + mnt);
  if (!loopDevice.empty()) runShell("losetup -d " + shellQuote(loopDevice));
  if (!image.empty()) ::unlink(image.c_str());
}

void OnEachFileSystem::SetUp() {
  if (isFuse(GetParam()) && toolCommand().isWindowsBuild()) {
    GTEST_SKIP() << "a Windows build meets " << fsName(GetParam())
                 << " through Windows's own driver; under Wine it would meet Linux's FUSE "
                    "driver through Wine's translation of its errors";
  }
  // 64 MB with space taken up front, in a temporary folder.
  image.reset(new MountedImage(GetParam(), 64));
  if (!image->mounted) GTEST_SKIP() << image->why;
}

std::string OnEachFileSystem::newFolder(const std::string& name) {
  const std::string path = image->mountPoint + "/" + name;
  // A failed mkdir is recorded as a test failure, but the path is still returned.
  EXPECT_EQ(runShell("mkdir " + shellQuote(path)), 0);
  return path;
}

std::string fileSystemTestName(const ::testing::TestParamInfo<FsKind>& info) {
  return fsName(info.param);
}

}  // namespace testing_support
