// The front door's only looks inside a container: whether a clip's movie is
// whole (its top-level atoms walk cleanly to its end and one is the index,
// moov), and how many video frames a rebuilt movie's sample table holds.
#pragma once

#include <cstdint>
#include <string>

enum class MovieShape {
  Intact,      // top-level atoms end exactly at the end of the file, one of them moov
  Broken,      // an atom runs past the end, a header is short or malformed, or no moov
  Unreadable,  // the file could not be opened or read
};
MovieShape movieShape(const std::string& path);

// The video samples of the movie at path, from its sample tables (stsz or
// stz2 of each track whose handler is video). False when the file holds no
// readable index.
bool countMovieFrames(const std::string& path, uint64_t& frames);
