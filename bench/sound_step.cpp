// The sound step on its own, for bench/sound.py: what prorescue-card will
// do after the tool has rebuilt a clip's picture. Built on demand beside
// the tool (cmake --build build --target sound_step), never installed.
//
//   sound_step REFERENCE MOVIE TOOL_OUTPUT [--with-sound-movie]
//
// learns the sound's shape from the intact movie REFERENCE, finds the
// sound of the frames that TOOL_OUTPUT (the tool's stdout, kept in a file)
// lists in the broken MOVIE, and writes r_NAME.sound.wav beside MOVIE (and
// the movie of picture and sound with --with-sound-movie, whose frames it
// copies from MOVIE). Prints one line of counts:
//   frames F sampleFrames S taken T missing M doubtful D unfit U
//   searchRead R soundRead W processRead P
// where the reads are bytes: of the broken movie by the search, of its
// sound by the WAV's writing, and by the process in all (its rchar,
// everything it read through the system: the reference's index and the
// tool's lines too). Exit 0 when the sound was found and written.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "card/sound_finder.h"
#include "card/sound_movie.h"
#include "card/sound_shape.h"
#include "card/sound_wav.h"
#include "meta/meta.h"

namespace {

// Every byte the process read through the system so far.
uint64_t processRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int fail(const char* what) {
  std::fprintf(stderr, "sound_step: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool withMovie = argc == 5 && std::strcmp(argv[4], "--with-sound-movie") == 0;
  if (argc != 4 && !withMovie) {
    std::fprintf(stderr, "usage: sound_step REFERENCE MOVIE TOOL_OUTPUT [--with-sound-movie]\n");
    return 2;
  }
  const std::string movie = argv[2];
  SoundShape shape;
  if (learnSoundShape(argv[1], shape) != ShapeOutcome::Learned) return fail("no shape learned");
  std::ifstream lines(argv[3], std::ios::binary);
  std::stringstream text;
  text << lines.rdbuf();
  File source;
  uint64_t size = 0;
  if (!source.openForReading(movie) || !source.seekToEnd(size)) return fail("cannot read MOVIE");
  std::vector<PictureFrame> frames;
  std::vector<ByteRange> unreadable;
  if (!readToolFrames(text.str(), size, frames, unreadable)) return fail("no frame listed");
  FoundSound found;
  if (findSound(shape, frames, size, unreadable, gapReaderOf(source), found) !=
      SoundSearch::Found) {
    return fail("no sound fits the shape");
  }
  SoundWavCounts counts;
  const std::string folder = folderOf(movie);
  if (publishSoundWav(folder + soundWavName(nameOf(movie)), source, shape.format, found, counts) !=
      SoundWavPublished::Published) {
    return fail("the WAV was not written");
  }
  if (withMovie) {
    // The picture as the tool takes it from the clip's "0.mt" (read in the
    // clip's folder, where the reader looks; its lines go before ours).
    static RecordingMeta meta;
    if ((!folder.empty() && ::chdir(folder.c_str()) != 0) || !readRecordingMeta(meta)) {
      return fail("cannot read 0.mt beside MOVIE");
    }
    SoundMovieCounts movieCounts;
    if (publishSoundMovie(soundMovieName(nameOf(movie)), source, movieSetupFor(meta.shot), frames,
                          shape.format, found, movieCounts) != SoundMovieOutcome::Published) {
      return fail("the movie of picture and sound was not written");
    }
  }
  std::printf(
      "frames %zu sampleFrames %" PRIu64 " taken %" PRIu64 " missing %" PRIu64 " doubtful %" PRIu64
      " unfit %" PRIu64 " searchRead %" PRIu64 " soundRead %" PRIu64 " processRead %" PRIu64 "\n",
      frames.size(), found.sampleFrames, found.takenFrames, found.missingFrames,
      found.doubtfulFrames, found.stretchesUnfit, found.bytesRead, counts.bytesRead, processRead());
  return 0;
}
