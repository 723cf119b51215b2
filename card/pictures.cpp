// Every picture is one ffmpeg run with a time limit: a file it cannot read
// costs that picture, never the report. Names are given to it through its
// file: protocol, so that a folder called "http:" is a folder, not a URL.
#include "card/pictures.h"

#include <cstdio>

#include "card/text.h"
#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"

namespace {

// Far beyond what a frame or a long take's sound needs on a loaded
// machine; only a decoder that hangs meets them.
constexpr int kVersionMilliseconds = 30 * 1000;
constexpr int kThumbnailMilliseconds = 60 * 1000;
constexpr int kWaveformMilliseconds = 300 * 1000;
// 8 << 20 bytes is 8 MiB, the output bound each picture's run is given.
constexpr size_t kLargestPicture = size_t{8} << 20;

// "ffmpeg version 5.1.6-0+deb12u1", without the copyright that follows.
std::string versionLine(const std::string& text) {
  // Only the first line is kept, ended by CR or LF; text without one is kept whole.
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  const size_t copyright = line.find(" Copyright");
  return line.substr(0, copyright);
}

// The decoder to run: beside us, else by name on the search path.
std::string decoderProgram() {
  const std::string beside = programBeside(executableName("ffmpeg"));
  return beside.empty() ? "ffmpeg" : beside;
}

// A picture from one decoder run; false when an interruption stopped it.
bool decode(const std::string& program, const std::vector<std::string>& args, int limit,
            const char* mimeType, Picture& picture) {
  const ProgramRun run = runProgram(program, args, limit, kLargestPicture);
  // An interruption leaves the picture untouched and returns false, so the callers stop every
  // picture after it.
  if (run.outcome == RunOutcome::Interrupted) return false;
  // A run that failed, timed out, ended non-zero or wrote nothing costs only this picture.
  const bool made = run.outcome == RunOutcome::Finished && run.exitCode == 0 && !run.output.empty();
  picture.state = made ? PictureState::Made : PictureState::Failed;
  if (made) {
    picture.mimeType = mimeType;
    picture.bytes = run.output;
  }
  return true;
}

bool makeThumbnails(const std::string& program, ClipFacts& clip) {
  // The clip's own frame count when known, else the movie's.
  const uint64_t frames = clip.framesKnown ? clip.frames : clip.movie.frames;
  // No movie, an unread movie or zero frames: no thumbnails, and true so the other pictures go on.
  if (clip.moviePath.empty() || !clip.movie.known || frames == 0) return true;
  const std::vector<uint64_t> chosen = thumbnailFrames(frames);
  const char* const which[] = {"first", "middle", "last"};
  for (size_t i = 0; i < chosen.size(); ++i) {
    Picture picture;
    // Three frames are named first, middle and last; two are first and last; one is first.
    const std::string where = chosen.size() == 3 ? which[i] : i == 0 ? "first" : "last";
    // Captions count frames from 1: for 100 frames the chosen 0, 50 and 99 read as frames 1, 51
    // and 100.
    picture.caption = where + ", frame " + std::to_string(chosen[i] + 1);
    picture.alt = where + " frame (" + std::to_string(chosen[i] + 1) + " of " +
                  std::to_string(frames) + ") of " + visibleText(clip.movieName);
    const std::string time = frameTime(chosen[i], clip.movie.frameDuration, clip.movie.timeScale);
    if (!decode(program, thumbnailArguments(clip.moviePath, time), kThumbnailMilliseconds,
                "image/jpeg", picture)) {
      return false;
    }
    // Failed pictures are kept too, each with its caption and alt text.
    clip.thumbnails.push_back(picture);
  }
  return true;
}

bool makeWaveforms(const std::string& program, ClipFacts& clip) {
  for (WavFacts& wav : clip.wavs) {
    wav.waveform.alt = "waveform of " + visibleText(splitPath(wav.path).name);
    wav.waveform.caption = visibleText(wav.name);
    if (!decode(program, waveformArguments(wav.path), kWaveformMilliseconds, "image/png",
                wav.waveform)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<uint64_t> thumbnailFrames(uint64_t frames) {
  if (frames == 0) return {};
  if (frames == 1) return {0};
  if (frames == 2) return {0, 1};
  // 100 frames give {0, 50, 99}; 3 give {0, 1, 2}.
  return {0, frames / 2, frames - 1};
}

std::string frameTime(uint64_t index, uint64_t frameDuration, uint32_t timeScale) {
  // A zero time scale would divide by zero below.
  if (timeScale == 0) return "0";
  const uint64_t units = index * frameDuration;
  const uint64_t seconds = units / timeScale;
  // With index 1, frameDuration 1001 and timeScale 24000: units 1001, seconds 0, micros 41708 by
  // integer division, so "0.041708".
  const uint64_t micros = (units % timeScale) * 1000000 / timeScale;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(micros));
  return text;
}

std::vector<std::string> thumbnailArguments(const std::string& movie, const std::string& time) {
  // "-ss" before "-i" seeks the input; "-an" drops the sound; the width is kThumbnailWidth and
  // "-2" keeps the aspect ratio with an even height; "-" writes the image to standard output.
  return {"-nostdin",
          "-v",
          "error",
          "-ss",
          time,
          "-i",
          "file:" + movie,
          "-an",
          "-frames:v",
          "1",
          "-vf",
          "scale=" + std::to_string(kThumbnailWidth) + ":-2",
          "-pix_fmt",
          "yuvj420p",
          "-c:v",
          "mjpeg",
          "-q:v",
          "5",
          "-f",
          "image2pipe",
          "-"};
}

std::vector<std::string> waveformArguments(const std::string& wav) {
  // All channels are mixed to mono and drawn as one 480x64 picture.
  return {"-nostdin",
          "-v",
          "error",
          "-i",
          "file:" + wav,
          "-filter_complex",
          "aformat=channel_layouts=mono,showwavespic=s=480x64:scale=sqrt:colors=0x1f4e8c",
          "-frames:v",
          "1",
          "-c:v",
          "png",
          "-f",
          "image2pipe",
          "-"};
}

void makePictures(ReportFacts& facts) {
  // An interruption before any run leaves the decoder unnamed.
  if (pendingInterruption() != 0) {
    facts.pictures = PicturesOutcome::Interrupted;
    return;
  }
  const std::string program = decoderProgram();
  // The version run's output is bounded at 1 << 20 bytes.
  const ProgramRun version = runProgram(program, {"-version"}, kVersionMilliseconds, 1 << 20);
  switch (version.outcome) {
    case RunOutcome::Finished:
      break;
    case RunOutcome::NotFound:
      facts.pictures = PicturesOutcome::NoDecoder;
      facts.decoder = "ffmpeg was not found, beside prorescue-card or on the search path";
      return;
    case RunOutcome::Failed:
    case RunOutcome::TimedOut:
      facts.pictures = PicturesOutcome::NoDecoder;
      facts.decoder = "ffmpeg could not be run";
      return;
    case RunOutcome::Interrupted:
      facts.pictures = PicturesOutcome::Interrupted;
      return;
  }
  // A version run that finished with a non-zero exit counts as a decoder that could not be run.
  if (version.exitCode != 0) {
    facts.pictures = PicturesOutcome::NoDecoder;
    facts.decoder = "ffmpeg could not be run";
    return;
  }
  facts.decoder = versionLine(version.output);
  for (ClipFacts& clip : facts.clips) {
    // A clip's waveforms come only after its thumbnails; false from either means an interruption,
    // and earlier clips keep their pictures.
    if (!makeThumbnails(program, clip) || !makeWaveforms(program, clip)) {
      facts.pictures = PicturesOutcome::Interrupted;
      return;
    }
  }
  facts.pictures = PicturesOutcome::Made;
}
