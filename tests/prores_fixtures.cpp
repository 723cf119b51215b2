// ProRes clips and damaged recordings for the end-to-end tests; see
// prores_fixtures.h.
#include "tests/prores_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

#include "driver/scanner.h"
#include "tests/atom_reader.h"
#include "tests/ffprobe.h"
#include "tests/support.h"

namespace testing_support {

// Each row gives the name, the prores_ks profile, the camera's codec id, the codec tag, the pixel
// format, the camera's rate, ffmpeg's rate and ffprobe's rate. makeSoundClip takes row 2
// ("standard") as its picture flavour, to match the profile 2 in soundClipArguments, so reordering
// rows changes every sound clip.
const std::vector<ProresFlavour> kProresFlavours = {
    {"proxy", 0, 16, "apco", "yuv422p10le", 25.0f, "25", "25/1"},
    {"lt", 1, 17, "apcs", "yuv422p10le", 29.97f, "30000/1001", "30000/1001"},
    {"standard", 2, 18, "apcn", "yuv422p10le", 23.976f, "24000/1001", "24000/1001"},
    {"hq", 3, 19, "apch", "yuv422p10le", 50.0f, "50", "50/1"},
    {"4444", 4, 20, "ap4h", "yuva444p10le", 59.94f, "60000/1001", "60000/1001"},
    {"4444xq", 5, 21, "ap4x", "yuv444p10le", 24.0f, "24", "24/1"},
};

namespace {

// "size=60075|pos=36" lines from ffprobe's compact output.
bool parsePackets(const std::string& text, std::vector<FrameSpan>& frames) {
  // Spans are appended to frames, never replaced. Blank lines, such as a trailing newline, are
  // skipped, but a line lacking either field fails the whole parse, so a change in ffprobe's
  // output shows as a failed encode. A non-numeric value makes std::stoul or std::stoull throw
  // rather than return false.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    FrameSpan span;
    bool haveSize = false;
    bool havePos = false;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      // rfind(prefix, 0) == 0 is a starts-with test: "size=60075" gives 60075 through substr(5).
      if (field.rfind("size=", 0) == 0) {
        span.size = static_cast<uint32_t>(std::stoul(field.substr(5)));
        haveSize = true;
      } else if (field.rfind("pos=", 0) == 0) {
        span.offset = std::stoull(field.substr(4));
        havePos = true;
      }
    }
    if (!haveSize || !havePos) return false;
    frames.push_back(span);
  }
  return true;
}

struct TopAtom {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The top-level atom of a type, by walking sizes from the file's start.
bool findTopAtom(const Bytes& movie, const char* type, TopAtom& found) {
  uint64_t at = 0;
  while (at + 8 <= movie.size()) {
    // An atom starts with a big-endian 32-bit size. A size of 1 means a 64-bit size follows the
    // type at bytes 8 to 15. A size of 0 means the atom runs to the end of the file, as the mdat
    // does once withIndexLost zeroes it.
    uint64_t size = get32be(movie.data() + at);
    if (size == 1 && at + 16 <= movie.size()) size = get64be(movie.data() + at + 8);
    if (size == 0) size = movie.size() - at;
    // A size below 8 ends the walk with false instead of looping or reading past the end. This
    // includes a 1 left with no room for its 64-bit field, and also a size that overruns the file.
    if (size < 8 || at + size > movie.size()) return false;
    if (std::memcmp(movie.data() + at + 4, type, 4) == 0) {
      found = {at, size};
      return true;
    }
    at += size;
  }
  return false;
}

// Where encoded clips are kept: the build tree's cache, shared by every test
// process of the build; a build without one keeps them for this process only.
// PRORESCUE_FIXTURE_CACHE names one cache for several builds (CI's plain and
// sanitized builds encode the same clips with the same ffmpeg).
std::string cacheFolder() {
  if (const char* shared = std::getenv("PRORESCUE_FIXTURE_CACHE")) {
    // An empty variable counts as unset and falls through to the build's default.
    if (*shared != '\0') return shared;
  }
#ifdef PRORESCUE_FIXTURE_CACHE
  return PRORESCUE_FIXTURE_CACHE;
#else
  // The static folder is made on the first call and shared by every later call in this process.
  static const TempDir folder;
  return folder.path;
#endif
}

// Another ffmpeg may encode and decode differently, so it makes other entries.
const std::string& ffmpegVersion() {
  // The version is asked of ffmpeg once per process. Its first line enters every entry's key, so a
  // different ffmpeg never reuses another's clips.
  static const std::string version = [] {
    std::string line;
    runShell("ffmpeg -version 2>/dev/null | head -n 1", &line);
    return line;
  }();
  return version;
}

// FNV-1a: a short, stable name for everything an entry was made from.
std::string keyHash(const std::string& key) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 1099511628211ull;
  }
  char text[17];
  // Sixteen zero-padded hex digits plus the terminating null fill text[17] exactly.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// "offset size hash" per frame, as the entry keeps them.
bool parseFrames(const Bytes& text, ProresClip& clip) {
  std::istringstream lines(std::string(text.begin(), text.end()));
  FrameSpan span;
  std::string hash;
  // Reads whitespace-separated triples until one fails to parse. Sound entries store "-" as the
  // hash, which reads as a plain word.
  while (lines >> span.offset >> span.size >> hash) {
    clip.frames.push_back(span);
    clip.hashes.push_back(hash);
  }
  // eof distinguishes running out of text from stopping at a malformed number. An entry with no
  // frames counts as a failure.
  return lines.eof() && !clip.frames.empty();
}

// Encodes into folder: the movie, then where ffprobe finds each frame and
// what each decodes to.
bool encodeInto(const std::string& folder, const std::string& encodeArgs) {
  const std::string movie = folder + "/clip.mov";
  if (runShell("ffmpeg -v error -y " + encodeArgs + " " + shellQuote(movie)) != 0) {
    return false;
  }
  std::string packets;
  if (runShell("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size "
               "-of compact=p=0 " +
                   shellQuote(movie),
               &packets) != 0) {
    return false;
  }
  std::vector<FrameSpan> spans;
  // frameHashes decodes the movie. Packets and decoded frames must agree in count so that span i
  // and hash i describe the same frame.
  const std::vector<std::string> hashes = frameHashes(movie);
  if (!parsePackets(packets, spans) || spans.empty() || hashes.size() != spans.size()) {
    return false;
  }
  std::string frames;
  for (size_t i = 0; i < spans.size(); ++i) {
    frames += std::to_string(spans[i].offset) + " " + std::to_string(spans[i].size) + " " +
              hashes[i] + "\n";
  }
  // The frames file goes in last; cachedEncode takes its presence as the mark of a finished entry.
  writeText(folder + "/frames", frames);
  return true;
}

// The entry folder for these encode arguments, made when missing. Processes
// of one build (ctest -j) take turns under a lock, so each clip is encoded
// once; an entry is built under a temporary name and renamed into place
// whole, so a process killed midway never leaves half an entry behind.
using EntryMaker = bool (*)(const std::string& folder, const std::string& encodeArgs);

bool cachedEncode(const std::string& encodeArgs, const std::string& label, std::string& entry,
                  EntryMaker make = encodeInto) {
  const std::string root = cacheFolder();
  // The cache root is made on demand, and an existing one is accepted.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The label, e.g. "hq-64x32-3", keeps the folder readable. The hash of the ffmpeg version and
  // the arguments separates entries that share a label.
  const std::string name = label + "-" + keyHash(ffmpegVersion() + "\n" + encodeArgs);
  entry = root + "/" + name;
  // The lock file stays beside the entry. flock with LOCK_EX makes a second process wait until the
  // first is done, after which it finds the frames file and skips encoding.
  const int lock = ::open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return false;
  }
  bool made = fileExists(entry + "/frames");
  if (!made) {
    // The leading dot and mkdtemp's XXXXXX give a unique hidden folder in the same root, so the
    // rename below stays within one filesystem.
    std::string pattern = root + "/." + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) {
      const std::string building = buffer.data();
      // The key file records what the entry was made from, for whoever inspects the cache.
      writeText(building + "/key", ffmpegVersion() + "\n" + encodeArgs + "\n");
      // make is encodeInto for picture clips and encodeSoundInto for sound clips. The folder is
      // renamed into place only if make succeeded; on any failure the half-built folder is
      // removed.
      made = make(building, encodeArgs) && ::rename(building.c_str(), entry.c_str()) == 0;
      if (!made) runShell("rm -rf " + shellQuote(building));
    }
  }
  ::close(lock);
  return made;
}

}  // namespace

bool makeProresClip(const ProresFlavour& flavour, int count, int width, int height,
                    ProresClip& clip) {
  ProresEncoding encoding;
  encoding.width = width;
  encoding.height = height;
  encoding.profile = flavour.profile;
  encoding.rate = flavour.ffmpegRate;
  encoding.pixelFormat = flavour.pixelFormat;
  encoding.count = count;
  std::string entry;
  // For example "hq-1920x1080-3": the flavour name, the size and the frame count.
  const std::string label = std::string(flavour.name) + "-" + std::to_string(width) + "x" +
                            std::to_string(height) + "-" + std::to_string(count);
  if (!cachedEncode(proresEncodeArguments(encoding), label, entry)) {
    ADD_FAILURE() << "ffmpeg or ffprobe could not make " << flavour.name;
    return false;
  }
  // The clip is reset first because parseFrames appends to frames and hashes.
  clip = ProresClip{};
  clip.flavour = flavour;
  clip.width = width;
  clip.height = height;
  clip.movie = readFile(entry + "/clip.mov");
  // A cached entry must hold exactly count frames.
  if (!parseFrames(readFile(entry + "/frames"), clip) ||
      clip.frames.size() != static_cast<size_t>(count)) {
    ADD_FAILURE() << "unexpected frames in " << entry;
    return false;
  }
  for (const FrameSpan& frame : clip.frames) {
    // Each span must lie inside the movie and carry kFrameIdentifier in bytes 4 to 7, after its
    // 4-byte size, so every listed packet really starts a frame.
    if (frame.offset + frame.size > clip.movie.size() ||
        std::memcmp(clip.movie.data() + frame.offset + 4, kFrameIdentifier, 4) != 0) {
      ADD_FAILURE() << "a packet of " << flavour.name << " is not a frame";
      return false;
    }
  }
  return true;
}

std::vector<Bytes> clipFrames(const ProresClip& clip) {
  std::vector<Bytes> frames;
  for (const FrameSpan& span : clip.frames) {
    const auto first = clip.movie.begin() + static_cast<std::ptrdiff_t>(span.offset);
    // Spans were checked against the movie's size in makeProresClip, so each copy stays in range.
    frames.emplace_back(first, first + span.size);
  }
  return frames;
}

ShotValues shotFor(const ProresClip& clip) {
  ShotValues shot;
  shot.width = clip.width;
  shot.height = clip.height;
  shot.reportedRate = clip.flavour.frameRate;
  shot.frameRate = clip.flavour.frameRate;
  shot.codecId = clip.flavour.codecId;
  return shot;
}

Recording withIndexLost(const ProresClip& clip) {
  // Begins as the whole movie, with frames at their original offsets.
  Recording recording{clip.movie, clip.frames};
  TopAtom moov;
  TopAtom mdat;
  // When either atom is missing, the failure is recorded and the movie is returned untouched.
  if (!findTopAtom(clip.movie, "moov", moov) || !findTopAtom(clip.movie, "mdat", mdat)) {
    ADD_FAILURE() << "no moov or mdat in " << clip.flavour.name;
    return recording;
  }
  recording.bytes.erase(
      recording.bytes.begin() + static_cast<std::ptrdiff_t>(moov.offset),
      recording.bytes.begin() + static_cast<std::ptrdiff_t>(moov.offset + moov.size));
  for (FrameSpan& frame : recording.frames) {
    // Only frames after the moov move back. For example, with a moov of 1000 bytes at 36, a frame
    // at 2000 becomes 1000; a movie whose moov comes last keeps its offsets.
    if (frame.offset > moov.offset) frame.offset -= moov.size;
  }
  const uint64_t mdatAt = mdat.offset > moov.offset ? mdat.offset - moov.size : mdat.offset;
  // A zero size makes the mdat run to the end of the file, as findTopAtom reads it.
  store32be(recording.bytes.data() + mdatAt, 0);
  return recording;
}

Recording cutInsideFrame(const Recording& recording, size_t index, uint64_t into) {
  Recording cut = recording;
  // at() throws on an index past the list.
  const FrameSpan& frame = recording.frames.at(index);
  EXPECT_LT(into, frame.size);
  // For example, a frame at 5000 with into 100 leaves 5100 bytes. The frame list is kept whole,
  // including the cut frame and those past the end.
  cut.bytes.resize(frame.offset + into);
  return cut;
}

Recording withGarbageBetween(const ProresClip& clip) {
  SourceLayout layout;
  layout.cameraHead = false;
  layout.junk = Junk::NearMisses;
  // Only the frames' bytes are passed on, so the movie's atoms are dropped; near-miss junk goes
  // between them.
  layout.frameCount = clip.frames.size();
  return laySource(clipFrames(clip), layout);
}

Recording withTail(const Recording& recording, uint64_t bytes, uint8_t fill) {
  Recording longer = recording;
  // Frame spans are unchanged; only the bytes grow.
  longer.bytes.insert(longer.bytes.end(), bytes, fill);
  return longer;
}

Recording withStretchReplaced(const Recording& recording, size_t index, const Bytes& junk) {
  Recording damaged = recording;
  const FrameSpan& before = recording.frames.at(index);
  const uint64_t start = before.offset + before.size;
  // Needs a frame after index; at() throws when there is none.
  const uint64_t end = recording.frames.at(index + 1).offset;
  damaged.bytes.erase(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                      damaged.bytes.begin() + static_cast<std::ptrdiff_t>(end));
  damaged.bytes.insert(damaged.bytes.begin() + static_cast<std::ptrdiff_t>(start), junk.begin(),
                       junk.end());
  for (size_t i = index + 1; i < damaged.frames.size(); ++i) {
    // Later frames move by the junk's length minus the gap's. A 100-byte gap replaced by 40 bytes
    // moves each of them back by 60.
    damaged.frames[i].offset = damaged.frames[i].offset - (end - start) + junk.size();
  }
  return damaged;
}

Recording withFrameLost(const Recording& recording, size_t index) {
  Recording damaged = recording;
  const FrameSpan frame = recording.frames.at(index);
  // Zeroing the first 8 bytes wipes the size and the identifier that makeProresClip checks. The
  // bytes stay in place, so later offsets do not move.
  std::memset(damaged.bytes.data() + frame.offset, 0, 8);
  damaged.frames.erase(damaged.frames.begin() + static_cast<std::ptrdiff_t>(index));
  return damaged;
}

namespace {

SoundFlavour soundFlavour(const char* name, const char* encoder, int channels, const char* rate,
                          float frameRate, uint32_t bits, bool bigEndian, const char* tag) {
  // Every flavour starts at 48 kHz with the sound after its frame; the extra flavours below change
  // those fields afterwards.
  return {name, encoder, channels, rate, frameRate, 48000, false, bits, bigEndian, tag};
}

std::vector<SoundFlavour> everySoundFlavour() {
  struct Encoding {
    const char* name;
    uint32_t bits;
    bool bigEndian;
    const char* tag;
  };
  const Encoding kEncodings[] = {{"pcm_s16le", 16, false, "sowt"},
                                 {"pcm_s16be", 16, true, "twos"},
                                 {"pcm_s24le", 24, false, "in24"},
                                 {"pcm_s24be", 24, true, "in24"}};
  const struct {
    const char* name;
    const char* ffmpeg;
    float camera;
  } kRates[] = {
      {"25", "25", 25.0f}, {"2997", "30000/1001", 29.97f}, {"23976", "24000/1001", 23.976f}};
  // The names stay where they are for the program's life: a deque never
  // moves what it holds.
  static std::deque<std::string> names;
  std::vector<SoundFlavour> flavours;
  for (const Encoding& encoding : kEncodings) {
    for (int channels : {2, 4}) {
      for (const auto& rate : kRates) {
        // encoding.name + 4 skips "pcm_", giving names like "s24le-4ch-2997". Four encodings, two
        // channel counts and three rates make 24 flavours here.
        names.push_back(std::string(encoding.name + 4) + "-" + std::to_string(channels) + "ch-" +
                        rate.name);
        flavours.push_back(soundFlavour(names.back().c_str(), encoding.name, channels, rate.ffmpeg,
                                        rate.camera, encoding.bits, encoding.bigEndian,
                                        encoding.tag));
      }
    }
  }
  // Sound packets that begin with a frame go first: a frame's sound lies
  // before it. (At 29.97 only the first sample would.)
  SoundFlavour first =
      soundFlavour("s24be-2ch-25-sound-first", "pcm_s24be", 2, "25", 25.0f, 24, true, "in24");
  first.soundFirst = true;
  flavours.push_back(first);
  SoundFlavour high =
      soundFlavour("s24le-2ch-25-96k", "pcm_s24le", 2, "25", 25.0f, 24, false, "lpcm");
  // Only the rate changes; the tag "lpcm" is already set above.
  high.sampleRate = 96000;
  flavours.push_back(high);
  return flavours;
}

struct Rational {
  uint64_t num = 0;
  uint64_t den = 1;
};

Rational rationalOf(const std::string& rate) {
  const size_t slash = rate.find('/');
  // "25" gives 25/1 and "30000/1001" gives 30000/1001; a non-numeric part makes stoull throw.
  if (slash == std::string::npos) return {std::stoull(rate), 1};
  return {std::stoull(rate.substr(0, slash)), std::stoull(rate.substr(slash + 1))};
}

// One expression a channel, each its own tone, so that channels put in the
// wrong order show.
std::string soundSourceArguments(const SoundFlavour& flavour, int toneHz) {
  std::string expressions;
  for (int channel = 0; channel < flavour.channels; ++channel) {
    if (channel > 0) expressions += "|";
    // Channel c sounds at toneHz + 110·c: with toneHz 440 and four channels, 440, 550, 660 and 770
    // Hz.
    expressions += "0.8*sin(2*PI*" + std::to_string(toneHz + 110 * channel) + "*t)";
  }
  // A four-channel flavour takes the 4.0 layout; every other one takes stereo.
  return "-f lavfi -i \"aevalsrc=exprs=" + expressions +
         ":s=" + std::to_string(flavour.sampleRate) +
         ":c=" + (flavour.channels == 4 ? "4.0" : "stereo") + "\"";
}

std::string soundClipArguments(const SoundFlavour& flavour, int frames, int toneHz) {
  const Rational rate = rationalOf(flavour.ffmpegRate);
  // As much sound as picture, both cut in the filters (an output cut by
  // -frames:v drops the sound still queued); packets of one frame's samples
  // where a frame holds a whole number of them, else of one sample.
  const uint64_t perFrame = flavour.sampleRate * rate.den;
  // Rounded to the nearest sample: for 5 frames at 29.97, (240240000 + 15000) / 30000 = 8008.
  const uint64_t total = (frames * perFrame + rate.num / 2) / rate.num;
  const uint64_t packet = perFrame % rate.num == 0 ? perFrame / rate.num : 1;
  std::ostringstream arguments;
  arguments << "-f lavfi -i testsrc2=size=64x32:rate=" << flavour.ffmpegRate << " "
            << soundSourceArguments(flavour, toneHz)
            << " -filter_complex \"[0:v]trim=end_frame=" << frames
            << "[v];[1:a]atrim=end_sample=" << total << ",asetnsamples=n=" << packet << "[a]\" "
            << (flavour.soundFirst ? "-map \"[a]\" -map \"[v]\"" : "-map \"[v]\" -map \"[a]\"")
            << " -c:v prores_ks -profile:v 2 -vendor fmpg -pix_fmt yuv422p10le -c:a "
            << flavour.encoder;
  return arguments.str();
}

bool encodeSoundInto(const std::string& folder, const std::string& encodeArgs) {
  const std::string movie = folder + "/clip.mov";
  if (runShell("ffmpeg -v error -y " + encodeArgs + " " + shellQuote(movie)) != 0) return false;
  std::string packets;
  if (runShell("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size "
               "-of compact=p=0 " +
                   shellQuote(movie),
               &packets) != 0) {
    return false;
  }
  std::vector<FrameSpan> spans;
  // No per-frame hashes here: each line gets "-" in the hash's place so parseFrames still reads
  // triples.
  if (!parsePackets(packets, spans) || spans.empty()) return false;
  const std::string md5 = decodedSoundMd5(movie);
  // An empty md5 means ffmpeg could not decode the sound.
  if (md5.empty()) return false;
  std::string frames;
  for (const FrameSpan& span : spans) {
    frames += std::to_string(span.offset) + " " + std::to_string(span.size) + " -\n";
  }
  writeText(folder + "/sound.md5", md5);
  writeText(folder + "/frames", frames);
  return true;
}

}  // namespace

// Initialised before kSoundFlavourSample below, since both sit in this file in that order, which
// soundFlavourNamed relies on.
const std::vector<SoundFlavour> kSoundFlavours = everySoundFlavour();

const SoundFlavour& soundFlavourNamed(const std::string& name) {
  for (const SoundFlavour& flavour : kSoundFlavours) {
    if (name == flavour.name) return flavour;
  }
  ADD_FAILURE() << "no sound flavour " << name;
  // An unknown name records a failure but still returns a valid reference, the first flavour.
  return kSoundFlavours.front();
}

const std::vector<SoundFlavour> kSoundFlavourSample = {
    soundFlavourNamed("s16le-2ch-25"),
    soundFlavourNamed("s24le-2ch-2997"),
    soundFlavourNamed("s24le-4ch-23976"),
    soundFlavourNamed("s16be-4ch-2997"),
    soundFlavourNamed("s24be-2ch-25-sound-first"),
    soundFlavourNamed("s24le-2ch-25-96k")};

std::string decodedSoundMd5(const std::string& path) {
  std::string out;
  // Both byte orders and widths decode to the same 32-bit little-endian PCM, and ffmpeg's md5
  // muxer prints "MD5=" and 32 hex digits. Any other output gives an empty string.
  if (runShell("ffmpeg -v error -i " + shellQuote(path) +
                   " -map 0:a:0 -c:a pcm_s32le -f md5 - 2>/dev/null",
               &out) != 0 ||
      out.rfind("MD5=", 0) != 0) {
    return "";
  }
  // Takes just the 32 digits, dropping the trailing newline.
  return out.substr(4, 32);
}

bool makeSoundClip(const SoundFlavour& flavour, int frames, int toneHz, SoundClip& clip) {
  const std::string arguments = soundClipArguments(flavour, frames, toneHz);
  // For example "sound-s16le-2ch-25-10-440".
  const std::string label = std::string("sound-") + flavour.name + "-" + std::to_string(frames) +
                            "-" + std::to_string(toneHz);
  std::string entry;
  if (!cachedEncode(arguments, label, entry, encodeSoundInto)) {
    ADD_FAILURE() << "ffmpeg or ffprobe could not make " << label << " (" << arguments << ")";
    return false;
  }
  clip = SoundClip{};
  clip.flavour = flavour;
  // Matches the 64x32 testsrc2 in soundClipArguments.
  clip.picture.width = 64;
  clip.picture.height = 32;
  // The "standard" row matches profile 2 in the arguments; its rates are replaced by the sound
  // flavour's.
  clip.picture.flavour = kProresFlavours[2];
  clip.picture.flavour.frameRate = flavour.frameRate;
  clip.picture.flavour.ffmpegRate = flavour.ffmpegRate;
  clip.picture.movie = readFile(entry + "/clip.mov");
  const Bytes md5 = readFile(entry + "/sound.md5");
  clip.decodedMd5.assign(md5.begin(), md5.end());
  if (!parseFrames(readFile(entry + "/frames"), clip.picture) ||
      clip.picture.frames.size() != static_cast<size_t>(frames)) {
    ADD_FAILURE() << "unexpected frames in " << entry;
    return false;
  }
  // Every hash read from a sound entry is "-", so they are dropped.
  clip.picture.hashes.clear();
  MovieFile movie;
  TrackSamples sound;
  std::vector<Bytes> samples;
  if (!readMovieFile(entry + "/clip.mov", movie) || !readTrackSamples(movie, sound, "soun") ||
      !readSampleBytes(movie, sound, samples)) {
    ADD_FAILURE() << "no sound track in " << entry;
    return false;
  }
  // The sound's samples, joined in the track's own sample order.
  for (const Bytes& sample : samples) appendBytes(clip.samples, sample);
  // Samples that follow each other are one chunk.
  for (const SampleLocation& sample : sound.samples) {
    if (!clip.chunks.empty() &&
        clip.chunks.back().offset + clip.chunks.back().size == sample.offset) {
      clip.chunks.back().size += sample.size;
    } else {
      clip.chunks.push_back({sample.offset, sample.size});
    }
  }
  return true;
}

Bytes littleEndianSamples(const SoundClip& clip) {
  Bytes samples = clip.samples;
  // Little-endian samples are returned as they are stored.
  if (!clip.flavour.bigEndian) return samples;
  const size_t width = clip.flavour.bits / 8;
  for (size_t at = 0; at + width <= samples.size(); at += width) {
    // Each sample's bytes are reversed in place: a 24-bit 01 02 03 becomes 03 02 01. A trailing
    // partial sample is left as it is.
    std::reverse(samples.begin() + static_cast<std::ptrdiff_t>(at),
                 samples.begin() + static_cast<std::ptrdiff_t>(at + width));
  }
  return samples;
}

std::string expectedScanLines(const Recording& recording, size_t& framesTaken) {
  std::string lines;
  framesTaken = 0;
  const uint64_t length = recording.bytes.size();
  uint64_t position = 0;
  for (const FrameSpan& frame : recording.frames) {
    // Windows without a header advance by a step until one holds this one.
    const uint64_t window = position + (frame.offset - position) / kScanStep * kScanStep;
    // The scan stops once that window would run past the file's end.
    if (window + kScanWindowSize > length) break;
    lines += std::to_string(frame.size) + " @ " + std::to_string(frame.offset) + "\n";
    // A frame whose header can be read is printed even when cut off, but it is not counted and it
    // ends the list.
    if (frame.offset + frame.size > length) break;
    ++framesTaken;
    position = frame.offset + frame.size;
  }
  // The closing line is always printed, even when no frame was met.
  return lines + "reach end of file!\n";
}

}  // namespace testing_support
