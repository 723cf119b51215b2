// The maker of damaged recordings; see recording_maker.h.
#include "tests/maker/recording_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace testing_support {

// Appends from to the end of to.
void appendBytes(Bytes& to, const Bytes& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Little-endian, low byte first: 0x12345678 gives 78 56 34 12.
void put32le(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A section is its type, its declared length (each 4 bytes, little-endian), then the payload. This
// overload lets the declared length differ from the payload's real size.
Bytes metaSection(int32_t type, uint32_t length, const Bytes& payload) {
  Bytes section;
  put32le(section, static_cast<uint32_t>(type));
  put32le(section, length);
  appendBytes(section, payload);
  return section;
}

// The declared length is the payload's real size.
Bytes metaSection(int32_t type, const Bytes& payload) {
  return metaSection(type, static_cast<uint32_t>(payload.size()), payload);
}

Bytes shotPayload(const ShotValues& values) {
  // A 673-byte shot record with fields at fixed offsets: width at 0, height at 4, the two rates at
  // 180 and 184, the codec id at 316, the flags at 466.
  Bytes shot(673);
  // Filler that differs from zero, so that a reader which loses bytes shows it.
  for (size_t i = 0; i < shot.size(); ++i) shot[i] = static_cast<uint8_t>(i * 7 + 3);
  // A float is stored by its bit pattern, in little-endian order.
  auto placeFloat = [&](size_t at, float value) {
    uint32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    store32le(shot.data() + at, raw);
  };
  store32le(shot.data() + 0, static_cast<uint32_t>(values.width));
  store32le(shot.data() + 4, static_cast<uint32_t>(values.height));
  placeFloat(180, values.reportedRate);
  placeFloat(184, values.frameRate);
  shot[316] = static_cast<uint8_t>(values.codecId);
  shot[466] = values.flags;
  return shot;
}

// 12 bytes: the revision as a 32-bit little-endian value between the fixed bytes 1 to 4 and 9 to
// 12.
Bytes revisionPayload(int32_t revision) {
  Bytes payload = {1, 2, 3, 4};
  put32le(payload, static_cast<uint32_t>(revision));
  appendBytes(payload, {9, 10, 11, 12});
  return payload;
}

// Three sections in order: type 16 (revision 4), type 18 (the shot) and type 21 (the 4-byte frame
// count). That is 20 + 681 + 12 = 713 bytes in all.
Bytes goodMeta(const ShotValues& values, int32_t maxFrame) {
  Bytes meta = metaSection(16, revisionPayload(4));
  appendBytes(meta, metaSection(18, shotPayload(values)));
  Bytes frames;
  put32le(frames, static_cast<uint32_t>(maxFrame));
  appendBytes(meta, metaSection(21, frames));
  return meta;
}

Bytes syntheticFrame(uint32_t size, uint8_t seed) {
  // A size below a header is raised to kFrameHeaderSize, and the body is steppedFill(13, seed,
  // 251), so a different seed gives a different frame.
  return makeFrame({std::max(size, kFrameHeaderSize), kFfmpegCreator, steppedFill(13, seed, 251)});
}

// ffmpeg's testsrc2 source, at the given size and rate, is limited to count frames. An optional
// temporal noise filter follows, then prores_ks with the given profile, vendor "fmpg" and pixel
// format. The caller adds the output format.
std::string proresEncodeArguments(const ProresEncoding& encoding) {
  std::ostringstream arguments;
  arguments << "-f lavfi -i testsrc2=size=" << encoding.width << "x" << encoding.height
            << ":rate=" << encoding.rate << " -frames:v " << encoding.count;
  if (encoding.noise > 0) arguments << " -vf noise=alls=" << encoding.noise << ":allf=t";
  arguments << " -c:v prores_ks -profile:v " << encoding.profile << " -vendor fmpg -pix_fmt "
            << encoding.pixelFormat;
  return arguments.str();
}

// The raw stream is frames back to back, each starting with its own big-endian size. Any leftover
// shorter than a header, any size that is impossible, or any wrong identifier fails the whole
// split, and so does an empty stream.
bool splitFrames(const Bytes& stream, std::vector<Bytes>& frames) {
  frames.clear();
  uint64_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kFrameHeaderSize) return false;
    const uint32_t size = get32be(stream.data() + at);
    // The lower bound keeps the loop moving: a size field of 0 would otherwise never advance at.
    if (size < kFrameHeaderSize || size > stream.size() - at ||
        std::memcmp(stream.data() + at + 4, kFrameIdentifier, 4) != 0) {
      return false;
    }
    const auto first = stream.begin() + static_cast<std::ptrdiff_t>(at);
    frames.emplace_back(first, first + size);
    at += size;
  }
  return !frames.empty();
}

bool encodeFrames(const ProresEncoding& encoding, std::vector<Bytes>& frames, std::string& why) {
  // An encoder that never ends must not hold its caller (a test, the
  // benchmark) for good: timeout ends it, with the children it started.
  const std::string command = "timeout -k 10 1800 ffmpeg -nostdin -v error " +
                              proresEncodeArguments(encoding) + " -f rawvideo - 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    why = "cannot start ffmpeg: " + std::string(std::strerror(errno));
    return false;
  }
  Bytes stream;
  uint8_t chunk[65536];
  // Reads until end of file, 64 KiB at a time.
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    stream.insert(stream.end(), chunk, chunk + got);
  }
  const int status = ::pclose(pipe);
  // Fails when ffmpeg exits nonzero, when the stream does not split into frames, or when it splits
  // into a count other than the one asked for.
  if (status != 0 || !splitFrames(stream, frames) ||
      frames.size() != static_cast<size_t>(encoding.count)) {
    // What ffmpeg said is all the stream holds when it failed.
    why = "ffmpeg could not encode the frames (" + command + "): " +
          std::string(stream.begin(), stream.begin() + std::min<size_t>(stream.size(), 500));
    return false;
  }
  return true;
}

namespace {

// A fixed sequence, so that the same layout gives the same bytes every time.
struct Random {
  // Each laying starts from this same nonzero seed; a xorshift state of zero would stay zero for
  // good.
  uint64_t state = 0x9E3779B97F4A7C15ull;
};

// A 64-bit xorshift step with shifts of 13, 7 and 17.
uint64_t nextRandom(Random& random) {
  random.state ^= random.state << 13;
  random.state ^= random.state >> 7;
  random.state ^= random.state << 17;
  return random.state;
}

// The gaps before frames with near-miss headers: around a scan window's
// length and step, and ones too short for a header.
constexpr uint64_t kNearMissGaps[] = {1000, 0,      17, 65519, 65520, 65536,
                                      3,    100000, 1,  40000, 131041};
constexpr size_t kNearMissGapCount = sizeof kNearMissGaps / sizeof kNearMissGaps[0];
// Headers that are almost right: each differs from a frame's in one byte.
constexpr const char* kNearMisses[][2] = {{kFrameIdentifier, "fmpx"},
                                          {"ICPF", kFfmpegCreator},
                                          {"Icpf", kCameraCreator},
                                          {"icpF", kCameraCreator}};
// Near-miss headers lie 4099 bytes apart, measured within each stretch of junk.
constexpr uint64_t kNearMissStep = 4099;

// Junk is made a piece at a time, so that a movie of any length takes this
// much memory.
constexpr size_t kPieceSize = 1 << 20;

// The state of one laying. put is held by reference, so it must outlive the Layer. fillByte below
// 0 means random junk, and at is the offset of the next byte in the movie.
struct Layer {
  const std::function<bool(const uint8_t*, size_t)>& put;
  int fillByte;
  Random random;
  size_t nearMisses = 0;  // laid so far, to take each kind in turn
  uint64_t at = 0;        // bytes put so far
  Bytes piece;
};

// at advances even when put fails; the caller then stops. put is never called for zero bytes.
bool putBytes(Layer& layer, const uint8_t* data, size_t size) {
  layer.at += size;
  return size == 0 || layer.put(data, size);
}

// Random bytes in which every identifier is broken, or one byte over and
// over, which never spells one: only the frames are frames.
void fillJunk(Layer& layer, uint8_t* at, size_t size) {
  // A fixed byte fills the whole stretch.
  if (layer.fillByte >= 0) {
    std::memset(at, layer.fillByte, size);
    return;
  }
  Random& random = layer.random;
  // Eight random bytes at a time; the last step copies only as many as are left.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = nextRandom(random);
    std::memcpy(at + i, &value, std::min<size_t>(8, size - i));
  }
  // Every "icpf" the random bytes happen to spell loses its first byte to 'j'.
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (std::memcmp(at + i, kFrameIdentifier, 4) == 0) at[i] = 'j';
  }
}

// A stretch of junk of length bytes; with near misses, one every
// kNearMissStep bytes that fits in whole.
bool putJunk(Layer& layer, uint64_t length, bool nearMisses) {
  for (uint64_t from = 0; from < length; from += kPieceSize) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kPieceSize, length - from));
    layer.piece.resize(size);
    fillJunk(layer, layer.piece.data(), size);
    // Within a stretch the near misses sit at 5, 5 + 4099, 5 + 8198 and so on; this picks the
    // first of them at or after the piece's start. For a piece starting at 1048576: (1048571 +
    // 4098) / 4099 = 256, and 5 + 256 * 4099 = 1049349.
    const uint64_t first =
        from <= 5 ? 5 : 5 + (from - 5 + kNearMissStep - 1) / kNearMissStep * kNearMissStep;
    // Only headers that fit wholly inside this piece are placed, so one that would cross into the
    // next piece is skipped.
    for (uint64_t miss = first; nearMisses && miss + kFrameHeaderSize <= from + size;
         miss += kNearMissStep) {
      // The four kinds are taken in turn across the whole laying, not per stretch. Each carries a
      // size field of 1000.
      const auto& kind = kNearMisses[layer.nearMisses++ % 4];
      placeFrameHeader(layer.piece.data() + (miss - from), 1000, kind[0], kind[1]);
    }
    if (!putBytes(layer, layer.piece.data(), size)) return false;
  }
  return true;
}

// Only the near-misses layout puts junk before frames, cycling through the 11 gaps by frame index:
// frame 11 takes 1000 again.
uint64_t junkBefore(const SourceLayout& layout, uint64_t index) {
  return layout.junk == Junk::NearMisses ? kNearMissGaps[index % kNearMissGapCount] : 0;
}

// The extra gap follows frame gapAfter, and gaps[index] adds to it when the list reaches that far.
// In the chunks layout, odd frames also get 2048 + random % 60000 bytes, that is 2048 to 62047.
uint64_t junkAfter(const SourceLayout& layout, Layer& layer, uint64_t index) {
  const uint64_t gap = (index == layout.gapAfter ? layout.gapSize : 0) +
                       (index < layout.gaps.size() ? layout.gaps[index] : 0);
  // The chunk length draws from the same generator as the random junk, so the bytes depend on the
  // order of the laying.
  const bool chunk = layout.junk == Junk::Chunks && index % 2 == 1;
  return chunk ? gap + 2048 + nextRandom(layer.random) % 60000 : gap;
}

bool putSound(Layer& layer, const SoundLaying& sound, uint64_t index) {
  if (sound.frameBytes == 0) return true;
  // The sound is laid as junk bytes without near misses: that frame's sample frames times
  // frameBytes.
  return putJunk(layer, soundFramesOf(sound, index) * sound.frameBytes, false);
}

}  // namespace

// boundary(k) is ceil(k * sampleRate * rateDen / rateNum), the first sample frame of picture k,
// and the count is the difference of two boundaries. At 48000 and 30000/1001 the boundaries are 0,
// 1602, 3204 and 4805, giving 1602, 1602, 1601; at 25000/1000 every picture gets 1920.
uint64_t soundFramesOf(const SoundLaying& sound, uint64_t index) {
  if (sound.rateNum == 0) return 0;
  const uint64_t perSecond = uint64_t{sound.sampleRate} * sound.rateDen;
  const auto boundary = [&](uint64_t frame) {
    return (frame * perSecond + sound.rateNum - 1) / sound.rateNum;
  };
  return boundary(index + 1) - boundary(index);
}

bool laySource(const std::vector<Bytes>& frames, const SourceLayout& layout,
               const std::function<bool(const uint8_t*, size_t)>& put,
               std::vector<FrameSpan>& laid) {
  laid.clear();
  // The generator starts from its fixed seed, with nothing laid and no near miss used.
  Layer layer{put, layout.fillByte, {}, 0, 0, {}};
  const bool nearMisses = layout.junk == Junk::NearMisses;
  // A camera-style head: a 20-byte ftyp atom, an optional 8-byte wide atom, then an mdat header
  // whose size field is 0.
  if (layout.cameraHead) {
    static const uint8_t kFtyp[] = {0,   0,   0, 20, 'f', 't', 'y', 'p', 'q', 't',
                                    ' ', ' ', 0, 0,  2,   0,   'q', 't', ' ', ' '};
    static const uint8_t kWide[] = {0, 0, 0, 8, 'w', 'i', 'd', 'e'};
    static const uint8_t kUnsizedMdat[] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (!putBytes(layer, kFtyp, sizeof kFtyp) ||
        (layout.wideAtom && !putBytes(layer, kWide, sizeof kWide)) ||
        !putBytes(layer, kUnsizedMdat, sizeof kUnsizedMdat)) {
      return false;
    }
  }
  // With a frame count, exactly that many frames are laid. Otherwise laying goes on while fewer
  // than bytes bytes are down; this is checked before each frame, so the last frame may run past
  // bytes. With no frames the loop never runs.
  for (uint64_t index = 0; !frames.empty(); ++index) {
    if (layout.frameCount > 0 ? index >= layout.frameCount : layer.at >= layout.bytes) break;
    if (!putJunk(layer, junkBefore(layout, index), nearMisses)) return false;
    if (layout.sound.first && !putSound(layer, layout.sound, index)) return false;
    // The distinct frames are reused in turn: with 3 of them, index 4 lays frames[1].
    const Bytes& frame = frames[index % frames.size()];
    // The offset is taken after the junk and any leading sound, so it is where the frame's first
    // byte lands.
    laid.push_back({layer.at, static_cast<uint32_t>(frame.size())});
    if (!putBytes(layer, frame.data(), frame.size()) ||
        (!layout.sound.first && !putSound(layer, layout.sound, index)) ||
        !putJunk(layer, junkAfter(layout, layer, index), nearMisses)) {
      return false;
    }
  }
  // With no frames, the junk reaches up to bytes. The larger of that and the tail is laid, so with
  // frames only the tail follows.
  const uint64_t fill = frames.empty() && layout.bytes > layer.at ? layout.bytes - layer.at : 0;
  return putJunk(layer, std::max(layout.tail, fill), nearMisses);
}

// The sink here always succeeds, so the result of the laying is not needed.
Recording laySource(const std::vector<Bytes>& frames, const SourceLayout& layout) {
  Recording recording;
  // Collects the whole movie in memory, with the spans where its frames lie.
  laySource(
      frames, layout,
      [&](const uint8_t* data, size_t size) {
        recording.bytes.insert(recording.bytes.end(), data, data + size);
        return true;
      },
      recording.frames);
  return recording;
}

// The wave is built at least 44 bytes long so the header always fits, then cut to size. A size
// below 44 therefore leaves a cut header.
Bytes makeWav(uint64_t size, WavHeader header) {
  constexpr uint32_t kRate = 48000;
  constexpr double kPi = 3.14159265358979323846;
  const uint16_t channels = header == WavHeader::Stereo ? 2 : 1;
  const bool sized = header == WavHeader::Whole;
  const uint64_t whole = std::max<uint64_t>(size, 44);
  Bytes wav(whole);
  uint8_t* at = wav.data();
  std::memcpy(at, "RIFF", 4);
  // Only the whole header gets real sizes: RIFF holds whole - 8 and data holds whole - 44, capped
  // at UINT32_MAX. Unsized and stereo leave both at 0.
  store32le(at + 4, sized ? static_cast<uint32_t>(std::min<uint64_t>(whole - 8, UINT32_MAX)) : 0);
  std::memcpy(at + 8, "WAVEfmt ", 8);
  store32le(at + 16, 16);
  store16le(at + 20, 1);  // PCM
  store16le(at + 22, channels);
  store32le(at + 24, kRate);
  // 16-bit PCM at 48000 Hz: the byte rate is 96000 per channel, and a block is 2 bytes per
  // channel.
  store32le(at + 28, kRate * 2 * channels);
  store16le(at + 32, 2 * channels);
  store16le(at + 34, 16);
  std::memcpy(at + 36, "data", 4);
  store32le(at + 40, sized ? static_cast<uint32_t>(std::min<uint64_t>(whole - 44, UINT32_MAX)) : 0);
  // A 440 Hz sine of amplitude 12000, as one run of 16-bit samples even when two channels are
  // declared. n % kRate keeps the sine's argument small.
  for (uint64_t offset = 44, n = 0; offset + 2 <= whole; offset += 2, ++n) {
    const double phase = 2 * kPi * 440.0 * static_cast<double>(n % kRate) / kRate;
    store16le(at + offset,
              static_cast<uint16_t>(static_cast<int16_t>(std::lround(12000 * std::sin(phase)))));
  }
  // The buffer was zeroed, so with an odd size the byte after the last whole sample stays 0.
  wav.resize(size);
  return wav;
}

namespace {

// Writes until everything is out, retrying on EINTR. A write of 0 bytes counts as a failure, so
// the loop cannot spin.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// A new file at path, written by write; never one that was there.
bool writeNewFile(
    const std::string& path,
    const std::function<bool(const std::function<bool(const uint8_t*, size_t)>&)>& write,
    std::string& why) {
  // O_EXCL makes the open fail when anything is at the path, a symlink included, so a file already
  // there is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  const bool written =
      write([fd](const uint8_t* data, size_t size) { return writeAll(fd, data, size); });
  // errno is saved before close can change it.
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // When writing failed, the saved errno is reported; when only close failed, close's errno is.
    why = path + ": " + std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

bool writeNewFile(const std::string& path, const Bytes& bytes, std::string& why) {
  return writeNewFile(
      path,
      [&](const std::function<bool(const uint8_t*, size_t)>& put) {
        return put(bytes.data(), bytes.size());
      },
      why);
}

// "0.mt" for the plan, once the movie holds framesLaid frames.
Bytes recordingMeta(const RecordingPlan& plan, size_t framesLaid) {
  // A maxFrame below 0 means the count of frames actually laid.
  return goodMeta(plan.shot, plan.maxFrame >= 0 ? plan.maxFrame : static_cast<int32_t>(framesLaid));
}

}  // namespace

// Builds the same movie, "0.mt" and WAV files as writeRecording, in memory.
RecordingFiles layRecording(const RecordingPlan& plan, const std::vector<Bytes>& frames) {
  RecordingFiles files;
  files.movie = laySource(frames, plan.layout);
  files.meta = recordingMeta(plan, files.movie.frames.size());
  for (const WavFile& wav : plan.wavs) files.wavs.push_back(makeWav(wav.size, wav.header));
  return files;
}

bool writeRecording(const std::string& folder, const RecordingPlan& plan,
                    const std::vector<Bytes>& frames, std::vector<FrameSpan>& laid,
                    std::string& why) {
  // A folder that already exists is accepted.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    why = folder + ": " + std::strerror(errno);
    return false;
  }
  // Every name is checked before anything is written, so a taken name leaves the folder as it was,
  // apart from mkdir. lstat also counts a dangling symlink as taken.
  std::vector<std::string> names = {"0.mt", plan.movieName};
  for (const WavFile& wav : plan.wavs) names.push_back(wav.name);
  for (const std::string& name : names) {
    struct stat info;
    if (::lstat((folder + "/" + name).c_str(), &info) == 0) {
      why = folder + "/" + name + " already exists";
      return false;
    }
  }
  // The movie is written first because the default frame count in "0.mt" is the number of frames
  // laid. A later failure leaves the files already written in place.
  const bool movieWritten = writeNewFile(
      folder + "/" + plan.movieName,
      [&](const std::function<bool(const uint8_t*, size_t)>& put) {
        return laySource(frames, plan.layout, put, laid);
      },
      why);
  if (!movieWritten) return false;
  if (!writeNewFile(folder + "/0.mt", recordingMeta(plan, laid.size()), why)) return false;
  for (const WavFile& wav : plan.wavs) {
    if (!writeNewFile(folder + "/" + wav.name, makeWav(wav.size, wav.header), why)) return false;
  }
  return true;
}

}  // namespace testing_support
