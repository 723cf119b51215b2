// POSIX calls beneath the folder half of the file door: the folder lock,
// flushing a folder's entries, listings, making a folder, and looking at or
// removing an entry by its path.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif
#ifdef __APPLE__
#include <sys/attr.h>
#include <sys/mount.h>
#endif

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/posix_calls.h"

namespace {

// Some FUSE and exFAT drivers cannot flush a folder and say so; that is
// not a failure of the storage.
bool cannotFlushFolders(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EBADF;
}

#ifdef __linux__
// udev names devices after their UUID and label in /dev/disk, escaping
// bytes such as a space as \xHH.
std::string udevName(const char* name) {
  std::string text;
  for (size_t i = 0; name[i] != '\0'; ++i) {
    unsigned value = 0;
    if (name[i] == '\\' && name[i + 1] == 'x' && std::sscanf(name + i + 2, "%2x", &value) == 1) {
      text += static_cast<char>(value);
      i += 3;
      continue;
    }
    text += name[i];
  }
  return text;
}

// The name of the link in folder that leads to the block device, or "".
std::string deviceLinkName(const char* folder, dev_t device) {
  DIR* listing = ::opendir(folder);
  if (listing == nullptr) return "";
  std::string found;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string(folder) + "/" + entry->d_name;
    struct stat info;
    if (::stat(link.c_str(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device) {
      found = udevName(entry->d_name);
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The block device beneath the file system of device: itself for a file
// system of the kernel, the mount's source for one through FUSE (the card
// drivers for exFAT, FAT and NTFS), as /proc/self/mountinfo names it.
// 0 when there is none (a file system in memory, an image file mounted
// directly).
dev_t blockDeviceOf(dev_t device) {
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return 0;
  char line[4096];
  char source[4096] = "";
  const std::string wanted =
      std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " ";
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    // "id parent major:minor root point options [tags] - type source extra"
    const char* at = std::strchr(line, ' ');
    if (at == nullptr) continue;
    at = std::strchr(at + 1, ' ');
    if (at == nullptr || std::strncmp(at + 1, wanted.c_str(), wanted.size()) != 0) continue;
    const char* dash = std::strstr(line, " - ");
    if (dash != nullptr && std::sscanf(dash + 3, "%*s %4095s", source) == 1) break;
  }
  std::fclose(mounts);
  struct stat info;
  if (source[0] != '/' || ::stat(source, &info) != 0 || !S_ISBLK(info.st_mode)) {
    return source[0] == '\0' ? device : 0;
  }
  return info.st_rdev;
}

uint32_t little32(const unsigned char* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A FAT or exFAT volume's serial number from its boot sector, as udev and
// Windows write it ("1A2B-3C4D"); "" for another file system or a device
// we may not read (a user's run).
std::string bootSectorSerial(dev_t device) {
  // The device's node, named by sysfs (there with or without udev).
  const std::string uevent = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/uevent";
  FILE* about = std::fopen(uevent.c_str(), "re");
  if (about == nullptr) return "";
  char line[512];
  std::string path;
  while (std::fgets(line, sizeof line, about) != nullptr) {
    if (std::strncmp(line, "DEVNAME=", 8) != 0) continue;
    path = std::string("/dev/") + std::string(line + 8, std::strcspn(line + 8, "\n"));
    break;
  }
  std::fclose(about);
  if (path.empty()) return "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  unsigned char sector[512];
  const bool read = ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
  ::close(fd);
  if (!read || sector[510] != 0x55 || sector[511] != 0xAA) return "";
  size_t at = 0;
  if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) {
    at = 0x64;
  } else if (std::memcmp(sector + 0x52, "FAT32   ", 8) == 0) {
    at = 0x43;
  } else if (std::memcmp(sector + 0x36, "FAT1", 4) == 0) {
    at = 0x27;
  } else {
    return "";
  }
  const uint32_t serial = little32(sector + at);
  char text[16];
  std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
  return text;
}

// File systems whose f_fsid the kernel derives from their UUID, so that it
// names the volume across mounts (ext4, XFS, btrfs); on others it is the
// device's number, the same for every card in one reader.
bool fsidNamesVolume(const struct statfs& fs) {
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == 0xEF53ul || type == 0x58465342ul || type == 0x9123683Eul;
}
#endif

}  // namespace

namespace system_calls {

#if defined(__linux__)
bool volumeOf(const std::string& path, VolumeInfo& volume) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  const dev_t device = blockDeviceOf(info.st_dev);
  if (device != 0) {
    volume.id = deviceLinkName("/dev/disk/by-uuid", device);
    volume.label = deviceLinkName("/dev/disk/by-label", device);
    if (volume.id.empty()) volume.id = bootSectorSerial(device);
  }
  struct statfs fs;
  if (volume.id.empty() && ::statfs(path.c_str(), &fs) == 0 && fsidNamesVolume(fs)) {
    unsigned fsid[2];
    static_assert(sizeof fsid == sizeof fs.f_fsid, "f_fsid is two ints");
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
    char text[32];
    std::snprintf(text, sizeof text, "fsid-%08x%08x", fsid[0], fsid[1]);
    volume.id = text;
  }
  return true;
}
#elif defined(__APPLE__)
// The volume's UUID and name, asked of its root (getattrlist answers for
// volumes only there).
bool volumeOf(const std::string& path, VolumeInfo& volume) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  struct attrlist wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.bitmapcount = ATTR_BIT_MAP_COUNT;
  wanted.volattr = ATTR_VOL_INFO | ATTR_VOL_NAME | ATTR_VOL_UUID;
  struct Answer {
    uint32_t length;
    attrreference_t name;
    uuid_t uuid;
    char names[1024];
  } __attribute__((packed, aligned(4)));
  Answer answer;
  if (::getattrlist(fs.f_mntonname, &wanted, &answer, sizeof answer, 0) != 0) return true;
  const char* name = reinterpret_cast<const char*>(&answer.name) + answer.name.attr_dataoffset;
  const char* end = reinterpret_cast<const char*>(&answer) + sizeof answer;
  if (name >= reinterpret_cast<const char*>(&answer) && name < end) {
    volume.label.assign(name, strnlen(name, static_cast<size_t>(end - name)));
  }
  static const unsigned char kNone[16] = {};
  if (std::memcmp(answer.uuid, kNone, sizeof kNone) != 0) {
    char text[40];
    const unsigned char* u = answer.uuid;
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    volume.id = text;
  }
  return true;
}
#else
bool volumeOf(const std::string& path, VolumeInfo&) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}
#endif

// flock on the folder itself: nothing is written into it, and the lock goes
// with the descriptor, so a killed run holds none. File systems that cannot
// lock (some network ones, a folder we may not open) say so by their error.
FolderLockOutcome lockFolder(const std::string& folder, int64_t& handle) {
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return FolderLockOutcome::Unavailable;
  for (;;) {
    if (::flock(opened, LOCK_EX | LOCK_NB) == 0) {
      handle = opened;
      return FolderLockOutcome::Held;
    }
    if (errno != EINTR) break;
  }
  const bool held = errno == EWOULDBLOCK;
  ::close(opened);
  return held ? FolderLockOutcome::HeldByAnotherRun : FolderLockOutcome::Unavailable;
}

void unlockFolder(int64_t handle) {
  ::close(static_cast<int>(handle));
}

uint64_t processId() {
  return static_cast<uint64_t>(::getpid());
}

bool flushFolderEntries(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  const int opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return cannotFlushFolders(errno);
  const bool flushed = flushDescriptor(opened) || cannotFlushFolders(errno);
  ::close(opened);
  return flushed;
}

struct FolderListing {
  DIR* folder;
};

FolderListing* openListing(const std::string& folder) {
  DIR* opened = ::opendir(folder.c_str());
  if (opened == nullptr) return nullptr;
  auto* listing = new (std::nothrow) FolderListing{opened};
  if (listing == nullptr) ::closedir(opened);
  return listing;
}

// readdir answers both the end and an error with null; only errno tells
// them apart, so it is cleared before each call.
ListingRead readListing(FolderListing* listing, const char*& name) {
  errno = 0;
  const dirent* entry = ::readdir(listing->folder);
  if (entry == nullptr) return errno == 0 ? ListingRead::End : ListingRead::Failed;
  name = entry->d_name;
  return ListingRead::Entry;
}

bool closeListing(FolderListing* listing) {
  const bool closed = ::closedir(listing->folder) == 0;
  delete listing;
  return closed;
}

bool removeEntry(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

bool removeEmptyFolderEntry(const std::string& path) {
  return ::rmdir(path.c_str()) == 0;
}

bool isFolderPath(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

EntryInfo inspectPath(const std::string& path) {
  EntryInfo entry;
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    entry.nameRefused = refusesName(errno);
    // A missing name, or a folder we may not search (whose create is then
    // refused on its own), is an answer; an I/O error is not.
    entry.lookFailed = !entry.nameRefused && errno != ENOENT && errno != ENOTDIR &&
                       errno != EACCES && errno != ELOOP;
    return entry;
  }
  entry.exists = true;
  entry.isFolder = S_ISDIR(info.st_mode);
  entry.isFile = S_ISREG(info.st_mode);
  entry.isReadOnly = entry.isFile && (info.st_mode & S_IWUSR) == 0;
  return entry;
}

FolderAccess accessOfFolder(const std::string& folder) {
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return FolderAccess::Missing;
  struct statvfs mount;
  if (::statvfs(folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0) {
    return FolderAccess::ReadOnly;
  }
  // access() answers for the real user, as the tool run by that user will be.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return errno == ENOENT ? FolderAccess::Missing : FolderAccess::ReadOnly;
  }
  return FolderAccess::Writable;
}

CreateOutcome createFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return CreateOutcome::Created;
  switch (errno) {
    case EEXIST:
      return CreateOutcome::NameTaken;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return CreateOutcome::Refused;
    default:
      return CreateOutcome::Failed;
  }
}

bool absoluteForm(const std::string& path, std::string& absolute) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  absolute = resolved;
  ::free(resolved);
  return true;
}

bool sizeAtPath(const std::string& path, uint64_t& size) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

}  // namespace system_calls
