// The copy goes through the file layer's range copy (inside the kernel
// where it can), then both files are read back in chunks and compared.
#include "card/clip_copy.h"

#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/memory.h"

namespace {

// Both files are read in 1 MiB pieces, and each comparison allocates two buffers of this size.
constexpr size_t kCompareChunk = 1024 * 1024;

// Adds a separator only when the folder does not already end in one, so a folder given with a
// trailing separator does not get a second one.
std::string inside(const std::string& folder, const std::string& name) {
  if (!folder.empty() && std::string(kFolderSeparators).find(folder.back()) != std::string::npos) {
    return folder + name;
  }
  return folder + kPathSeparator + name;
}

// The marker names the source folder it was made for.
// made tells whether the marker file was created, whatever came of it.
bool writeMarker(const std::string& path, const std::string& source, bool& made) {
  File marker;
  made = marker.createNew(path) == CreateOutcome::Created;
  if (!made) return false;
  const std::string text = source + "\n";
  return marker.writeAt(0, text.data(), text.size()) && marker.flush() && marker.close();
}

bool markerNames(const std::string& path, const std::string& source) {
  File marker;
  if (!marker.openForReading(path)) return false;
  const std::string expected = source + "\n";
  // One byte more than expected is read, so a marker that merely starts with the expected text
  // fails the count check. For example, expecting "/a\n" reads up to 4 bytes, and "/a\nx" gives 4,
  // not 3.
  std::string text(expected.size() + 1, '\0');
  const ReadResult got = marker.read(&text[0], text.size());
  return !got.failed && got.count == expected.size() && text.compare(0, got.count, expected) == 0;
}

enum class Comparison { Same, Different, SourceFailed, CopyFailed };

Comparison compareFiles(const std::string& sourcePath, const std::string& copyPath) {
  File source;
  File copy;
  if (!source.openForReading(sourcePath)) return Comparison::SourceFailed;
  if (!copy.openForReading(copyPath)) return Comparison::CopyFailed;
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  // A failed allocation is reported as CopyFailed, which copyVerified turns into a mismatch or a
  // fresh copy.
  if (!reserveNothrow(a, kCompareChunk) || !reserveNothrow(b, kCompareChunk)) {
    return Comparison::CopyFailed;
  }
  a.resize(kCompareChunk);
  b.resize(kCompareChunk);
  // The loop ends at the first short read on which both files agree. A 2.5 MiB file ends on its
  // third read of 0.5 MiB. A file of exactly 2 MiB ends on a third read of 0 bytes from each file,
  // where memcmp compares nothing.
  for (uint64_t offset = 0;; offset += kCompareChunk) {
    const ReadResult fromSource = source.readAt(offset, a.data(), a.size());
    if (fromSource.failed) return Comparison::SourceFailed;
    const ReadResult fromCopy = copy.readAt(offset, b.data(), b.size());
    if (fromCopy.failed) return Comparison::CopyFailed;
    // Unequal counts mean the files differ in length.
    if (fromSource.count != fromCopy.count ||
        std::memcmp(a.data(), b.data(), fromSource.count) != 0) {
      return Comparison::Different;
    }
    if (fromSource.count < kCompareChunk) return Comparison::Same;
  }
}

CopyResult writeFailure(const File& target) {
  // Running out of room on the disk or in the file becomes DiskFull; any other write failure
  // becomes WriteFailed.
  switch (target.roomShortage()) {
    case RoomShortage::DiskFull:
    case RoomShortage::FileTooLarge:
      return CopyResult::DiskFull;
    case RoomShortage::None:
      return CopyResult::WriteFailed;
  }
  return CopyResult::WriteFailed;
}

CopyResult copyFile(const std::string& sourcePath, const std::string& copyPath) {
  File source;
  if (!source.openForReading(sourcePath)) return CopyResult::ReadFailed;
  uint64_t length = 0;
  if (!source.seekToEnd(length)) return CopyResult::ReadFailed;
  File target;
  // Any existing name fails here rather than being overwritten.
  switch (target.createNew(copyPath)) {
    case CreateOutcome::Created:
      break;
    case CreateOutcome::NameTaken:
    case CreateOutcome::Refused:
    case CreateOutcome::Failed:
      return CopyResult::WriteFailed;
  }
  CopyRoad road = copyRoadInto(target);
  // The length measured at the start is copied; a source that ends early counts as a read failure.
  switch (copyRange(road, {}, source, 0, target, 0, length)) {
    case RangeCopy::Copied:
      break;
    case RangeCopy::ReadFailed:
    case RangeCopy::SourceEnded:
      return CopyResult::ReadFailed;
    case RangeCopy::WriteFailed:
      return writeFailure(target);
    case RangeCopy::Interrupted:
      return CopyResult::Interrupted;
  }
  // Flushed before it is compared: a delayed write error (a full disk seen
  // only at writeback) shows here rather than in the tool's run.
  if (!target.flush()) return writeFailure(target);
  if (!target.close()) return writeFailure(target);
  return CopyResult::Copied;
}

CopyResult copyVerified(const std::string& sourcePath, const std::string& copyPath) {
  // An earlier copy that is identical is kept, a source that cannot be read fails, and anything
  // else, including a copy that cannot be read back, is removed and made again.
  if (inspectEntry(copyPath).exists) {
    // A copy of ours from an earlier run: kept when it still matches.
    const Comparison earlier = compareFiles(sourcePath, copyPath);
    if (earlier == Comparison::Same) return CopyResult::Copied;
    if (earlier == Comparison::SourceFailed) return CopyResult::ReadFailed;
    if (!removeFile(copyPath)) return CopyResult::WriteFailed;
  }
  const CopyResult copied = copyFile(sourcePath, copyPath);
  if (copied != CopyResult::Copied) return copied;
  // Checked before the full read-back, so an interruption does not wait on it.
  if (pendingInterruption() != 0) return CopyResult::Interrupted;
  switch (compareFiles(sourcePath, copyPath)) {
    case Comparison::Same:
      return CopyResult::Copied;
    case Comparison::SourceFailed:
      return CopyResult::ReadFailed;
    case Comparison::Different:
    case Comparison::CopyFailed:
      // A copy that cannot be read back is treated the same as one that differs.
      return CopyResult::Mismatch;
  }
  return CopyResult::Mismatch;
}

}  // namespace

// Checks every source file, makes the destination and the clip folder with its marker, then copies
// and verifies each file in turn, and finally flushes the folder.
CopyResult copyClip(const ClipFolder& clip, const std::string& dest, ClipFolder& copy) {
  copy = clip;
  copy.path = inside(dest, clip.name);
  const std::string source = absolutePath(clip.path);
  const std::string marker = inside(copy.path, kCopyMarkerName);
  // "0.mt" is always copied; optional names that are empty are skipped.
  const std::string names[] = {"0.mt", clip.movieName, clip.firstWavName, clip.secondWavName};
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const EntryInfo entry = inspectEntry(inside(clip.path, name));
    // Every source is checked before anything is made at the destination, so a missing file leaves
    // nothing behind.
    if (entry.lookFailed) return CopyResult::ReadFailed;
    if (!entry.isFile) return CopyResult::NotAFile;
  }
  if (!isFolder(dest)) {
    switch (makeFolder(dest)) {
      case CreateOutcome::Created:
      case CreateOutcome::NameTaken:  // made meanwhile, by another run
        break;
      case CreateOutcome::Refused:
      case CreateOutcome::Failed:
        return CopyResult::FolderRefused;
    }
  }
  switch (makeFolder(copy.path)) {
    case CreateOutcome::Created: {
      bool made = false;
      if (writeMarker(marker, source, made)) break;
      // The folder is this run's and holds nothing of anyone else's: left
      // behind without its marker, a later run would take it for another's.
      if (made) removeFile(marker);
      removeEmptyFolder(copy.path);
      return CopyResult::WriteFailed;
    }
    case CreateOutcome::NameTaken:
      // An existing folder is taken only when its marker names this same source; the run then
      // resumes, and copyVerified keeps the files that already match.
      if (!markerNames(marker, source)) return CopyResult::FolderTaken;
      break;
    case CreateOutcome::Refused:
      return CopyResult::FolderRefused;
    case CreateOutcome::Failed:
      return CopyResult::WriteFailed;
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const CopyResult copied = copyVerified(inside(clip.path, name), inside(copy.path, name));
    if (copied != CopyResult::Copied) return copied;
    // Checked between files, so an interruption stops the run at a file boundary.
    if (pendingInterruption() != 0) return CopyResult::Interrupted;
  }
  // The folder is flushed after its last file, so a run that reports Copied has also pushed the
  // folder's entries out.
  return flushFolder(copy.path) ? CopyResult::Copied : CopyResult::WriteFailed;
}
