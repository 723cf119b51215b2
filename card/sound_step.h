// The card's step after a clip's picture is rebuilt: the sound the camera
// wrote inside the movie, between the frames, found from the tool's own
// lines ("SIZE @ OFFSET") and the shape of an intact movie of the same
// card, and written beside the rebuilt movie. The tool's movie and lines
// are never touched; the frames are never searched again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "card/sound_report.h"
#include "card/sound_shape.h"
#include "card/summary.h"

// The movies a clip's sound may be learned from: the one --sound-like
// names, or the card's intact movies in the order they were found, each
// learned the first time it is needed.
struct SoundReferences {
  struct Candidate {
    std::string path;
    bool checkIntact = false;  // not yet known to be intact (--all)
  };
  std::vector<Candidate> candidates;
  size_t tried = 0;
  std::vector<std::pair<std::string, SoundShape>> learned;
};

// --sound-like FILE, learned before any work: "" when it can serve, else
// what is wrong with it, in words.
std::string takeSoundLike(const std::string& path, SoundReferences& references);
// A movie of the card that may serve (after those added before it).
void addSoundCandidate(SoundReferences& references, const std::string& path, bool checkIntact);

// After the tool rebuilt the movie movieName in folder (report filled in
// from its run): finds the sound and writes it beside the rebuilt movie,
// and with withSound the movie of picture and sound too.
void rescueMovieSound(const std::string& folder, const std::string& movieName,
                      const ClipReport& report, bool withSound, SoundReferences& references,
                      MovieSound& sound);
