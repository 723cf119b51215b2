// The rescues inside an offload's copy, in its ASC MHL history: their
// outputs (the rebuilt movie, the repaired WAV files, the log) sealed as a
// later generation than the card's files, with each rescue's folder, log
// and exit code in our own metadata, so that a rerun knows a clip whose
// rescue is complete and runs prorescue only for the others.
#pragma once

#include <string>
#include <vector>

#include "card/clip_finder.h"
#include "card/hashed_copy.h"
#include "card/offload.h"
#include "card/summary.h"

// When copy's history holds a complete rescue of the clip folder (entry,
// from the copy's root; clip, that folder in the copy): fills report as
// that rescue left it, its tool lines read again from its log, and says
// true. False, report untouched, when the clip still needs a rescue.
bool earlierRescue(const DestinationCopy& copy, const std::string& entry, const ClipFolder& clip,
                   ClipReport& report);

// One rescue this run made in a destination's copy.
struct RescueMade {
  std::string entry;  // the clip folder, from the copy's root
  ClipFolder clip;    // that folder in the copy
  std::string log;    // the log's path ("" when none was made)
  int exitCode = -1;
};

// Seals the outputs of rescues as a generation of destination's history:
// every file in each rescued folder that the history does not hold with
// its hash as it is now, hashed where it lies. False when it could not be
// sealed (another run holds the folder, a file could not be read, the
// disk refused).
bool recordRescues(CardOffload& card, size_t destination, const std::vector<RescueMade>& rescues,
                   HashKind kind, OffloadBuffer& buffer);
