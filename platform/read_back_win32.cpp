// Windows calls for reading a written file back from its storage: a handle
// opened with FILE_FLAG_NO_BUFFERING (the open one reopened where its
// sharing allows, else the file by name), read at sector-aligned offsets;
// and the modification times an offload copies.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/wide_text.h"

namespace system_calls {

// A file the run created is not shared while its handle is open, so
// reopening it fails until that handle is closed; then its name serves.
int openPastCache(int fd, const std::string& path, bool& direct) {
  direct = true;
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE reader = INVALID_HANDLE_VALUE;
  if (fd >= 0) {
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle != INVALID_HANDLE_VALUE) {
      reader = ReOpenFile(handle, GENERIC_READ, sharing, FILE_FLAG_NO_BUFFERING);
    }
  }
  std::wstring wide;
  if (reader == INVALID_HANDLE_VALUE && !path.empty() && toWidePath(path, wide) && !wide.empty()) {
    reader = CreateFileW(wide.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  }
  if (reader == INVALID_HANDLE_VALUE) return kNoFile;
  const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY | _O_BINARY);
  if (opened < 0) {
    CloseHandle(reader);
    return kNoFile;
  }
  return opened;
}

int64_t readPastCache(int fd, void* into, size_t count, uint64_t offset) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(handle, into, static_cast<DWORD>(count), &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

// FILETIME counts 100 ns since 1601-01-01 UTC.
constexpr int64_t kTicksTo1970 = 116444736000000000;

bool setModifiedTime(int fd, int64_t nanoseconds) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  const int64_t ticks = nanoseconds / 100 + kTicksTo1970;
  if (ticks < 0) return false;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return SetFileTime(handle, nullptr, nullptr, &time) != 0;
}

int64_t nanosecondsSinceEpoch(int64_t modified) {
  return (modified - kTicksTo1970) * 100;
}

}  // namespace system_calls
