// The WAV files of a clip beyond the two the tool's listing takes (a
// camera recording four channels writes four): repaired by prorescue-card
// with the tool's own audio repair, so that every WAV of a clip gets the
// same header, the same r_ name and the same way onto the disk.
#pragma once

#include "card/clip_finder.h"
#include "card/summary.h"

// After the tool's run in clip.path, when its exit code says it repaired
// the audio: repairs each WAV of report.wavNames its listing did not take,
// holding the folder's lock as the tool does, and says in
// report.wavRepairs how each ended.
void repairOtherWavs(const ClipFolder& clip, ClipReport& report);
