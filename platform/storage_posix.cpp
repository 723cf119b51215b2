// What holds a file, on Linux from the file system's type, the mount table
// and the block devices' own description in /sys; other POSIX systems do not
// say. A hint for how to read the file, asked once a run: a look that fails
// leaves the storage Unknown, and its reads are timed as before.
#include "platform/file_system.h"

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#endif

namespace system_calls {

#ifdef __linux__
namespace {

// A loop device over a file on another loop device is followed this deep.
constexpr int kDeepest = 4;

// Magic numbers from linux/magic.h and the file systems' own headers.
constexpr uint32_t kFuse = 0x65735546;
constexpr uint32_t kNetworkFileSystems[] = {
    0x6969,      // NFS
    0xFE534D42,  // SMB2/3
    0xFF534D42,  // CIFS
    0x517B,      // SMB
    0x00C36400,  // Ceph
    0x01021997,  // 9p
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
};
constexpr uint32_t kMemoryFileSystems[] = {
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
};

// The first `most` bytes of a small file of the system's (/proc, /sys).
bool readText(const std::string& path, std::string& text, size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char chunk[4096];
  bool read = true;
  while (text.size() < most) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read = false;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return read;
}

bool realPath(const std::string& path, std::string& real) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  real = resolved;
  return true;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The block device's entry in /sys, by its number.
std::string deviceEntry(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Where the file system's type alone tells; false where its device must.
bool classOfType(uint32_t type, StorageClass& storage) {
  storage = StorageClass::NetworkOrFuse;
  if (type == kFuse) return true;
  for (const uint32_t network : kNetworkFileSystems) {
    if (type == network) return true;
  }
  storage = StorageClass::LocalDisk;
  for (const uint32_t memory : kMemoryFileSystems) {
    if (type == memory) return true;
  }
  return false;
}

// The block device that the mount holding fd names as its source, for file
// systems whose files carry a device number of their own (btrfs).
bool mountSource(int fd, dev_t& block) {
  std::string fdInfo;
  if (!readText("/proc/self/fdinfo/" + std::to_string(fd), fdInfo, 4096)) return false;
  const size_t field = fdInfo.find("mnt_id:");
  if (field == std::string::npos) return false;
  const std::string mountId = std::to_string(std::strtoul(fdInfo.c_str() + field + 7, nullptr, 10));
  std::string table;
  if (!readText("/proc/self/mountinfo", table, size_t{4} << 20)) return false;
  for (size_t line = 0; line < table.size();) {
    size_t end = table.find('\n', line);
    if (end == std::string::npos) end = table.size();
    const std::string entry = table.substr(line, end - line);
    line = end + 1;
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
    if (entry.compare(0, mountId.size() + 1, mountId + " ") != 0) continue;
    const size_t dash = entry.find(" - ");
    const size_t source = dash == std::string::npos ? dash : entry.find(' ', dash + 3);
    if (source == std::string::npos) return false;
    const std::string path = entry.substr(source + 1, entry.find(' ', source + 1) - source - 1);
    struct stat info;
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &info) != 0 ||
        !S_ISBLK(info.st_mode)) {
      return false;
    }
    block = info.st_rdev;
    return true;
  }
  return false;
}

StorageClass classOfPath(const std::string& path, int depth);
StorageClass classOfBlock(std::string sysPath, int depth);

// What the devices under a volume manager's or a RAID's device are: the
// least local of them.
StorageClass classOfSlaves(const std::string& sysPath, int depth) {
  DIR* slaves = ::opendir((sysPath + "/slaves").c_str());
  if (slaves == nullptr) return StorageClass::Unknown;
  StorageClass worst = StorageClass::LocalDisk;
  int seen = 0;
  while (const dirent* entry = ::readdir(slaves)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string real;
    const StorageClass slave = realPath(sysPath + "/slaves/" + name, real)
                                   ? classOfBlock(real, depth + 1)
                                   : StorageClass::Unknown;
    if (static_cast<int>(slave) > static_cast<int>(worst)) worst = slave;
    ++seen;
  }
  ::closedir(slaves);
  return seen == 0 ? StorageClass::Unknown : worst;
}

// A block device by its place in /sys/devices (a disk or one of its
// partitions).
StorageClass classOfBlock(std::string sysPath, int depth) {
  if (depth > kDeepest) return StorageClass::Unknown;
  if (exists(sysPath + "/partition")) sysPath = sysPath.substr(0, sysPath.rfind('/'));
  const std::string name = sysPath.substr(sysPath.rfind('/') + 1);
  if (startsWith(name, "loop")) {
    std::string backing;
    if (!readText(sysPath + "/loop/backing_file", backing, PATH_MAX) || backing.empty() ||
        backing.find(" (deleted)") != std::string::npos) {
      return StorageClass::Unknown;
    }
    return classOfPath(backing, depth + 1);
  }
  if (startsWith(name, "nbd") || startsWith(name, "rbd")) return StorageClass::NetworkOrFuse;
  if (startsWith(name, "zram") || startsWith(name, "ram")) return StorageClass::LocalDisk;
  if (exists(sysPath + "/slaves")) {
    const StorageClass slaves = classOfSlaves(sysPath, depth);
    if (slaves != StorageClass::Unknown || sysPath.find("/virtual/") != std::string::npos) {
      return slaves;
    }
  }
  if (sysPath.find("/virtual/") != std::string::npos) return StorageClass::Unknown;
  std::string removable;
  std::string cardType;
  const bool card = sysPath.find("/mmc") != std::string::npos &&
                    readText(sysPath + "/device/type", cardType, 16) && cardType == "SD";
  if (card || sysPath.find("/usb") != std::string::npos ||
      (readText(sysPath + "/removable", removable, 16) && removable == "1")) {
    return StorageClass::RemovableDisk;
  }
  return StorageClass::LocalDisk;
}

// The storage under fd's file: its file system's type, else the block
// device its file system lies on.
StorageClass classOfFile(int fd, int depth) {
  struct statfs fileSystem;
  struct stat info;
  if (::fstatfs(fd, &fileSystem) != 0 || ::fstat(fd, &info) != 0) return StorageClass::Unknown;
  StorageClass storage = StorageClass::Unknown;
  if (classOfType(static_cast<uint32_t>(fileSystem.f_type), storage)) return storage;
  dev_t device = info.st_dev;
  std::string real;
  if (!realPath(deviceEntry(device), real)) {
    if (!mountSource(fd, device) || !realPath(deviceEntry(device), real)) {
      return StorageClass::Unknown;
    }
  }
  return classOfBlock(real, depth);
}

StorageClass classOfPath(const std::string& path, int depth) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return StorageClass::Unknown;
  const StorageClass storage = classOfFile(fd, depth);
  ::close(fd);
  return storage;
}

}  // namespace

StorageClass storageClassOf(int fd) {
  return classOfFile(fd, 0);
}

#else

StorageClass storageClassOf(int) {
  return StorageClass::Unknown;
}

#endif

}  // namespace system_calls
