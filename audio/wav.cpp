// Audio repair: the canonical header, then the input's bytes from offset 44
// on streamed into the copy (inside the kernel where it can, else through
// one fixed buffer), published under "r_" + name only once it is complete,
// so neither a failed write nor a link at that name can do harm.
#include "audio/wav.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

namespace {

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavChannels = 1;
constexpr uint32_t kWavSampleRate = 48000;
constexpr uint16_t kWavBitsPerSample = 16;
constexpr uint16_t kWavBlockAlign = kWavChannels * kWavBitsPerSample / 8;
constexpr uint32_t kWavByteRate = kWavSampleRate * kWavBlockAlign;
// The part of the RIFF chunk that precedes the sample data, after its own size field.
constexpr uint32_t kRiffOverhead = kWavHeaderSize - 8;
// What a 32-bit size field holds for a size it cannot: ffmpeg, sox and
// libsndfile read the chunk to the end of the file then.
constexpr uint64_t kSizeUnknown = 0xFFFFFFFF;

// Whole 2-byte sample frames only: an odd last byte is copied but not declared.
uint64_t canonicalDataSize(uint64_t fileSize) {
  if (fileSize < kWavHeaderSize) return 0;
  return (fileSize - kWavHeaderSize) & ~uint64_t{1};
}

uint32_t sizeField(uint64_t size) {
  return static_cast<uint32_t>(std::min(size, kSizeUnknown));
}

void reportUnwritable(const std::string& copyName, std::string* lines) {
  sayLine(lines, "unable to write file %s!\n", copyName.c_str());
}

void reportNotCopied(const std::string& copyName, std::string* lines) {
  sayLine(lines, "error writing file %s, no copy made!\n", copyName.c_str());
}

// The lines name the files as the tool's user knows them, by their names in
// the folder; "" is the working folder, whose paths are the names alone.
std::string pathIn(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (std::strchr(kFolderSeparators, folder.back()) != nullptr) return folder + name;
  return folder + kPathSeparator + name;
}

// The header and the input's bytes after its own header, into copy.
WavOutcome writeCopy(File& input, uint64_t fileSize, const std::string& copyName,
                     PendingOutput& copy, std::string* lines) {
  uint8_t header[kWavHeaderSize];
  fillCanonicalWavHeader(header, fileSize);
  if (!copy.file.writeAt(0, header, sizeof header)) {
    reportNotCopied(copyName, lines);
    return WavOutcome::CopyFailed;
  }
  CopyRoad road = copyRoadInto(copy.file);
  switch (copyRange(road, {}, input, kWavHeaderSize, copy.file, kWavHeaderSize,
                    fileSize - kWavHeaderSize)) {
    case RangeCopy::Copied:
      return WavOutcome::Repaired;
    case RangeCopy::ReadFailed:
      sayLine(lines, "err read wav.\n");
      return WavOutcome::Unreadable;
    case RangeCopy::SourceEnded:  // it shrank while being copied
      sayLine(lines, "err read wav.\n");
      return WavOutcome::Refused;
    case RangeCopy::WriteFailed:
      reportNotCopied(copyName, lines);
      return WavOutcome::CopyFailed;
    case RangeCopy::Interrupted:
      return WavOutcome::Interrupted;
  }
  return WavOutcome::CopyFailed;
}

WavOutcome writeRepairedCopyIn(const std::string& folder, const std::string& name,
                               PendingOutput& copy, std::string* lines) {
  const std::string path = pathIn(folder, name);
  File input;
  bool storageFailed = false;
  if (!input.openForReading(path, &storageFailed)) {
    sayLine(lines, "unable to open %s!\n", name.c_str());
    // A missing file holds no audio to lose; one the disk failed to open might.
    return storageFailed ? WavOutcome::Unreadable : WavOutcome::Refused;
  }
  FileIdentity opened;
  const bool openedKnown = input.identify(opened);
  uint64_t fileSize = 0;
  const bool sized = input.seekToEnd(fileSize);
  if (!sized || fileSize == 0) {
    sayLine(lines, "error seek.\n");
    // An empty file holds no audio to lose; a file that cannot be sized might.
    return sized ? WavOutcome::Refused : WavOutcome::Unreadable;
  }
  // Refused before any copy is begun: the header would not fit.
  if (fileSize < kWavHeaderSize) {
    sayLine(lines, "wav file %s is shorter than a 44-byte header, skipped!\n", name.c_str());
    return WavOutcome::Refused;
  }
  const std::string copyName = "r_" + name;
  switch (beginOutput(copy, pathIn(folder, copyName))) {
    case BeginOutcome::Begun:
      break;
    case BeginOutcome::NameRefused:
      printNameRefused(copyName, lines);
      reportUnwritable(copyName, lines);
      return WavOutcome::Refused;
    case BeginOutcome::Refused:
      reportUnwritable(copyName, lines);
      return WavOutcome::Refused;
    case BeginOutcome::Failed:
      reportNotCopied(copyName, lines);
      return WavOutcome::CopyFailed;
  }
  WavOutcome outcome = writeCopy(input, fileSize, copyName, copy, lines);
  if (outcome != WavOutcome::Repaired) abandonOutput(copy);
  if (outcome == WavOutcome::Repaired && (!openedKnown || changedSince(opened, input, path))) {
    reportChanged(name, lines);
    outcome = WavOutcome::Changed;
  }
  // Only read from; a failed close cannot have lost anything.
  input.close();
  return outcome;
}

WavOutcome reportPublished(const std::string& copyName, CommitOutcome outcome, std::string* lines) {
  switch (outcome) {
    case CommitOutcome::Published:
      return WavOutcome::Repaired;
    case CommitOutcome::NotFlushed:
      printNotFlushed(copyName, lines);
      return WavOutcome::CopyFailed;
    case CommitOutcome::WriteFailed:
      reportNotCopied(copyName, lines);
      return WavOutcome::CopyFailed;
    case CommitOutcome::KeptExisting:
      // Only a copy of an input that changed is kept from replacing what
      // stands at its name; the line that says so was printed.
      return WavOutcome::Changed;
    case CommitOutcome::RenameFailed:
      reportUnwritable(copyName, lines);
      return WavOutcome::CopyFailed;
    case CommitOutcome::NameRefused:
      // As when the name is refused at the start: nothing was lost but the copy.
      printNameRefused(copyName, lines);
      reportUnwritable(copyName, lines);
      return WavOutcome::Refused;
    case CommitOutcome::Interrupted:
      return WavOutcome::Interrupted;
  }
  return WavOutcome::CopyFailed;
}

WavOutcome repairAndPublish(const std::string& folder, const std::string& name,
                            std::string* lines) {
  PendingOutput copy;
  const WavOutcome written = writeRepairedCopyIn(folder, name, copy, lines);
  if (written != WavOutcome::Repaired && written != WavOutcome::Changed) return written;
  const WavOutcome published =
      reportPublished("r_" + name, commitOutput(copy, written == WavOutcome::Repaired), lines);
  return published == WavOutcome::Repaired ? written : published;
}

}  // namespace

void fillCanonicalWavHeader(uint8_t* header, uint64_t fileSize) {
  const uint64_t dataSize = canonicalDataSize(fileSize);
  std::memcpy(header + 0, "RIFF", 4);
  store32le(header + 4, sizeField(dataSize + kRiffOverhead));
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  store32le(header + 16, 16);  // the plain PCM format chunk, no extension
  store16le(header + 20, kWavFormatPcm);
  store16le(header + 22, kWavChannels);
  store32le(header + 24, kWavSampleRate);
  store32le(header + 28, kWavByteRate);
  store16le(header + 32, kWavBlockAlign);
  store16le(header + 34, kWavBitsPerSample);
  std::memcpy(header + 36, "data", 4);
  store32le(header + 40, sizeField(dataSize));
}

WavOutcome writeRepairedCopy(const std::string& name, PendingOutput& copy) {
  return writeRepairedCopyIn("", name, copy, nullptr);
}

void reportChanged(const std::string& name, std::string* lines) {
  sayLine(lines,
          "%s changed while it was read (is it still being copied?): run again once it is "
          "complete.\n",
          name.c_str());
}

WavOutcome reportCopyPublished(const std::string& copyName, CommitOutcome outcome) {
  return reportPublished(copyName, outcome, nullptr);
}

WavOutcome repairWav(const std::string& name) {
  return repairAndPublish("", name, nullptr);
}

WavOutcome repairWavIn(const std::string& folder, const std::string& name, std::string& lines) {
  return repairAndPublish(folder, name, &lines);
}

bool rewriteWavHeader(const std::string& name) {
  return repairWav(name) == WavOutcome::Repaired;
}
