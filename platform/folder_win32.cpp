// Windows calls beneath the folder half of the file door: the folder lock
// (a named mutex), listings, making a folder, and looking at or removing an
// entry by its path, with wide-character paths as file_win32.cpp takes them.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <new>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/wide_text.h"
#include "platform/win32_calls.h"

namespace {

std::wstring hexText(uint64_t value, int digits) {
  std::wstring text(static_cast<size_t>(digits), L'0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[i] = L"0123456789abcdef"[value & 0xF];
  return text;
}

}  // namespace

namespace system_calls {

// Windows has no lock on a folder that goes with a process, but a named
// mutex does: the system releases it when its owner ends, however it ends.
// It is named after the folder's identity (its volume's serial number and
// its file index), so every path to the folder meets the same mutex. It
// lives in the session's namespace ("Local"): runs started from one
// desktop, the case of a folder run twice by mistake.
FolderLockOutcome lockFolder(const std::string& folder, int64_t& handle) {
  std::wstring wide;
  if (!toWidePath(folder, wide)) return FolderLockOutcome::Unavailable;
  if (wide.empty()) wide = L".";
  const HANDLE opened = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return FolderLockOutcome::Unavailable;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(opened, &info) != 0;
  CloseHandle(opened);
  if (!known) return FolderLockOutcome::Unavailable;
  const std::wstring name = L"Local\\prorescue-folder-" + hexText(info.dwVolumeSerialNumber, 8) +
                            L"-" + hexText(info.nFileIndexHigh, 8) + hexText(info.nFileIndexLow, 8);
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return FolderLockOutcome::Unavailable;
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its owner ended without letting go
      handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(mutex));
      return FolderLockOutcome::Held;
    case WAIT_TIMEOUT:
      CloseHandle(mutex);
      return FolderLockOutcome::HeldByAnotherRun;
    default:
      CloseHandle(mutex);
      return FolderLockOutcome::Unavailable;
  }
}

void unlockFolder(int64_t handle) {
  const HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

uint64_t processId() {
  return GetCurrentProcessId();
}

// The rename into a folder is written through (MOVEFILE_WRITE_THROUGH), and
// NTFS journals the folder's entries: there is no folder left to flush.
bool flushFolderEntries(const std::string&) {
  return true;
}

// FindFirstFileW opens the listing and reads its first entry in one call;
// that entry is handed out by the first read.
struct FolderListing {
  HANDLE find = INVALID_HANDLE_VALUE;  // none for a folder without entries
  WIN32_FIND_DATAW entry;
  bool holdsUnread = false;
  // 255 UTF-16 units, the longest name NTFS, exFAT and FAT32 hold, take at most 765 bytes.
  char name[1024];
};

FolderListing* openListing(const std::string& folder) {
  std::wstring pattern;
  if (!toWidePath(folder, pattern) || !reserveMore(pattern, 3)) return nullptr;
  if (pattern.empty()) pattern = L".";
  if (pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':') {
    pattern += L'\\';
  }
  pattern += L'*';
  auto* listing = new (std::nothrow) FolderListing;
  if (listing == nullptr) return nullptr;
  listing->find = FindFirstFileW(pattern.c_str(), &listing->entry);
  if (listing->find != INVALID_HANDLE_VALUE) {
    listing->holdsUnread = true;
    return listing;
  }
  // A drive's root lists no "." or "..", so an empty one has no entry at all.
  if (GetLastError() == ERROR_FILE_NOT_FOUND && isFolderPath(folder.empty() ? "." : folder)) {
    return listing;
  }
  delete listing;
  return nullptr;
}

ListingRead readListing(FolderListing* listing, const char*& name) {
  if (listing->find == INVALID_HANDLE_VALUE) return ListingRead::End;
  if (!listing->holdsUnread) {
    if (!FindNextFileW(listing->find, &listing->entry)) {
      return GetLastError() == ERROR_NO_MORE_FILES ? ListingRead::End : ListingRead::Failed;
    }
  }
  listing->holdsUnread = false;
  const wchar_t* wide = listing->entry.cFileName;
  const int count = static_cast<int>(wcsnlen(wide, MAX_PATH));
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, count, listing->name,
                                         sizeof listing->name - 1, nullptr, nullptr);
  listing->name[length > 0 ? length : 0] = '\0';
  name = listing->name;
  return ListingRead::Entry;
}

bool closeListing(FolderListing* listing) {
  const bool closed = listing->find == INVALID_HANDLE_VALUE || FindClose(listing->find) != 0;
  delete listing;
  return closed;
}

bool removeEntry(const std::string& path) {
  std::wstring wide;
  if (!toWidePath(path, wide)) return false;
  return DeleteFileW(wide.c_str()) != 0;
}

bool removeEmptyFolderEntry(const std::string& path) {
  std::wstring wide;
  if (!toWidePath(path, wide)) return false;
  return RemoveDirectoryW(wide.c_str()) != 0;
}

bool isFolderPath(const std::string& path) {
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

EntryInfo inspectPath(const std::string& path) {
  EntryInfo entry;
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return entry;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    entry.nameRefused = refusesName(error);
    entry.lookFailed = !entry.nameRefused && error != ERROR_FILE_NOT_FOUND &&
                       error != ERROR_PATH_NOT_FOUND && error != ERROR_ACCESS_DENIED;
    return entry;
  }
  entry.exists = true;
  const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.isFolder = !isLink && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.isFile = !isLink && !entry.isFolder && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  entry.isReadOnly = entry.isFile && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return entry;
}

FolderAccess accessOfFolder(const std::string& folder) {
  std::wstring wide;
  if (!toWidePath(folder, wide)) return FolderAccess::Missing;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return FolderAccess::Missing;
  }
  // A write-protected card or a read-only volume says so as the volume's flag;
  // a folder's own read-only attribute means nothing to Windows.
  std::wstring root(MAX_PATH + 1, L'\0');
  if (GetVolumePathNameW(wide.c_str(), &root[0], MAX_PATH + 1)) {
    DWORD flags = 0;
    if (GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME) != 0) {
      return FolderAccess::ReadOnly;
    }
  }
  return FolderAccess::Writable;
}

CreateOutcome createFolder(const std::string& path) {
  std::wstring wide;
  if (!toWidePath(path, wide)) return CreateOutcome::Refused;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return CreateOutcome::Created;
  switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return CreateOutcome::NameTaken;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return CreateOutcome::Refused;
    default:
      return CreateOutcome::Failed;
  }
}

bool absoluteForm(const std::string& path, std::string& absolute) {
  std::wstring wide;
  if (!toWide(path, wide) || wide.empty()) return false;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return false;
  absolute = toUtf8(full.data(), length);
  return true;
}

bool sizeAtPath(const std::string& path, uint64_t& size) {
  std::wstring wide;
  if (!toWidePath(path, wide)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

}  // namespace system_calls

namespace system_calls {

// The volume's serial number as Windows shows it ("1A2B-3C4D", the FAT and
// exFAT serial itself) and its label, asked of the volume's root.
bool volumeOf(const std::string& path, VolumeInfo& volume) {
  std::wstring wide;
  if (!toWidePath(path, wide) || wide.empty()) return false;
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(wide.c_str(), &root[0], MAX_PATH + 1)) return true;
  wchar_t label[MAX_PATH + 1] = L"";
  DWORD serial = 0;
  if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, &serial, nullptr, nullptr, nullptr,
                             0)) {
    return true;
  }
  volume.label = toUtf8(label, std::wcslen(label));
  char text[16];
  std::snprintf(text, sizeof text, "%04lX-%04lX", static_cast<unsigned long>(serial >> 16),
                static_cast<unsigned long>(serial & 0xFFFF));
  volume.id = text;
  return true;
}

}  // namespace system_calls
