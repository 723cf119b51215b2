// The damaged recording built from real frames; see recording_folder.h.
#include "tests/recording_folder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "audio/wav.h"
#include "tests/atom_reader.h"
#include "tests/prores_fixtures.h"
#include "tests/support.h"

namespace testing_support {

namespace {

// A missing file fails before any read, so an absent input or output counts as different.
bool sameBytes(const std::string& path, const Bytes& expected) {
  return fileExists(path) && readFile(path) == expected;
}

}  // namespace

const std::vector<Bytes>& realProresFrames() {
  // Built once, on first call, into a function-local static, so every later caller in the run
  // shares the same vector; when makeProresClip fails it stays empty for the whole run.
  static const std::vector<Bytes> frames = [] {
    ProresClip clip;
    return makeProresClip(kProresFlavours[2], 6, 64, 32, clip) ? clipFrames(clip)
                                                               : std::vector<Bytes>{};
  }();
  return frames;
}

RecordingFolder makeRecording(size_t frameCount, size_t gapAfter, size_t gapSize,
                              const std::vector<Bytes>* frames) {
  RecordingFolder recording;
  RecordingPlan plan;
  plan.shot.width = 64;
  plan.shot.height = 32;
  plan.shot.codecId = 18;
  // successOutput hard-codes "max frame number = 100" and "64x32", so these values and that string
  // must change together.
  plan.maxFrame = 100;
  plan.movieName = recording.movieName;
  plan.layout.frameCount = frameCount;
  // The SIZE_MAX default, meaning no gap, becomes UINT64_MAX in the layout's 64-bit field.
  plan.layout.gapAfter = gapAfter == SIZE_MAX ? UINT64_MAX : gapAfter;
  plan.layout.gapSize = gapSize;
  plan.wavs = {{recording.firstWavName, 4000, WavHeader::Stereo},
               {recording.secondWavName, 2501, WavHeader::Stereo}};
  // The caller's frames when given, otherwise the shared cached ones.
  const std::vector<Bytes>& real = frames != nullptr ? *frames : realProresFrames();
  const RecordingFiles files = layRecording(plan, real);
  recording.meta = files.meta;
  recording.firstWav = files.wavs[0];
  recording.secondWav = files.wavs[1];
  // Without frames the meta and both WAVs are still set, but source, frames and starts stay empty.
  if (real.empty()) return recording;
  const Recording& laid = files.movie;
  recording.source = laid.bytes;
  // Each frame is copied out of the laid movie at its offset, so frames[i] and starts[i] stay
  // paired by index; successOutput and framesOutsideSkips rely on that pairing.
  for (const FrameSpan& frame : laid.frames) {
    recording.starts.push_back(frame.offset);
    const auto first = laid.bytes.begin() + static_cast<std::ptrdiff_t>(frame.offset);
    recording.frames.emplace_back(first, first + frame.size);
  }
  return recording;
}

// Writes exactly the names inputNames lists, which inputsUnchanged and checkRecovered later
// compare against.
void RecordingFolder::writeTo(const std::string& folder) const {
  writeFile(folder + "/0.mt", meta);
  writeFile(folder + "/" + movieName, source);
  writeFile(folder + "/" + firstWavName, firstWav);
  writeFile(folder + "/" + secondWavName, secondWav);
}

std::vector<std::string> RecordingFolder::inputNames() const {
  std::vector<std::string> names = {"0.mt", movieName, firstWavName, secondWavName};
  // Sorted so that checkRecovered can compare it, with the outputs added and sorted again, against
  // the folder listing.
  std::sort(names.begin(), names.end());
  return names;
}

bool RecordingFolder::inputsUnchanged(const std::string& folder, std::string& why) const {
  const std::pair<std::string, const Bytes*> inputs[] = {{"0.mt", &meta},
                                                         {movieName, &source},
                                                         {firstWavName, &firstWav},
                                                         {secondWavName, &secondWav}};
  // Checks in the fixed order 0.mt, movie, first WAV, second WAV, and names only the first file
  // that differs.
  for (const auto& input : inputs) {
    if (!sameBytes(folder + "/" + input.first, *input.second)) {
      why = input.first + " changed";
      return false;
    }
  }
  return true;
}

std::string RecordingFolder::successOutput() const {
  std::string out = "max frame number = 100\n64x32@25.000000\n";
  char line[64];
  for (size_t i = 0; i < frames.size(); ++i) {
    // One line per frame as "size @ offset", e.g. a 5000-byte frame at offset 1024 gives "5000 @
    // 1024"; 64 chars fit two 20-digit numbers.
    std::snprintf(line, sizeof line, "%zu @ %" PRIu64 "\n", frames[i].size(), starts[i]);
    out += line;
  }
  return out + "reach end of file!\n";
}

std::string RecordingFolder::checkRecovered(const std::string& folder) const {
  std::string why;
  if (!inputsUnchanged(folder, why)) return why;
  // The expected set is the inputs plus an "r_" copy of the movie and of each WAV, with no copy of
  // 0.mt; any extra or missing name fails.
  std::vector<std::string> expected = inputNames();
  for (const std::string* name : {&movieName, &firstWavName, &secondWavName}) {
    expected.push_back("r_" + *name);
  }
  std::sort(expected.begin(), expected.end());
  if (listNames(folder) != expected) return "the folder holds other files than its outputs";
  std::vector<Bytes> samples;
  if (!readMovieSamples(folder + "/r_" + movieName, samples, why)) return why;
  // Demands every frame in order, unlike isInOrderSubsequence, which tolerates lost frames.
  if (samples != frames) return "the movie is not one run's complete movie";
  if (!sameBytes(folder + "/r_" + firstWavName, repairedWav(firstWav)) ||
      !sameBytes(folder + "/r_" + secondWavName, repairedWav(secondWav))) {
    return "an audio copy is not one run's complete copy";
  }
  return "";
}

std::vector<std::string> RecordingFolder::namesBesidesInputs(const std::string& folder) const {
  const std::vector<std::string> inputs = inputNames();
  std::vector<std::string> others;
  for (const std::string& name : listNames(folder)) {
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) others.push_back(name);
  }
  return others;
}

std::vector<Bytes> RecordingFolder::framesOutsideSkips(const std::string& out) const {
  std::vector<std::pair<uint64_t, uint64_t>> skips;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long at = 0;
    unsigned long long count = 0;
    // %*s swallows one word, so the text between "read" and "at" must be a single token; lines
    // that don't match both numbers are ignored.
    if (std::sscanf(line.c_str(), "unable to read %*s at %llu, %llu bytes skipped", &at, &count) ==
        2) {
      skips.emplace_back(at, at + count);
    }
  }
  std::vector<Bytes> kept;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool skipped = std::any_of(skips.begin(), skips.end(), [&](const auto& skip) {
      // Skips are half-open: "at 1000, 500 bytes skipped" covers [1000, 1500), dropping a frame
      // starting at 1499 but keeping one at 1500.
      return starts[i] >= skip.first && starts[i] < skip.second;
    });
    if (!skipped) kept.push_back(frames[i]);
  }
  return kept;
}

// Greedy: each item of part takes the earliest unused equal item of whole, and the ++at stops one
// item of whole matching twice. Part {B, D} in whole {A, B, C, D} is true; {D, B} is false; an
// empty part is true.
bool isInOrderSubsequence(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
  size_t at = 0;
  for (const Bytes& sample : part) {
    while (at < whole.size() && whole[at] != sample) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

Bytes repairedWav(const Bytes& input) {
  // Works on a copy so the input stays as written; the header is filled using the copy's whole
  // length as a 32-bit size.
  Bytes copy = input;
  fillCanonicalWavHeader(copy.data(), static_cast<uint32_t>(copy.size()));
  return copy;
}

// Stops at the first failing stage, whose message goes into why.
bool readMovieSamples(const std::string& path, std::vector<Bytes>& samples, std::string& why) {
  MovieFile movie;
  if (!readMovieFile(path, movie)) {
    why = "atoms do not tile the file: " + movie.error;
    return false;
  }
  TrackSamples track;
  if (!readTrackSamples(movie, track)) {
    why = "no video track";
    return false;
  }
  if (!readSampleBytes(movie, track, samples)) {
    why = "a sample lies outside the file";
    return false;
  }
  return true;
}

}  // namespace testing_support
