// See hashed_copy.h.
#include "card/hashed_copy.h"

#include <algorithm>

#include "platform/interruption.h"

namespace {

// Rounds a size up to whole units of kStorageReadAlignment, and never to less than one unit. With
// an alignment of 4096, for example, 5000 gives two pieces and so 8192, while 0 gives zero pieces,
// taken as one, and so 4096.
size_t roundedUp(size_t size) {
  const size_t pieces = (size + kStorageReadAlignment - 1) / kStorageReadAlignment;
  return (pieces == 0 ? 1 : pieces) * kStorageReadAlignment;
}

// Each call asks for at most one more piece, ending at the smaller of the next file's size and
// kMostReadAhead. Because asked only grows, later calls stop once that end is reached. With size
// kPiece+1 and pieces of kPiece, the first call asks for kPiece, the second for 1, and the third
// for nothing.
void askForNextPiece(ReadAhead* ahead, uint64_t pieceSize) {
  if (ahead == nullptr || ahead->file == nullptr) return;
  const uint64_t until = std::min(ahead->size, kMostReadAhead);
  if (ahead->asked >= until) return;
  const uint64_t count = std::min(pieceSize, until - ahead->asked);
  ahead->file->prefetch(ahead->asked, count);
  ahead->asked += count;
}

}  // namespace

// One extra alignment unit is allocated so that bytes can be moved forward to the next aligned
// address and still have size bytes after it. The outer modulo makes that move 0 when storage is
// already aligned.
OffloadBuffer::OffloadBuffer(size_t wanted)
    : size(roundedUp(wanted)), storage(new uint8_t[roundedUp(wanted) + kStorageReadAlignment]) {
  const auto at = reinterpret_cast<uintptr_t>(storage.get());
  bytes =
      storage.get() + (kStorageReadAlignment - at % kStorageReadAlignment) % kStorageReadAlignment;
}

HashedCopy copyHashed(File& source, std::vector<CopyTarget>& targets, HashKind kind,
                      OffloadBuffer& buffer, CopyProgress progress, void* context) {
  HashedCopy copy;
  Hasher hasher;
  startHash(hasher, kind);
  source.adviseReading(ReadPattern::Sequential);
  // The outcome is still its default, ReadFailed, with nothing read and no hash.
  if (!source.seek(0)) return copy;
  for (;;) {
    // This is checked only before a read, so a piece already read is always written to every live
    // target before the copy stops.
    if (pendingInterruption() != 0) {
      copy.outcome = HashedCopyOutcome::Interrupted;
      return copy;
    }
    const ReadResult got = source.read(buffer.bytes, buffer.size);
    if (got.failed) return copy;
    addToHash(hasher, buffer.bytes, got.count);
    // Starting true when there are no targets lets a pure hash run on to the end instead of ending
    // as NoTarget.
    bool anyLeft = targets.empty();
    for (CopyTarget& target : targets) {
      if (target.failed) continue;
      // Each write goes at bytesRead from before this piece, so it lands at the source's own
      // offset. A zero-count read at the end writes nothing and leaves the target live.
      if (got.count > 0 && !target.file->writeAt(copy.bytesRead, buffer.bytes, got.count)) {
        target.failed = true;
        continue;
      }
      anyLeft = true;
    }
    copy.bytesRead += got.count;
    if (progress != nullptr && got.count > 0) progress(copy.bytesRead, context);
    if (!anyLeft) {
      copy.outcome = HashedCopyOutcome::NoTarget;
      return copy;
    }
    // A short read marks the end. A source that is an exact multiple of the piece size therefore
    // needs one more read, which returns 0.
    if (got.count < buffer.size) break;
  }
  copy.outcome = HashedCopyOutcome::Copied;
  copy.hash = hashHex(hasher);
  return copy;
}

StorageCheckResult checkFromStorage(const File& written, const std::string& name, uint64_t size,
                                    const std::string& hash, HashKind kind, OffloadBuffer& buffer,
                                    CopyProgress progress, void* context, ReadAhead* ahead) {
  StorageCheckResult check;
  StorageReader reader;
  if (!openFromStorage(written, name, reader)) {
    check.outcome = StorageCheck::OpenFailed;
    return check;
  }
  Hasher hasher;
  startHash(hasher, kind);
  for (;;) {
    if (pendingInterruption() != 0) {
      check.outcome = StorageCheck::Interrupted;
      return check;
    }
    // Asked before the read that waits for the destination, so that the
    // card's storage works during it.
    askForNextPiece(ahead, buffer.size);
    // The read-back offset follows the bytes hashed so far, so the reader works through the copy
    // piece by piece from its start.
    const ReadResult got = readFromStorage(reader, check.bytesRead, buffer.bytes, buffer.size);
    if (got.failed) {
      check.outcome = StorageCheck::ReadFailed;
      return check;
    }
    addToHash(hasher, buffer.bytes, got.count);
    check.bytesRead += got.count;
    if (progress != nullptr && got.count > 0) progress(check.bytesRead, context);
    if (got.count < buffer.size) break;
  }
  // Both the size and the hash must agree. An expected size one byte larger gives Differs even
  // when every byte read hashes the same.
  const bool same = check.bytesRead == size && hashHex(hasher) == hash;
  check.outcome = same ? StorageCheck::Matches : StorageCheck::Differs;
  return check;
}
