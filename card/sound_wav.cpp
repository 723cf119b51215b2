// The rescued sound as a WAV file; see sound_wav.h.
#include "card/sound_wav.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/interruption.h"
#include "platform/memory.h"

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The GUID's tail shared by the sub-formats, after their 16-bit tag.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Speaker positions where the channels have them: one channel is the
// centre, two are left and right; more are a recorder's separate inputs,
// which have none.
constexpr uint32_t kMonoMask = 0x4;
constexpr uint32_t kStereoMask = 0x3;

// RIFF, its size and WAVE; JUNK or ds64 (28 bytes of body); fmt; data's header.
constexpr size_t kJunkBody = 28;
constexpr size_t kRiffHead = 12;
constexpr size_t kJunkChunk = 8 + kJunkBody;
constexpr size_t kDataHead = 8;
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

// Where writing goes through memory: pieces read, turned and written a
// buffer at a time.
constexpr size_t kBufferSize = 1 << 20;

// Microsoft's rule: the extensible form for more than two channels, for
// integer samples wider than 16 bits, and for samples narrower than their
// container.
bool isExtensible(const SoundFormat& format) {
  const bool wideInteger = format.encoding != SampleEncoding::Float && format.bitsPerSample > 16;
  return format.channels > 2 || wideInteger || format.bitsPerSample != format.bytesPerSample * 8;
}

size_t fmtBodySize(const SoundFormat& format) {
  if (isExtensible(format)) return 40;
  return format.encoding == SampleEncoding::Float ? 18 : 16;
}

size_t headerSize(const SoundFormat& format) {
  return kRiffHead + kJunkChunk + 8 + fmtBodySize(format) + kDataHead;
}

void putFourCC(uint8_t* at, const char (&text)[5]) {
  std::memcpy(at, text, 4);
}

void fillFmt(uint8_t* at, const SoundFormat& format) {
  const bool extensible = isExtensible(format);
  const bool isFloat = format.encoding == SampleEncoding::Float;
  const uint32_t frameBytes = bytesPerFrame(format);
  putFourCC(at, "fmt ");
  store32le(at + 4, static_cast<uint32_t>(fmtBodySize(format)));
  uint8_t* body = at + 8;
  store16le(body, extensible ? kFormatExtensible : isFloat ? kFormatFloat : kFormatPcm);
  store16le(body + 2, format.channels);
  store32le(body + 4, format.sampleRate);
  store32le(body + 8, format.sampleRate * frameBytes);
  store16le(body + 12, frameBytes);
  store16le(body + 14, format.bytesPerSample * 8);
  if (fmtBodySize(format) == 16) return;
  store16le(body + 16, extensible ? 22 : 0);  // the extension's size
  if (!extensible) return;
  store16le(body + 18, format.bitsPerSample);  // the valid bits
  const uint32_t mask = format.channels == 1 ? kMonoMask : format.channels == 2 ? kStereoMask : 0;
  store32le(body + 20, mask);
  store16le(body + 24, isFloat ? kFormatFloat : kFormatPcm);
  std::memcpy(body + 26, kSubFormatTail, sizeof kSubFormatTail);
}

bool readPiece(File& source, uint64_t offset, uint8_t* into, size_t count, SoundWavCounts& counts) {
  counts.bytesRead += count;
  const ReadResult got = source.readAt(offset, into, count);
  return !got.failed && got.count == count;
}

// The data, a buffer at a time, from offset on.
struct DataWriter {
  File& file;
  uint64_t at = 0;
  std::vector<uint8_t> buffer;
  size_t held = 0;
  bool failed = false;
};

void flushData(DataWriter& writer) {
  if (writer.held == 0 || writer.failed) return;
  writer.failed = !writer.file.writeAt(writer.at, writer.buffer.data(), writer.held);
  writer.at += writer.held;
  writer.held = 0;
}

// Room for up to want bytes at the buffer's end; how many.
size_t room(DataWriter& writer, uint64_t want) {
  if (writer.held == writer.buffer.size()) flushData(writer);
  return static_cast<size_t>(std::min<uint64_t>(want, writer.buffer.size() - writer.held));
}

void putSilence(DataWriter& writer, const SoundFormat& format, uint64_t bytes) {
  // An 8-bit WAV is unsigned: its silence is the middle of the range.
  const uint8_t silence = format.bytesPerSample == 1 ? 0x80 : 0x00;
  while (bytes > 0 && !writer.failed) {
    const size_t count = room(writer, bytes);
    std::memset(writer.buffer.data() + writer.held, silence, count);
    writer.held += count;
    bytes -= count;
  }
}

// A taken piece, read in whole frames a buffer at a time; any part that
// cannot be read is silence, and counted.
void putTaken(DataWriter& writer, File& source, const SoundFormat& format, const SoundPiece& piece,
              SoundWavCounts& counts) {
  const uint32_t frameBytes = bytesPerFrame(format);
  uint64_t offset = piece.sourceOffset;
  uint64_t frames = piece.sampleFrames;
  while (frames > 0 && !writer.failed) {
    size_t count = room(writer, frames * frameBytes);
    count -= count % frameBytes;
    if (count == 0) {
      flushData(writer);
      continue;
    }
    uint8_t* at = writer.buffer.data() + writer.held;
    if (readPiece(source, offset, at, count, counts)) {
      toWavOrder(format, at, count);
      writer.held += count;
    } else {
      counts.unreadableFrames += count / frameBytes;
      putSilence(writer, format, count);
    }
    offset += count;
    frames -= count / frameBytes;
  }
}

}  // namespace

std::string soundWavName(const std::string& movieName) {
  const size_t dot = movieName.find_last_of('.');
  return "r_" + movieName.substr(0, dot) + ".sound.wav";
}

std::string soundMovieName(const std::string& movieName) {
  const size_t dot = movieName.find_last_of('.');
  const std::string extension = dot == std::string::npos ? ".mov" : movieName.substr(dot);
  return "r_" + movieName.substr(0, dot) + ".with-sound" + extension;
}

bool needsRf64(const SoundFormat& format, uint64_t dataBytes) {
  const uint64_t riff = headerSize(format) - 8 + dataBytes + dataBytes % 2;
  return riff > UINT32_MAX;
}

Bytes soundWavHeader(const SoundFormat& format, uint64_t dataBytes) {
  Bytes header(headerSize(format), 0);
  uint8_t* at = header.data();
  const bool large = needsRf64(format, dataBytes);
  const uint64_t riff = header.size() - 8 + dataBytes + dataBytes % 2;
  putFourCC(at, large ? "RF64" : "RIFF");
  store32le(at + 4, large ? kUnknownSize : static_cast<uint32_t>(riff));
  putFourCC(at + 8, "WAVE");
  at += kRiffHead;
  putFourCC(at, large ? "ds64" : "JUNK");
  store32le(at + 4, kJunkBody);
  if (large) {
    store64le(at + 8, riff);
    store64le(at + 16, dataBytes);
    store64le(at + 24, dataBytes / bytesPerFrame(format));
    store32le(at + 32, 0);  // no table of other chunks' sizes
  }
  at += kJunkChunk;
  fillFmt(at, format);
  at += 8 + fmtBodySize(format);
  putFourCC(at, "data");
  store32le(at + 4, large ? kUnknownSize : static_cast<uint32_t>(dataBytes));
  return header;
}

void toWavOrder(const SoundFormat& format, uint8_t* samples, size_t bytes) {
  const size_t width = format.bytesPerSample;
  if (!format.bigEndian || width < 2) return;
  for (size_t at = 0; at + width <= bytes; at += width)
    std::reverse(samples + at, samples + at + width);
}

SoundWavOutcome writeSoundWav(File& source, const SoundFormat& format, const FoundSound& found,
                              PendingOutput& wav, SoundWavCounts& counts) {
  counts = SoundWavCounts{};
  const uint64_t dataBytes = found.sampleFrames * bytesPerFrame(format);
  const Bytes header = soundWavHeader(format, dataBytes);
  DataWriter writer{wav.file, header.size(), {}, 0, false};
  if (!reserveNothrow(writer.buffer, kBufferSize)) return SoundWavOutcome::WriteFailed;
  writer.buffer.resize(kBufferSize);
  if (!wav.file.writeAt(0, header.data(), header.size())) return SoundWavOutcome::WriteFailed;
  for (const SoundPiece& piece : found.pieces) {
    if (pendingInterruption() != 0) return SoundWavOutcome::Interrupted;
    switch (piece.kind) {
      case PieceKind::Taken:
        putTaken(writer, source, format, piece, counts);
        break;
      case PieceKind::Silence:
        putSilence(writer, format, piece.sampleFrames * bytesPerFrame(format));
        break;
    }
    counts.sampleFrames += piece.sampleFrames;
  }
  if (dataBytes % 2 != 0) putSilence(writer, SoundFormat{}, 1);  // RIFF's pad byte
  flushData(writer);
  return writer.failed ? SoundWavOutcome::WriteFailed : SoundWavOutcome::Written;
}

SoundWavPublished publishSoundWav(const std::string& path, File& source, const SoundFormat& format,
                                  const FoundSound& found, SoundWavCounts& counts) {
  PendingOutput wav;
  switch (beginOutput(wav, path)) {
    case BeginOutcome::Begun:
      break;
    case BeginOutcome::Refused:
    case BeginOutcome::NameRefused:
    case BeginOutcome::Failed:
      return SoundWavPublished::NotBegun;
  }
  switch (writeSoundWav(source, format, found, wav, counts)) {
    case SoundWavOutcome::Written:
      break;
    case SoundWavOutcome::WriteFailed:
      abandonOutput(wav);
      return SoundWavPublished::WriteFailed;
    case SoundWavOutcome::Interrupted:
      abandonOutput(wav);
      return SoundWavPublished::Interrupted;
  }
  switch (commitOutput(wav, true)) {
    case CommitOutcome::Published:
      return SoundWavPublished::Published;
    case CommitOutcome::NotFlushed:
      return SoundWavPublished::NotFlushed;
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
    case CommitOutcome::NameRefused:
    case CommitOutcome::KeptExisting:
      return SoundWavPublished::NotPublished;
    case CommitOutcome::Interrupted:
      return SoundWavPublished::Interrupted;
  }
  return SoundWavPublished::NotPublished;
}
