// POSIX calls beneath the file door: descriptors with 64-bit offsets, the
// flush that reaches the storage on each system, the kernel's copy and
// nameless files. The folder calls are in folder_posix.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/interruption.h"
#include "platform/memory.h"
#include "platform/posix_calls.h"

namespace {

// Reasons a create is turned away by what stands at the name or by the
// folder, as opposed to the storage failing under it.
bool isRefusal(int error) {
  switch (error) {
    case EEXIST:
    case EISDIR:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case ENOENT:
    case ELOOP:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

FileIdentity identityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.fileId = static_cast<uint64_t>(info.st_ino);
  identity.size = info.st_size < 0 ? 0 : static_cast<uint64_t>(info.st_size);
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  identity.modified = static_cast<int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
  return identity;
}

}  // namespace

namespace system_calls {

int openRegularForReading(const std::string& path, bool& failed) {
  // Non-blocking so that a FIFO cannot stall the open; cleared again below.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    failed = !isRefusal(errno) && errno != ENXIO && errno != ENODEV;
    return kNoFile;
  }
  struct stat info;
  if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(opened);
    return kNoFile;
  }
  const int flags = ::fcntl(opened, F_GETFL);
  if (flags >= 0) ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
  return opened;
}

CreateOutcome createExclusive(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return CreateOutcome::Created;
  if (errno == EEXIST) return CreateOutcome::NameTaken;
  return isRefusal(errno) ? CreateOutcome::Refused : CreateOutcome::Failed;
}

#ifdef O_TMPFILE
// A nameless file is named through /proc/self/fd, which any user may do.
// Without /proc it could only be named with a privilege, so none is made:
// the caller takes a named file from the start, and publishing never has
// to copy a whole movie into one. Asked once; /proc does not come and go
// during a run.
bool canNameNamelessFiles() {
  static const bool procMounted = ::access("/proc/self/fd", F_OK) == 0;
  return procMounted;
}

// Any refusal (an old kernel, a file system without nameless files, FUSE,
// no room) sends the caller to a named file, whose own outcome then counts.
int createNameless(const std::string& folder) {
  if (!canNameNamelessFiles()) return kNoFile;
  const int opened = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  return opened >= 0 ? opened : kNoFile;
}

LinkOutcome linkNameless(int fd, const std::string& path) {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return LinkOutcome::Linked;
  }
  switch (errno) {
    case EEXIST:
      return LinkOutcome::NameTaken;
    case ENOENT:
    case EPERM:
    case EACCES:
    case EXDEV:
    case EINVAL:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
      return LinkOutcome::Unsupported;
    default:
      return LinkOutcome::Failed;
  }
}
#else
int createNameless(const std::string&) {
  return kNoFile;
}

LinkOutcome linkNameless(int, const std::string&) {
  return LinkOutcome::Unsupported;
}
#endif

int64_t readSome(int fd, void* into, size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd, into, count);
    if (got >= 0 || !retryAfter(errno)) return got;
  }
}

int64_t readSomeAt(int fd, void* into, size_t count, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

void adviseScattered(int fd, bool scattered) {
#if defined(__linux__)
  ::posix_fadvise(fd, 0, 0, scattered ? POSIX_FADV_RANDOM : POSIX_FADV_NORMAL);
#elif defined(__APPLE__)
  ::fcntl(fd, F_RDAHEAD, scattered ? 0 : 1);
#else
  (void)fd;
  (void)scattered;
#endif
}

void prefetch(int fd, uint64_t offset, uint64_t count) {
#if defined(__linux__)
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_WILLNEED);
#elif defined(__APPLE__)
  struct radvisory advice = {static_cast<off_t>(offset), static_cast<int>(count)};
  ::fcntl(fd, F_RDADVISE, &advice);
#else
  (void)fd;
  (void)offset;
  (void)count;
#endif
}

int64_t writeSomeAt(int fd, const void* data, size_t count, uint64_t offset) {
  for (;;) {
    const ssize_t put = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    if (put >= 0 || !retryAfter(errno)) return put;
  }
}

bool seekTo(int fd, uint64_t position) {
  return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(-1);
}

bool seekToEnd(int fd, uint64_t& position) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  position = static_cast<uint64_t>(end);
  return true;
}

bool setLength(int fd, uint64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool lengthOf(int fd, uint64_t& length) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return false;
  length = static_cast<uint64_t>(info.st_size);
  return true;
}

bool identifyOpen(int fd, FileIdentity& identity) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  identity = identityOf(info);
  return true;
}

bool identifyPath(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  identity = identityOf(info);
  return true;
}

bool examinePath(const std::string& path, EntryFacts& facts) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  const FileIdentity identity = identityOf(info);
#ifdef __APPLE__
  const struct timespec& changed = info.st_ctimespec;
#else
  const struct timespec& changed = info.st_ctim;
#endif
  facts.device = identity.device;
  facts.fileId = identity.fileId;
  facts.size = identity.size;
  facts.modified = identity.modified;
  facts.changed = static_cast<int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
  return true;
}

bool flushToStorage(int fd) {
  return flushDescriptor(fd);
}

bool closeFile(int fd) {
  return ::close(fd) == 0;
}

uint64_t blockSizeOf(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_blksize <= 0) return 0;
  return static_cast<uint64_t>(info.st_blksize);
}

#ifdef __linux__
bool sharesBlocks(int fd) {
  // Magic numbers from linux/magic.h and the file systems' own headers.
  constexpr uint64_t kSharing[] = {
      0x58465342,  // XFS (reflink)
      0x9123683E,  // btrfs
      0x2FC12FC1,  // OpenZFS 2.2 (block cloning)
      0xCA451A4E,  // bcachefs
      0x7461636F,  // OCFS2 (reflink)
      0x6969,      // NFS (server-side copy)
      0xFE534D42,  // SMB2/3 (server-side copy)
      0xFF534D42,  // CIFS
  };
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;
  const uint64_t type = static_cast<uint64_t>(info.f_type) & 0xFFFFFFFFu;
  for (const uint64_t sharing : kSharing) {
    if (type == sharing) return true;
  }
  return false;
}

int64_t copySome(int from, uint64_t fromOffset, int to, uint64_t toOffset, size_t count,
                 bool& refused) {
  loff_t in = static_cast<loff_t>(fromOffset);
  loff_t out = static_cast<loff_t>(toOffset);
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, &in, to, &out, count, 0);
    if (copied >= 0) return copied;
    if (retryAfter(errno)) continue;
    // "Not here": no such call, two file systems the kernel will not copy
    // between, or a file system without the support.
    refused = errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == ENOTSUP ||
              errno == EINVAL;
    return -1;
  }
}
#else
// Other systems have no kernel copy between ranges of two files that we use;
// frames travel through the tool's buffer there.
bool sharesBlocks(int) {
  return false;
}

int64_t copySome(int, uint64_t, int, uint64_t, size_t, bool& refused) {
  refused = true;
  return -1;
}
#endif

RenameOutcome renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return RenameOutcome::Renamed;
  return refusesName(errno) ? RenameOutcome::NameRefused : RenameOutcome::Failed;
}

// Some FUSE drivers (fusefat) answer a full disk with another error; the
// file system's own count of free blocks tells then.
RoomShortage roomShortageOfLastError(int fd) {
  const int error = errno;
  if (error == EFBIG) return RoomShortage::FileTooLarge;
#ifdef EDQUOT
  if (error == EDQUOT) return RoomShortage::DiskFull;
#endif
  if (error == ENOSPC) return RoomShortage::DiskFull;
  struct statvfs room;
  if (error != EINTR && ::fstatvfs(fd, &room) == 0 && room.f_bavail == 0) {
    return RoomShortage::DiskFull;
  }
  return RoomShortage::None;
}

}  // namespace system_calls
