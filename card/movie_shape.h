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
