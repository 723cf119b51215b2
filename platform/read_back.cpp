// The portable half of reading a written file back from its storage (see
// openFromStorage in file.h): checks, the fault hook, and reads that stop where
// an uncached read must, over the calls of read_back_posix.cpp and
// read_back_win32.cpp.
#include <algorithm>
#include <cstdint>

#include "platform/file.h"
#include "platform/file_system.h"

namespace sys = system_calls;

namespace {

// Large reads are split so that no platform limit on one call matters.
constexpr size_t kLargestRead = size_t{1} << 30;

bool isAligned(uint64_t value) {
  return value % kStorageReadAlignment == 0;
}

}  // namespace

bool openFromStorage(const File& written, const std::string& name, StorageReader& reader) {
  if (reader.file.isOpen() || (!written.isOpen() && name.empty())) return false;
  if (faultHits(FaultOp::ReadBack)) return false;
  holdReadBack(name);
  bool direct = false;
  const int fd = sys::openPastCache(written.isOpen() ? written.fd : sys::kNoFile, name, direct);
  if (fd == sys::kNoFile) return false;
  reader.file.fd = fd;
  reader.direct = direct;
  // Reading another file than the one written (its name taken meanwhile)
  // would prove nothing about it.
  FileIdentity wrote;
  FileIdentity reading;
  if (written.isOpen() &&
      (!sys::identifyOpen(written.fd, wrote) || !sys::identifyOpen(fd, reading) ||
       wrote.device != reading.device || wrote.fileId != reading.fileId)) {
    reader.file.close();
    return false;
  }
  return true;
}

ReadResult readFromStorage(StorageReader& reader, uint64_t offset, void* into, size_t count) {
  ReadResult result;
  const int fd = reader.file.fd;
  if (fd < 0 || !isAligned(offset) || !isAligned(count) ||
      !isAligned(reinterpret_cast<uintptr_t>(into)) || offset > static_cast<uint64_t>(INT64_MAX) ||
      faultHits(FaultOp::Read)) {
    result.failed = true;
    return result;
  }
  auto* at = static_cast<uint8_t*>(into);
  while (result.count < count) {
    const size_t want = std::min(count - result.count, kLargestRead);
    const int64_t got = sys::readPastCache(fd, at + result.count, want, offset + result.count);
    if (got < 0) {
      result.failed = true;
      return result;
    }
    if (got == 0) break;
    result.count += static_cast<size_t>(got);
    // An uncached read short of a whole block met the end of the file; one
    // more would start where such reads are refused.
    if (reader.direct && !isAligned(static_cast<uint64_t>(got))) break;
  }
  return result;
}

bool File::setModified(int64_t nanoseconds) {
  if (fd < 0 || faultHits(FaultOp::Write)) return false;
  return sys::setModifiedTime(fd, nanoseconds);
}

int64_t modifiedSinceEpoch(const FileIdentity& identity) {
  return sys::nanosecondsSinceEpoch(identity.modified);
}
