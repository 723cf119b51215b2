// The offload's copy of one file: the source read once, in large pieces,
// each piece hashed and written to every target (one per destination), so
// that the card is read exactly once however many drives take it; then
// each target read back from its storage and hashed again. Memory is the
// one buffer, whatever the file's size. The kernel's copy cannot serve
// here: every byte must pass through memory to be hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card/hashing.h"
#include "platform/file.h"

// Large enough that the disks stream, small enough to be nothing beside
// the page cache the copy goes through.
constexpr size_t kOffloadPiece = size_t{8} << 20;

// How much of the next file is asked for ahead at most: enough to keep the
// card busy while a copy is read back, little enough that the system's
// cache keeps it until the copy reads it, so that the card is still read
// once, on a machine with little memory too.
constexpr uint64_t kMostReadAhead = uint64_t{256} << 20;

// The run's one buffer for copies and read-backs, aligned as uncached reads
// need. size is rounded up to kStorageReadAlignment.
struct OffloadBuffer {
  explicit OffloadBuffer(size_t size = kOffloadPiece);
  uint8_t* bytes = nullptr;
  size_t size = 0;

 private:
  std::unique_ptr<uint8_t[]> storage;
};

// One destination's copy of the file.
struct CopyTarget {
  File* file = nullptr;  // open for writing, empty (a PendingOutput's file)
  // Set when a write into it failed: it takes nothing more, and the others
  // go on. file->roomShortage() then says whether the disk was full.
  bool failed = false;
};

// Called after each piece with the bytes handled so far, for progress.
using CopyProgress = void (*)(uint64_t bytesDone, void* context);

enum class HashedCopyOutcome {
  Copied,       // the whole source is hashed and in every target not failed
  ReadFailed,   // the source could not be read: hash and targets are incomplete
  NoTarget,     // every target failed (none were given: see copyHashed)
  Interrupted,  // stopped between pieces for a pending interruption
};
struct HashedCopy {
  HashedCopyOutcome outcome = HashedCopyOutcome::ReadFailed;
  uint64_t bytesRead = 0;  // from the source; its size once Copied
  std::string hash;        // of every byte read (hashHex), once Copied
};

// Reads source from its start to its end, hashing every byte with kind and
// writing it at the same offset into each target. With no targets it only
// hashes (a file hashed where it lies). The targets are not flushed: the
// caller flushes each, then checks it with checkFromStorage.
HashedCopy copyHashed(File& source, std::vector<CopyTarget>& targets, HashKind kind,
                      OffloadBuffer& buffer, CopyProgress progress = nullptr,
                      void* context = nullptr);

enum class StorageCheck {
  Matches,      // the storage holds size bytes whose hash is the one expected
  Differs,      // another size or another hash: the copy is not what was read
  OpenFailed,   // no reader past the cache could be opened (openFromStorage)
  ReadFailed,   // reading it back failed (an I/O error)
  Interrupted,  // stopped between pieces for a pending interruption
};
struct StorageCheckResult {
  StorageCheck outcome = StorageCheck::ReadFailed;
  uint64_t bytesRead = 0;
};
// The source's next file, asked for while a copy is read back: without a
// thread, the system then reads the card while we wait for the
// destination, and the next copy starts on bytes already in memory. Each
// piece read back asks for one piece more of it, so what waits in the
// cache is never more than what was read back, nor kMostReadAhead.
struct ReadAhead {
  File* file = nullptr;  // open for reading, or none
  uint64_t size = 0;     // how far to ask for it (kMostReadAhead at most)
  uint64_t asked = 0;    // how far it was asked for so far
};

// Reads the flushed file written (open, or by name: see openFromStorage)
// back from its storage and compares its size and its hash of kind with
// those of the copy; asks for ahead's next pieces meanwhile.
StorageCheckResult checkFromStorage(const File& written, const std::string& name, uint64_t size,
                                    const std::string& hash, HashKind kind, OffloadBuffer& buffer,
                                    CopyProgress progress = nullptr, void* context = nullptr,
                                    ReadAhead* ahead = nullptr);
