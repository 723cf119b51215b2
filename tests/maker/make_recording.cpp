// The recording maker as a command, for the scripts: the sample command and
// the benchmark write their recordings with it. Built beside the tool,
// never installed.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/maker/recording_maker.h"

using namespace testing_support;

namespace {

// Printed to stderr after the problem line whenever the command line cannot be read.
const char kUsage[] =
    "usage: make_recording [options] FOLDER\n"
    "Writes a damaged recording into FOLDER (made when missing): \"0.mt\", a movie\n"
    "whose index was never written, holding real ProRes frames that ffmpeg encodes,\n"
    "and WAV files whose header was never finished. Prints where each frame lies\n"
    "in the movie, a line \"size offset\" for each. A file already in FOLDER under\n"
    "one of these names is never replaced: then nothing is written.\n"
    "  --size WxH           frame size (default 1280x720)\n"
    "  --profile N          ProRes profile, 0 (Proxy) to 5 (4444 XQ) (default 2, 422)\n"
    "  --rate R             frames per second, for \"0.mt\" and ffmpeg (default 25)\n"
    "  --distinct N         distinct frames to encode (default 8)\n"
    "  --noise N            ffmpeg's noise filter, for frames as large as a sensor's\n"
    "  --frames N           frames laid, the distinct ones in turn (default: each once)\n"
    "  --bytes N            or: frames laid until the movie reaches N bytes\n"
    "  --no-frames          no frame at all: junk up to --bytes\n"
    "  --layout L           packed (default), chunks (2 to 62 KB of junk after every\n"
    "                       other frame) or near-misses (gaps of 0 to 131041 bytes\n"
    "                       before each frame, holding headers wrong by one byte)\n"
    "  --gap-after I        one more stretch of junk after frame I (from 0) ...\n"
    "  --gap N              ... of N bytes\n"
    "  --tail N             junk after the last frame (default 70000)\n"
    "  --sound BYTES[:first]\n"
    "                       sound as a camera interleaves it: after each frame (or\n"
    "                       before it), that frame's time of sample frames of BYTES\n"
    "                       each (6: 24-bit stereo), in the cadence ffmpeg lays\n"
    "                       (1602, 1602, 1601, 1602, 1601 at 29.97)\n"
    "  --sound-rate N       the sound's sample rate (default 48000)\n"
    "  --movie NAME         the movie's name (default A001C001.MOV)\n"
    "  --wav NAME:BYTES[:whole|unsized|stereo]\n"
    "                       a WAV file of that size in all (again for more); unsized\n"
    "                       (the default) leaves both size fields 0, stereo also\n"
    "                       declares two channels for the mono samples\n"
    "  --codec ID           the codec id in \"0.mt\" (default 16 + the profile)\n"
    "  --flags N            the shot's flags byte (default 0)\n"
    "  --max-frame N        the frame count in \"0.mt\" (default: the frames laid)\n";

// Only digits are taken, so "", "-1", " 5" and "0x10" all fail; strtoull alone would read "-1" as
// a huge value. errno catches a run of digits beyond the range of an unsigned long long (ERANGE).
bool parseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The text is split at its first 'x'. For "1920x1080" that gives 1920 and 1080; "0x32" parses but
// fails on w == 0; "64x32x1" fails because "32x1" is not all digits. Each side must be 1 to 65535.
bool parseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find('x');
  uint64_t w = 0;
  uint64_t h = 0;
  if (x == std::string::npos || !parseNumber(text.substr(0, x), w) ||
      !parseNumber(text.substr(x + 1), h) || w == 0 || h == 0 || w > 65535 || h > 65535) {
    return false;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// strtof must use up the whole text, so "25fps" fails. The range check fails for NaN, because
// every comparison with NaN is false, and for "inf", because it is not below 1e6.
bool parseRate(const std::string& text, float& rate) {
  char* end = nullptr;
  rate = std::strtof(text.c_str(), &end);
  return !text.empty() && *end == '\0' && rate > 0 && rate < 1e6f;
}

// The picture's rate as the fraction a camera means by it: the rates of
// NTSC as /1001, any other in thousandths.
void exactRate(float rate, SoundLaying& sound) {
  const struct {
    float rate;
    uint64_t num;
  } kNtsc[] = {{23.976f, 24000}, {29.97f, 30000}, {59.94f, 60000}};
  // The comparison is exact between floats. It matches when the text parses to the same float as a
  // listed literal: "29.97" and "29.970" do, "29.96" does not.
  for (const auto& ntsc : kNtsc) {
    if (rate != ntsc.rate) continue;
    sound.rateNum = ntsc.num;
    sound.rateDen = 1001;
    return;
  }
  // Any other rate is rounded to thousandths: 25 gives 25000/1000, and 23.98 gives 23980/1000.
  sound.rateNum = static_cast<uint64_t>(std::llround(static_cast<double>(rate) * 1000));
  sound.rateDen = 1000;
}

// NAME:BYTES[:HEADER]
bool parseWav(const std::string& text, WavFile& wav) {
  // The name runs up to the first colon and must not be empty; "a.wav" with no colon fails here.
  const size_t first = text.find(':');
  if (first == std::string::npos || first == 0) return false;
  const size_t second = text.find(':', first + 1);
  wav.name = text.substr(0, first);
  // With no second colon the header defaults to "unsized".
  const std::string header = second == std::string::npos ? "unsized" : text.substr(second + 1);
  // When second is npos, second - first - 1 wraps to a huge count, and substr then takes
  // everything to the end. For "a.wav:100" that gives "100".
  if (!parseNumber(text.substr(first + 1, second - first - 1), wav.size)) return false;
  // Header names must match exactly; "Whole" or "" is refused.
  const std::pair<const char*, WavHeader> kHeaders[] = {
      {"whole", WavHeader::Whole}, {"unsized", WavHeader::Unsized}, {"stereo", WavHeader::Stereo}};
  for (const auto& known : kHeaders) {
    if (header == known.first) {
      wav.header = known.second;
      return true;
    }
  }
  return false;
}

bool parseLayout(const std::string& text, Junk& junk) {
  const std::pair<const char*, Junk> kLayouts[] = {
      {"packed", Junk::None}, {"chunks", Junk::Chunks}, {"near-misses", Junk::NearMisses}};
  for (const auto& known : kLayouts) {
    if (text == known.first) {
      junk = known.second;
      return true;
    }
  }
  return false;
}

// The pixel format each profile is encoded from: the 4444 ones carry
// 4:4:4, the first of them with alpha.
const char* pixelFormatFor(int profile) {
  // Profiles 0 to 3 are encoded from yuv422p10le, 4 from yuva444p10le and 5 from yuv444p10le.
  return profile == 4 ? "yuva444p10le" : profile == 5 ? "yuv444p10le" : "yuv422p10le";
}

// Filled by parseOptions. codecGiven records whether --codec was seen, so that the default 16 +
// profile applies only when it was not. folder is the one argument that is not an option.
struct Options {
  RecordingPlan plan;
  ProresEncoding encoding;
  bool noFrames = false;
  bool codecGiven = false;
  std::string folder;
};

// One option and its value; "" when taken, else what is wrong with it.
std::string takeOption(const std::string& option, const std::string& value, Options& options) {
  RecordingPlan& plan = options.plan;
  ProresEncoding& encoding = options.encoding;
  uint64_t number = 0;
  // The value is parsed as a plain number once, for every option. Only the options that take plain
  // numbers look at isNumber; the rest parse the text their own way.
  const bool isNumber = parseNumber(value, number);
  if (option == "--size") {
    if (!parseSize(value, encoding.width, encoding.height)) return "bad --size " + value;
  } else if (option == "--profile") {
    if (!isNumber || number > 5) return "--profile is 0 to 5";
    encoding.profile = static_cast<int>(number);
  } else if (option == "--rate") {
    // The same float goes into both of the shot's rates, the text goes unchanged to ffmpeg, and
    // its exact fraction goes to the sound laying.
    if (!parseRate(value, plan.shot.frameRate)) return "bad --rate " + value;
    plan.shot.reportedRate = plan.shot.frameRate;
    encoding.rate = value;
    exactRate(plan.shot.frameRate, plan.layout.sound);
  } else if (option == "--sound") {
    const size_t colon = value.find(':');
    uint64_t bytes = 0;
    // The value is BYTES or BYTES:first. substr(0, npos) takes the whole text when there is no
    // colon, and BYTES must be 1 to 512.
    if (!parseNumber(value.substr(0, colon), bytes) || bytes == 0 || bytes > 512 ||
        (colon != std::string::npos && value.substr(colon) != ":first")) {
      return "bad --sound " + value;
    }
    plan.layout.sound.frameBytes = static_cast<uint32_t>(bytes);
    // The sound goes before each frame exactly when the ":first" suffix was given.
    plan.layout.sound.first = colon != std::string::npos;
  } else if (option == "--sound-rate") {
    if (!isNumber || number == 0 || number > 1000000) return "bad --sound-rate " + value;
    plan.layout.sound.sampleRate = static_cast<uint32_t>(number);
  } else if (option == "--distinct") {
    if (!isNumber || number == 0 || number > 10000) return "--distinct is 1 to 10000";
    encoding.count = static_cast<int>(number);
  } else if (option == "--noise") {
    if (!isNumber || number > 100) return "--noise is 0 to 100";
    encoding.noise = static_cast<int>(number);
  } else if (option == "--layout") {
    if (!parseLayout(value, plan.layout.junk)) return "bad --layout " + value;
  } else if (option == "--movie") {
    // A name holding '/' is refused, so the movie can only be written inside the folder.
    if (value.empty() || value.find('/') != std::string::npos) return "bad --movie " + value;
    plan.movieName = value;
  } else if (option == "--wav") {
    WavFile wav;
    if (!parseWav(value, wav) || wav.name.find('/') != std::string::npos) {
      return "bad --wav " + value;
    }
    plan.wavs.push_back(wav);
  } else if (option == "--codec") {
    if (!isNumber || number > 255) return "--codec is 0 to 255";
    // Ids from 128 to 255 wrap to negative int8_t values. shotPayload casts the id back to
    // uint8_t, so the byte written is still the number given.
    plan.shot.codecId = static_cast<int8_t>(number);
    options.codecGiven = true;
  } else if (option == "--flags") {
    if (!isNumber || number > 255) return "--flags is 0 to 255";
    plan.shot.flags = static_cast<uint8_t>(number);
  } else if (option == "--max-frame") {
    if (!isNumber || number > INT32_MAX) return "bad --max-frame " + value;
    plan.maxFrame = static_cast<int32_t>(number);
  } else {
    // The plain counts share one check. --gap-after and --gap together set the one extra stretch
    // that junkAfter adds.
    const std::pair<const char*, uint64_t*> kCounts[] = {{"--frames", &plan.layout.frameCount},
                                                         {"--bytes", &plan.layout.bytes},
                                                         {"--gap-after", &plan.layout.gapAfter},
                                                         {"--gap", &plan.layout.gapSize},
                                                         {"--tail", &plan.layout.tail}};
    for (const auto& count : kCounts) {
      if (option != count.first) continue;
      if (!isNumber) return option + " takes a number";
      *count.second = number;
      return "";
    }
    // parseOptions has already consumed the next argument as this option's value before this
    // message is returned.
    return "unknown option " + option;
  }
  return "";
}

// "" when the command line is taken, else what is wrong with it.
std::string parseOptions(int argc, char** argv, Options& options) {
  // Arguments are taken left to right. A repeated option overwrites the earlier value, except
  // --wav, which adds another file each time.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-frames") {
      options.noFrames = true;
    } else if (option.rfind("--", 0) != 0) {
      if (!options.folder.empty()) return "one folder only";
      options.folder = option;
    } else if (i + 1 >= argc) {
      return option + " needs a value";
    } else {
      // ++i consumes the value, so a value such as "a.wav:100" is not taken for the folder.
      const std::string problem = takeOption(option, argv[++i], options);
      if (!problem.empty()) return problem;
    }
  }
  if (options.folder.empty()) return "no folder named";
  RecordingPlan& plan = options.plan;
  // Defaults are filled in after every option is read, so option order does not matter. With
  // neither --frames nor --bytes, each distinct frame is laid once: --distinct 3 lays 3 frames.
  // --no-frames leaves the count at 0.
  if (!options.noFrames && plan.layout.frameCount == 0 && plan.layout.bytes == 0) {
    plan.layout.frameCount = static_cast<uint64_t>(options.encoding.count);
  }
  plan.shot.width = options.encoding.width;
  plan.shot.height = options.encoding.height;
  // The codec id follows the profile when it is not given: profile 4 gives 20 and profile 0 gives
  // 16.
  if (!options.codecGiven) plan.shot.codecId = static_cast<int8_t>(16 + options.encoding.profile);
  options.encoding.pixelFormat = pixelFormatFor(options.encoding.profile);
  return "";
}

}  // namespace

// Exit code 2 means the command line could not be read, 1 means encoding, writing or printing
// failed, and 0 means the folder was written and its frames listed.
int main(int argc, char** argv) {
  Options options;
  const std::string problem = parseOptions(argc, argv, options);
  if (!problem.empty()) {
    std::fprintf(stderr, "make_recording: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  std::vector<Bytes> frames;
  std::vector<FrameSpan> laid;
  std::string why;
  // With --no-frames ffmpeg is never run, so frames stays empty and writeRecording lays junk only.
  if ((!options.noFrames && !encodeFrames(options.encoding, frames, why)) ||
      !writeRecording(options.folder, options.plan, frames, laid, why)) {
    std::fprintf(stderr, "make_recording: %s\n", why.c_str());
    return 1;
  }
  for (const FrameSpan& frame : laid) {
    // One "size offset" line for each laid frame, in the order they were laid.
    std::printf("%u %llu\n", frame.size, static_cast<unsigned long long>(frame.offset));
  }
  // The flush is checked, so a list that could not be written gives exit code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
