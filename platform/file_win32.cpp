// Windows calls beneath the file door: CRT descriptors in binary mode with
// 64-bit offsets, wide-character paths (in their long form where needed) so
// that names outside the ANSI code page and past 260 characters work, and
// UTF-8 for every name that crosses into the rest of the tool. The folder
// calls live in folder_win32.cpp.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/wide_text.h"
#include "platform/win32_calls.h"

namespace {

// Reasons a create is turned away by what stands at the name or by the
// folder, as opposed to the storage failing under it.
bool isRefusal(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_WRITE_PROTECT:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace system_calls {

// The CRT's errno for a failed open cannot tell a failing disk from a
// refusal, so Windows reports every failed open as refused.
int openRegularForReading(const std::string& path, bool& failed) {
  failed = false;
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return kNoFile;
  const int opened = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (opened < 0) return kNoFile;
  // Reserved names (CON, NUL, COM1) open as devices in any folder; only a
  // file on disk is footage.
  struct _stati64 info;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(opened));
  if (::_fstati64(opened, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG ||
      handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) {
    ::_close(opened);
    return kNoFile;
  }
  return opened;
}

CreateOutcome createExclusive(const std::string& path, int& fd) {
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return CreateOutcome::Refused;
  // CREATE_NEW fails on any existing entry, a link included, so nothing is
  // written through one.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
      return CreateOutcome::NameTaken;
    return isRefusal(error) ? CreateOutcome::Refused : CreateOutcome::Failed;
  }
  fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return CreateOutcome::Failed;
  }
  return CreateOutcome::Created;
}

// Windows has no file without a name that can be given one later; its
// temporary files are named ones.
int createNameless(const std::string&) {
  return kNoFile;
}

LinkOutcome linkNameless(int, const std::string&) {
  return LinkOutcome::Unsupported;
}

int64_t readSome(int fd, void* into, size_t count) {
  // The CRT counts in unsigned int; the core never asks for more than 1 GiB.
  return ::_read(fd, into, static_cast<unsigned int>(count));
}

// A seek and a read: the source is read by one thread, so nothing can move
// the position between the two.
int64_t readSomeAt(int fd, void* into, size_t count, uint64_t offset) {
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) == -1) return -1;
  return readSome(fd, into, count);
}

// Windows reads ahead as it sees fit.
void adviseScattered(int, bool) {}
void prefetch(int, uint64_t, uint64_t) {}

// One positioned write: the offset travels with the call. The outputs are
// never read back, so the file position this leaves behind does not matter.
int64_t writeSomeAt(int fd, const void* data, size_t count, uint64_t offset) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!WriteFile(handle, data, static_cast<DWORD>(count), &written, &at)) return -1;
  return written;
}

bool seekTo(int fd, uint64_t position) {
  return ::_lseeki64(fd, static_cast<__int64>(position), SEEK_SET) != -1;
}

bool seekToEnd(int fd, uint64_t& position) {
  const __int64 end = ::_lseeki64(fd, 0, SEEK_END);
  if (end < 0) return false;
  position = static_cast<uint64_t>(end);
  return true;
}

bool setLength(int fd, uint64_t length) {
  return ::_chsize_s(fd, static_cast<__int64>(length)) == 0;
}

bool lengthOf(int fd, uint64_t& length) {
  const __int64 size = ::_filelengthi64(fd);
  if (size < 0) return false;
  length = static_cast<uint64_t>(size);
  return true;
}

namespace {

bool identifyHandle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity.modified =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  return true;
}

}  // namespace

bool identifyOpen(int fd, FileIdentity& identity) {
  return identifyHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), identity);
}

// Opened for no access at all, shared every way, so that looking never
// stands in the way of a copy still writing the file.
bool identifyPath(const std::string& path, FileIdentity& identity) {
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return false;
  const HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = identifyHandle(handle, identity);
  CloseHandle(handle);
  return known;
}

// ChangeTime, which only FILE_BASIC_INFO carries, moves with every write
// and every change of the file's attributes, as a POSIX ctime does. Asking
// for the attributes alone stands in the way of no other opening.
bool examinePath(const std::string& path, EntryFacts& facts) {
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return false;
  const HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FileIdentity identity;
  FILE_BASIC_INFO basic;
  const bool known = identifyHandle(handle, identity) &&
                     GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  CloseHandle(handle);
  if (!known) return false;
  facts.device = identity.device;
  facts.fileId = identity.fileId;
  facts.size = identity.size;
  facts.modified = identity.modified;
  facts.changed = static_cast<int64_t>(basic.ChangeTime.QuadPart);
  return true;
}

// FlushFileBuffers writes the file's data and metadata through the
// system's cache and asks the drive to empty its own.
bool flushToStorage(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool closeFile(int fd) {
  return ::_close(fd) == 0;
}

// Windows has no kernel copy between ranges of two files that we use;
// frames travel through the tool's buffer there, packed.
uint64_t blockSizeOf(int) {
  return 0;
}

bool sharesBlocks(int) {
  return false;
}

StorageClass storageClassOf(int) {
  return StorageClass::Unknown;
}

int64_t copySome(int, uint64_t, int, uint64_t, size_t, bool& refused) {
  refused = true;
  return -1;
}

RenameOutcome renameOver(const std::string& from, const std::string& to) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!toWidePath(from, wideFrom)) return RenameOutcome::Failed;
  if (!toWidePath(to, wideTo)) return RenameOutcome::NameRefused;
  // Write-through: the call returns only once the new name is on the disk.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
    return RenameOutcome::Renamed;
  }
  return refusesName(GetLastError()) ? RenameOutcome::NameRefused : RenameOutcome::Failed;
}

RoomShortage roomShortageOfLastError(int) {
  switch (GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return RoomShortage::DiskFull;
    case ERROR_FILE_TOO_LARGE:
      return RoomShortage::FileTooLarge;
    default:
      return RoomShortage::None;
  }
}

}  // namespace system_calls
