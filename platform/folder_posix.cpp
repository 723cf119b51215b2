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
#include <new>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/posix_calls.h"

namespace {

// Some FUSE and exFAT drivers cannot flush a folder and say so; that is
// not a failure of the storage.
bool cannotFlushFolders(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == EBADF;
}

}  // namespace

namespace system_calls {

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
