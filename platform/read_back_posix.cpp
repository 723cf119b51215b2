// POSIX calls for reading a written file back from its storage: on Linux
// an O_DIRECT descriptor (reopened through /proc, so that a file without a
// name can be read too), or, where the file system refuses O_DIRECT, a
// plain one after the file's pages are dropped from the cache; on macOS a
// descriptor with F_NOCACHE. And the modification times an offload copies.
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/posix_calls.h"

namespace system_calls {

namespace {

#ifdef __linux__
// One block, read to learn whether the file system takes O_DIRECT reads:
// some accept the flag at open and refuse every read.
alignas(kStorageReadAlignment) uint8_t gProbe[kStorageReadAlignment];

int openThrough(const char* name, bool& direct) {
  int reader = ::open(name, O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (reader >= 0 && ::pread(reader, gProbe, sizeof gProbe, 0) < 0 && errno == EINVAL) {
    ::close(reader);
    reader = -1;
  }
  direct = reader >= 0;
  if (reader < 0) reader = ::open(name, O_RDONLY | O_CLOEXEC);
  // Clean pages only are dropped: the caller flushed the file first. On
  // the direct road this only gives the memory back.
  if (reader >= 0) ::posix_fadvise(reader, 0, 0, POSIX_FADV_DONTNEED);
  return reader;
}
#endif

}  // namespace

int openPastCache(int fd, const std::string& path, bool& direct) {
  direct = false;
#if defined(__linux__)
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (fd >= 0) {
    const int reader = openThrough(procPath, direct);
    if (reader >= 0) return reader;
  }
  if (path.empty()) return kNoFile;
  const int reader = openThrough(path.c_str(), direct);
  return reader >= 0 ? reader : kNoFile;
#elif defined(__APPLE__)
  // The open file's own path, which a rename since its creation follows.
  char ownPath[MAXPATHLEN];
  const char* name = fd >= 0 && ::fcntl(fd, F_GETPATH, ownPath) != -1 ? ownPath : path.c_str();
  if (name[0] == '\0') return kNoFile;
  const int reader = ::open(name, O_RDONLY | O_CLOEXEC);
  if (reader < 0) return kNoFile;
  direct = ::fcntl(reader, F_NOCACHE, 1) != -1;
  return reader;
#else
  (void)fd;
  if (path.empty()) return kNoFile;
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return reader >= 0 ? reader : kNoFile;
#endif
}

int64_t readPastCache(int fd, void* into, size_t count, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got >= 0 || !retryAfter(errno)) return got;
  }
}

// The access time is left as it is.
bool setModifiedTime(int fd, int64_t nanoseconds) {
  int64_t seconds = nanoseconds / 1000000000;
  int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest);
  return ::futimens(fd, times) == 0;
}

// FileIdentity keeps POSIX's own unit.
int64_t nanosecondsSinceEpoch(int64_t modified) {
  return modified;
}

}  // namespace system_calls
