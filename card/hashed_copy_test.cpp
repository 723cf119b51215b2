/*
 * These tests drive copyHashed and checkFromStorage on temporary files, with a 64 KiB piece and a
 * fixed pseudo-random source, and compare every copy byte for byte with readFile. Fault plans from
 * the test support either count operations or make the nth write, read or read-back open fail, and
 * setPendingInterruption stops a run between pieces. Copies creates the empty target files, and
 * Progress records each value passed to the progress callback. The cases cover sizes around piece
 * boundaries, one target failing alone, every target failing, a source read failing, interruption,
 * hashing with no targets, storage checks finding changes, read-ahead limits and buffer alignment.
 */
#include "card/hashed_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/interruption.h"
#include "tests/support.h"

namespace {

using testing_support::FaultPlanScope;
using testing_support::readFile;
using testing_support::TempDir;

// A small piece, so that the cuts fall at many places in small files.
constexpr size_t kPiece = 64 * 1024;

// A xorshift generator with a fixed seed gives the same bytes on every run, in a pattern that does
// not repeat per piece. A piece written at the wrong offset therefore fails the comparison.
Bytes sourceBytes(size_t count) {
  Bytes bytes(count);
  uint32_t x = 88172645u;
  for (uint8_t& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return bytes;
}

struct Progress {
  std::vector<uint64_t> seen;
  static void note(uint64_t done, void* context) {
    static_cast<Progress*>(context)->seen.push_back(done);
  }
};

struct Copies {
  // All File objects are created in the first loop before any address is taken in the second.
  // Taking them during emplace_back would leave the earlier pointers dangling when the vector
  // grows.
  explicit Copies(const TempDir& dir, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(dir.file("copy" + std::to_string(i)));
      files.emplace_back();
    }
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(files[i].createNew(paths[i]), CreateOutcome::Created);
      targets.push_back(CopyTarget{&files[i], false});
    }
  }
  std::vector<std::string> paths;
  std::vector<File> files;
  std::vector<CopyTarget> targets;
};

TEST(HashedCopy, EveryTargetGetsEveryByteAndTheSourceIsReadOnce) {
  // The sizes cover an empty file, one byte, and one byte below, at and above a piece, plus
  // several pieces with a tail.
  const size_t sizes[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17};
  for (const size_t size : sizes) {
    TempDir dir;
    const Bytes bytes = sourceBytes(size);
    testing_support::writeFile(dir.file("card.mov"), bytes);
    File source;
    ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
    Copies copies(dir, 2);
    OffloadBuffer buffer(kPiece);
    Progress progress;
    clearFaultPlan();
    setFaultPlan(FaultPlan{FaultOp::Write, 0, false});  // counts only
    const HashedCopy copy =
        copyHashed(source, copies.targets, HashKind::Xxh64, buffer, Progress::note, &progress);
    const uint64_t reads = faultCount(FaultOp::Read);
    clearFaultPlan();
    ASSERT_EQ(copy.outcome, HashedCopyOutcome::Copied) << size;
    EXPECT_EQ(copy.bytesRead, size);
    EXPECT_EQ(copy.hash, hashOf(HashKind::Xxh64, bytes.data(), bytes.size())) << size;
    // One read per piece, and one more that finds the end after whole pieces.
    EXPECT_EQ(reads, size / kPiece + 1) << size;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(copies.targets[i].failed);
      // copyHashed does not flush its targets, so each one is closed before its file is read back.
      ASSERT_TRUE(copies.files[i].close());
      EXPECT_TRUE(readFile(copies.paths[i]) == bytes) << size << " copy " << i;
    }
    // Progress after each piece, rising to the whole size.
    if (size == 0) {
      EXPECT_TRUE(progress.seen.empty());
    } else {
      // The zero-count read that finds the end reports no progress, so there is one report per
      // piece that holds data: ceil(size / kPiece).
      ASSERT_EQ(progress.seen.size(), (size + kPiece - 1) / kPiece) << size;
      EXPECT_EQ(progress.seen.back(), size);
      for (size_t i = 1; i < progress.seen.size(); ++i) {
        EXPECT_LT(progress.seen[i - 1], progress.seen[i]);
      }
    }
  }
}

TEST(HashedCopy, AFailedDestinationStopsAloneAndTheOthersGoOn) {
  TempDir dir;
  const Bytes bytes = sourceBytes(5 * kPiece + 3);
  testing_support::writeFile(dir.file("card.mov"), bytes);
  File source;
  ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
  Copies copies(dir, 3);
  OffloadBuffer buffer(kPiece);
  HashedCopy copy;
  {
    // The second target's second piece: writes go to targets in order.
    FaultPlanScope faults(FaultPlan{FaultOp::Write, 5, false});
    // With three targets, writes number 1 to 3 for the first piece and 4 to 6 for the second.
    // Write 5 is therefore the second target's second piece, which fails it while the other two go
    // on.
    copy = copyHashed(source, copies.targets, HashKind::Xxh128, buffer);
  }
  ASSERT_EQ(copy.outcome, HashedCopyOutcome::Copied);
  EXPECT_EQ(copy.hash, hashOf(HashKind::Xxh128, bytes.data(), bytes.size()));
  EXPECT_FALSE(copies.targets[0].failed);
  EXPECT_TRUE(copies.targets[1].failed);
  EXPECT_FALSE(copies.targets[2].failed);
  for (File& file : copies.files) file.close();
  EXPECT_TRUE(readFile(copies.paths[0]) == bytes);
  EXPECT_TRUE(readFile(copies.paths[2]) == bytes);
  // The failed target keeps only its first piece, and no later piece is written to it.
  EXPECT_EQ(readFile(copies.paths[1]).size(), kPiece);  // what it took before its failure
}

TEST(HashedCopy, StopsWhenNoDestinationIsLeftOrTheCardFails) {
  TempDir dir;
  const Bytes bytes = sourceBytes(4 * kPiece);
  testing_support::writeFile(dir.file("card.mov"), bytes);
  OffloadBuffer buffer(kPiece);
  {
    File source;
    ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
    Copies copies(dir, 2);
    // Writes for two targets number 1 and 2 for the first piece and 3 and 4 for the second.
    // Expecting NoTarget after two pieces means writes 3 and 4 both fail, and both targets drop
    // out together.
    FaultPlanScope faults(FaultPlan{FaultOp::Write, 3, true});
    const HashedCopy copy = copyHashed(source, copies.targets, HashKind::Xxh64, buffer);
    EXPECT_EQ(copy.outcome, HashedCopyOutcome::NoTarget);
    EXPECT_EQ(copy.bytesRead, 2 * kPiece);  // the card is not read on for nobody
    EXPECT_TRUE(copy.hash.empty());
  }
  {
    TempDir other;
    File source;
    ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
    Copies copies(other, 1);
    // The first piece is read, and the second read fails.
    FaultPlanScope faults(FaultPlan{FaultOp::Read, 2, false});
    const HashedCopy copy = copyHashed(source, copies.targets, HashKind::Xxh64, buffer);
    EXPECT_EQ(copy.outcome, HashedCopyOutcome::ReadFailed);
    EXPECT_TRUE(copy.hash.empty());
  }
  {
    File source;
    ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
    std::vector<CopyTarget> none;
    // The interruption is pending before the first read, so the run stops with nothing read.
    setPendingInterruption(130);
    const HashedCopy copy = copyHashed(source, none, HashKind::Xxh64, buffer);
    setPendingInterruption(0);
    EXPECT_EQ(copy.outcome, HashedCopyOutcome::Interrupted);
  }
  // No destination at all: the file is only hashed, as the rescue's
  // outputs are where they lie.
  File source;
  ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
  std::vector<CopyTarget> none;
  const HashedCopy copy = copyHashed(source, none, HashKind::Xxh3, buffer);
  ASSERT_EQ(copy.outcome, HashedCopyOutcome::Copied);
  EXPECT_EQ(copy.hash, hashOf(HashKind::Xxh3, bytes.data(), bytes.size()));
}

TEST(HashedCopy, TheStorageCheckFindsAChangedByteAndAChangedSize) {
  TempDir dir;
  const Bytes bytes = sourceBytes(2 * kPiece + 999);
  testing_support::writeFile(dir.file("card.mov"), bytes);
  File source;
  ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
  Copies copies(dir, 1);
  OffloadBuffer buffer(kPiece);
  const HashedCopy copy = copyHashed(source, copies.targets, HashKind::Xxh64, buffer);
  ASSERT_EQ(copy.outcome, HashedCopyOutcome::Copied);
  File& written = copies.files[0];
  // checkFromStorage expects a flushed file, so the copy is flushed first.
  ASSERT_TRUE(written.flush());
  const std::string& name = copies.paths[0];

  Progress progress;
  StorageCheckResult check = checkFromStorage(written, name, copy.bytesRead, copy.hash,
                                              HashKind::Xxh64, buffer, Progress::note, &progress);
  EXPECT_EQ(check.outcome, StorageCheck::Matches);
  EXPECT_EQ(check.bytesRead, bytes.size());
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.back(), bytes.size());

  // The bytes are unchanged, and only the expected size is one larger.
  EXPECT_EQ(checkFromStorage(written, name, copy.bytesRead + 1, copy.hash, HashKind::Xxh64, buffer)
                .outcome,
            StorageCheck::Differs);
  // One bit is flipped inside the second piece, and the size stays the same, so only the hash can
  // reveal the change.
  const uint8_t changed = static_cast<uint8_t>(bytes[kPiece + 5] ^ 1);
  ASSERT_TRUE(written.writeAt(kPiece + 5, &changed, 1));
  ASSERT_TRUE(written.flush());
  EXPECT_EQ(
      checkFromStorage(written, name, copy.bytesRead, copy.hash, HashKind::Xxh64, buffer).outcome,
      StorageCheck::Differs);
  {
    // Opening the reader counts as read-back operation 1, so the check ends before reading
    // anything.
    FaultPlanScope faults(FaultPlan{FaultOp::ReadBack, 1, false});
    EXPECT_EQ(
        checkFromStorage(written, name, copy.bytesRead, copy.hash, HashKind::Xxh64, buffer).outcome,
        StorageCheck::OpenFailed);
  }
  {
    // The second read-back read fails after the first piece has been hashed.
    FaultPlanScope faults(FaultPlan{FaultOp::Read, 2, false});
    EXPECT_EQ(
        checkFromStorage(written, name, copy.bytesRead, copy.hash, HashKind::Xxh64, buffer).outcome,
        StorageCheck::ReadFailed);
  }
  setPendingInterruption(143);
  EXPECT_EQ(
      checkFromStorage(written, name, copy.bytesRead, copy.hash, HashKind::Xxh64, buffer).outcome,
      StorageCheck::Interrupted);
  setPendingInterruption(0);
}

// The next file is asked for while a copy is read back, a piece per piece
// read back: never past its end, never more than was read back (what
// waits in the cache stays one file's worth), and the check's verdict is
// the same with it.
TEST(HashedCopy, TheReadBackAsksForTheNextFileNoFasterThanItReads) {
  struct Case {
    size_t copied;   // bytes of the copy read back: pieces read = copied / kPiece + 1
    uint64_t ahead;  // the next file's size
    uint64_t asked;  // how far it is asked for at the end
  };
  const Case cases[] = {
      {0, 10 * kPiece, kPiece},                   // one read, which finds the end
      {2 * kPiece + 7, 10 * kPiece, 3 * kPiece},  // three reads
      {2 * kPiece + 7, kPiece + 1, kPiece + 1},   // stops at the next file's end
      {5 * kPiece, 0, 0},                         // an empty next file: nothing
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes bytes = sourceBytes(c.copied);
    testing_support::writeFile(dir.file("card.mov"), bytes);
    testing_support::writeFile(dir.file("next.mov"), sourceBytes(static_cast<size_t>(c.ahead)));
    File source;
    File next;
    ASSERT_TRUE(source.openForReading(dir.file("card.mov")));
    ASSERT_TRUE(next.openForReading(dir.file("next.mov")));
    Copies copies(dir, 1);
    OffloadBuffer buffer(kPiece);
    const HashedCopy copy = copyHashed(source, copies.targets, HashKind::Xxh64, buffer);
    ASSERT_EQ(copy.outcome, HashedCopyOutcome::Copied);
    ASSERT_TRUE(copies.files[0].flush());
    // The next files here are far smaller than kMostReadAhead, so only their own size and the
    // pieces read back limit how far asked goes.
    ReadAhead ahead{&next, c.ahead, 0};
    const StorageCheckResult check =
        checkFromStorage(copies.files[0], copies.paths[0], copy.bytesRead, copy.hash,
                         HashKind::Xxh64, buffer, nullptr, nullptr, &ahead);
    EXPECT_EQ(check.outcome, StorageCheck::Matches) << c.copied;
    EXPECT_EQ(ahead.asked, c.asked) << c.copied << " " << c.ahead;
  }
}

TEST(HashedCopy, TheBufferIsAlignedForUncachedReads) {
  // The sizes are one byte, an exact unit, a size between units, and the default piece. Each one
  // must round up to an aligned size at least as large as requested.
  for (const size_t size : {size_t{1}, size_t{4096}, size_t{5000}, kOffloadPiece}) {
    OffloadBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.bytes) % kStorageReadAlignment, 0u) << size;
    EXPECT_EQ(buffer.size % kStorageReadAlignment, 0u) << size;
    EXPECT_GE(buffer.size, size);
  }
}

}  // namespace
