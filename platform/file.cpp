// The portable core of the file door: argument checks, the loops that carry
// on after partial transfers, the fault hooks, and the outcome a caller
// sees, over the calls each platform provides (file_system.h).
#include <algorithm>
#include <cstdint>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/interruption.h"

namespace sys = system_calls;

namespace {

// Large single transfers are split so that no platform limit on one call matters.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// A range copied inside the kernel goes in pieces of this size, so that an
// interruption is seen within a fraction of a second.
constexpr uint64_t kKernelCopyPiece = uint64_t{64} << 20;
// The one buffer of range copies that cannot go through the kernel; static,
// so that copying costs the same memory whatever the size.
alignas(64) uint8_t gCopyBuffer[size_t{1} << 20];

bool fitsOffset(uint64_t offset, uint64_t count = 0) {
  const uint64_t largest = static_cast<uint64_t>(INT64_MAX);
  return offset <= largest && count <= largest - offset;
}

// Carries on after partial reads until count bytes arrived, the file ended
// (readSome gave 0) or an error.
template <typename ReadSome>
ReadResult readFully(void* into, size_t count, ReadSome readSome) {
  ReadResult result;
  auto* at = static_cast<uint8_t*>(into);
  while (result.count < count) {
    const size_t want = std::min(count - result.count, kMaxTransfer);
    const int64_t got = readSome(at + result.count, want, result.count);
    if (got < 0) {
      result.failed = true;
      return result;
    }
    if (got == 0) break;
    result.count += static_cast<size_t>(got);
  }
  return result;
}

}  // namespace

File::~File() {
  if (fd >= 0) sys::closeFile(fd);
}

File::File(File&& other) noexcept
    : fd(other.fd), position(other.position), shortage(other.shortage) {
  other.fd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) sys::closeFile(fd);
    fd = other.fd;
    position = other.position;
    shortage = other.shortage;
    other.fd = -1;
  }
  return *this;
}

bool File::openForReading(const std::string& path, bool* failed) {
  bool storageFailed = false;
  if (fd < 0 && !path.empty()) {
    if (faultHits(FaultOp::Open)) {
      storageFailed = true;
    } else {
      fd = sys::openRegularForReading(path, storageFailed);
    }
  }
  if (failed != nullptr) *failed = fd < 0 && storageFailed;
  return fd >= 0;
}

CreateOutcome File::createNew(const std::string& path) {
  if (fd >= 0 || path.empty()) return CreateOutcome::Refused;
  if (faultHits(FaultOp::Create)) return CreateOutcome::Failed;
  int created = sys::kNoFile;
  const CreateOutcome outcome = sys::createExclusive(path, created);
  if (outcome == CreateOutcome::Created) {
    fd = created;
    shortage = RoomShortage::None;
  }
  return outcome;
}

bool File::createNameless(const std::string& folder) {
  if (fd >= 0 || temporaryRoad() != TemporaryRoad::Nameless) return false;
  if (faultHits(FaultOp::Create)) return false;
  fd = sys::createNameless(folder.empty() ? "." : folder);
  shortage = RoomShortage::None;
  return fd >= 0;
}

LinkOutcome File::linkAs(const std::string& path) {
  if (fd < 0 || path.empty()) return LinkOutcome::Failed;
  if (faultHits(FaultOp::Link)) return LinkOutcome::Failed;
  return sys::linkNameless(fd, path);
}

bool File::seek(uint64_t to) {
  position = UINT64_MAX;
  if (fd < 0 || !fitsOffset(to)) return false;
  if (faultHits(FaultOp::Seek) || !sys::seekTo(fd, to)) return false;
  position = to;
  return true;
}

bool File::seekToEnd(uint64_t& end) {
  position = UINT64_MAX;
  if (fd < 0 || faultHits(FaultOp::Seek) || !sys::seekToEnd(fd, end)) return false;
  position = end;
  return true;
}

ReadResult File::read(void* into, size_t count) {
  const uint64_t from = position;
  position = UINT64_MAX;
  if (fd < 0 || faultHits(FaultOp::Read)) return ReadResult{0, true};
  const ReadResult got = readFully(
      into, count, [&](uint8_t* at, size_t want, size_t) { return sys::readSome(fd, at, want); });
  if (!got.failed && from != UINT64_MAX) position = from + got.count;
  return got;
}

ReadResult File::readAt(uint64_t offset, void* into, size_t count) {
  position = UINT64_MAX;
  if (fd < 0 || !fitsOffset(offset, count) || faultHits(FaultOp::Read)) return ReadResult{0, true};
  return readFully(into, count, [&](uint8_t* at, size_t want, size_t done) {
    return sys::readSomeAt(fd, at, want, offset + done);
  });
}

void File::adviseReading(ReadPattern pattern) {
  if (fd >= 0) sys::adviseScattered(fd, pattern == ReadPattern::Scattered);
}

void File::prefetch(uint64_t offset, uint64_t count) {
  if (fd >= 0 && fitsOffset(offset, count)) sys::prefetch(fd, offset, count);
}

// Windows moves the position of a handle written or cut at an offset.
bool File::writeAt(uint64_t offset, const void* data, size_t count) {
  position = UINT64_MAX;
  if (fd < 0 || !fitsOffset(offset, count)) return false;
  if (faultHits(FaultOp::Write)) return false;
  const auto* at = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < count) {
    const size_t want = std::min(count - done, kMaxTransfer);
    const int64_t put = sys::writeSomeAt(fd, at + done, want, offset + done);
    if (put <= 0) {
      noteFailedWrite();
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool File::truncate(uint64_t length) {
  position = UINT64_MAX;
  if (fd < 0 || !fitsOffset(length)) return false;
  if (faultHits(FaultOp::Truncate)) return false;
  uint64_t current = 0;
  if (sys::lengthOf(fd, current) && current == length) return true;
  return sys::setLength(fd, length);
}

bool File::flush() {
  if (fd < 0 || faultHits(FaultOp::Flush)) return false;
  if (sys::flushToStorage(fd)) return true;
  noteFailedWrite();  // delayed allocation meets a full disk only here
  return false;
}

void File::noteFailedWrite() {
  const RoomShortage why = sys::roomShortageOfLastError(fd);
  if (why != RoomShortage::None) shortage = why;
}

// A file system that cannot say is taken for one that shares nothing: the
// movie is then packed, which every file system holds.
uint32_t File::blockSize() const {
  if (fd < 0 || faultHits(FaultOp::Probe)) return 0;
  const uint64_t size = sys::blockSizeOf(fd);
  const bool powerOfTwo = size != 0 && (size & (size - 1)) == 0;
  return powerOfTwo && size <= kLargestSharedBlock ? static_cast<uint32_t>(size) : 0;
}

bool File::sharesBlocks() const {
  return fd >= 0 && !faultHits(FaultOp::Probe) && (sharingAssumed() || sys::sharesBlocks(fd));
}

StorageClass File::storageClass() const {
  return fd < 0 ? StorageClass::Unknown : sys::storageClassOf(fd);
}

bool File::close() {
  if (fd < 0) return false;
  const int closing = fd;
  fd = -1;
  const bool injected = faultHits(FaultOp::Close);
  const bool closed = sys::closeFile(closing);
  return closed && !injected;
}

// With a block size, the bytes before the target's next block boundary go
// in a call of their own, so that the rest starts on a boundary in both files
// (when the caller placed them alike) and a copy-on-write file system can
// share those blocks instead of copying them. Elsewhere that split would only
// cost calls.
CopyOutcome File::copyBetween(File& source, uint64_t sourceOffset, File& target,
                              uint64_t targetOffset, uint64_t count, uint32_t block) {
  if (!source.isOpen() || !target.isOpen() || !kernelCopyAllowed()) return CopyOutcome::Unsupported;
  if (!fitsOffset(sourceOffset, count) || !fitsOffset(targetOffset, count)) {
    return CopyOutcome::Unsupported;
  }
  if (faultHits(FaultOp::Copy)) return CopyOutcome::Failed;
  uint64_t done = 0;
  while (done < count) {
    uint64_t want = std::min<uint64_t>(count - done, kMaxTransfer);
    const uint64_t intoBlock = block == 0 ? 0 : (targetOffset + done) % block;
    if (intoBlock != 0) want = std::min<uint64_t>(want, block - intoBlock);
    bool refused = false;
    const int64_t copied = sys::copySome(source.fd, sourceOffset + done, target.fd,
                                         targetOffset + done, static_cast<size_t>(want), refused);
    if (copied < 0) {
      if (done == 0 && refused) return CopyOutcome::Unsupported;
      target.noteFailedWrite();
      return CopyOutcome::Failed;
    }
    if (copied == 0) return CopyOutcome::Failed;  // the source ended before count bytes
    done += static_cast<uint64_t>(copied);
  }
  return CopyOutcome::Copied;
}

CopyRoad copyRoadInto(const File& target) {
  CopyRoad road;
  road.kernel = kernelCopyAllowed();
  road.block = target.sharesBlocks() ? target.blockSize() : 0;
  return road;
}

RangeCopy readRange(File& source, uint64_t from, uint8_t* bytes, size_t count) {
  if (!source.standsAt(from) && !source.seek(from)) return RangeCopy::ReadFailed;
  const ReadResult got = source.read(bytes, count);
  if (got.failed) return RangeCopy::ReadFailed;
  if (got.count != count) return RangeCopy::SourceEnded;
  return RangeCopy::Copied;
}

RangeCopy copyRange(CopyRoad& road, CopyBuffer buffer, File& source, uint64_t from, File& target,
                    uint64_t to, uint64_t count) {
  if (!buffer.none && (buffer.bytes == nullptr || buffer.size == 0)) {
    buffer = {gCopyBuffer, sizeof gCopyBuffer};
  }
  // Without a buffer there is nothing to redo a piece through, and the
  // caller's cut is kept: the range goes in one call.
  const uint64_t kernelPiece =
      buffer.none ? count : std::max<uint64_t>(kKernelCopyPiece, buffer.size);
  const uint32_t kernelBlock = buffer.none ? 0 : road.block;
  uint64_t bufferedUntil = 0;  // the buffer carries the range up to here
  uint64_t done = 0;
  while (done < count) {
    if (done > 0 && pendingInterruption() != 0) return RangeCopy::Interrupted;
    if (road.kernel && done >= bufferedUntil) {
      const uint64_t piece = std::min(count - done, kernelPiece);
      switch (File::copyBetween(source, from + done, target, to + done, piece, kernelBlock)) {
        case CopyOutcome::Copied:
          done += piece;
          continue;
        case CopyOutcome::Unsupported:
          road.kernel = false;
          break;
        case CopyOutcome::Failed:
          bufferedUntil = done + piece;
          break;
      }
    }
    if (buffer.none) return RangeCopy::WriteFailed;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, buffer.size));
    const RangeCopy read = readRange(source, from + done, buffer.bytes, piece);
    if (read != RangeCopy::Copied) return read;
    if (!target.writeAt(to + done, buffer.bytes, piece)) return RangeCopy::WriteFailed;
    road.bufferedBytes += piece;
    done += piece;
  }
  return RangeCopy::Copied;
}

bool File::identify(FileIdentity& identity) const {
  if (fd < 0 || faultHits(FaultOp::Identify)) return false;
  return sys::identifyOpen(fd, identity);
}

bool identifyEntry(const std::string& path, FileIdentity& identity) {
  if (path.empty() || faultHits(FaultOp::Identify)) return false;
  return sys::identifyPath(path, identity);
}

bool examineEntry(const std::string& path, EntryFacts& facts) {
  if (path.empty() || faultHits(FaultOp::Examine)) return false;
  EntryFacts raw;
  if (!sys::examinePath(path, raw)) return false;
  raw.modified = sys::nanosecondsSinceEpoch(raw.modified);
  raw.changed = sys::nanosecondsSinceEpoch(raw.changed);
  facts = raw;
  return true;
}

bool changedSince(const FileIdentity& opened, const File& file, const std::string& name) {
  FileIdentity now;
  FileIdentity named;
  return !file.identify(now) || now != opened || !identifyEntry(name, named) || named != opened;
}

RenameOutcome renameReplacing(const std::string& from, const std::string& to) {
  if (faultHits(FaultOp::Rename)) return RenameOutcome::Failed;
  return sys::renameOver(from, to);
}

uint64_t currentProcessId() {
  return sys::processId();
}
