// The front door's only looks inside a container: whether a clip's movie is
// whole as a reader needs it, and how many video frames a reader gets from
// it (or from a rebuilt movie).
#pragma once

#include <cstdint>
#include <string>

enum class MovieShape {
  // The top-level atoms run cleanly to the end of the file; the video
  // track's sample table (stsz or stz2, stco or co64, stsc) reads whole
  // and agrees with itself, as do its fragments (moof, trun) if any; every
  // sample lies inside the file; and no frame header follows the last
  // video sample of any media data (mdat).
  Intact,
  Broken,      // anything less: a reader would miss frames, or fail
  Unreadable,  // the file could not be opened or read
};

struct MovieCheck {
  MovieShape shape = MovieShape::Unreadable;
  // Known once the video track's table (and its fragments) read whole:
  // the samples a reader gets, whether or not they all lie in the file.
  bool framesKnown = false;
  uint64_t frames = 0;
  bool fragmented = false;
  const char* why = "";  // what made it broken or unreadable, for tests
};
MovieCheck checkMovie(const std::string& path);

// The video frames a reader gets from the movie at path; false when its
// index cannot be read whole.
bool countMovieFrames(const std::string& path, uint64_t& frames);

// What the report says of a movie: its video track's codec (the sample
// description's four characters, "apcn" for ProRes 422), frame size, time
// scale, first frame's duration (the rate is timeScale / frameDuration) and
// whole duration, from its index. known is false when the index or these
// parts of it cannot be read; the frames a reader gets are countMovieFrames'.
struct MovieFacts {
  bool known = false;
  std::string codec;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timeScale = 0;
  uint64_t frameDuration = 0;
  uint64_t frames = 0;    // that the time-to-sample table counts
  uint64_t duration = 0;  // in timeScale units
};
MovieFacts describeMovie(const std::string& path);
