// Audio repair: a copy of a recording's WAV file under "r_" + name, with the
// first 44 bytes replaced by a fixed mono 16-bit 48 kHz PCM header.
#pragma once

#include <cstdint>
#include <string>

#include "platform/publish.h"

// The line for an input that changed while the run read it; added to lines
// when given.
void reportChanged(const std::string& name, std::string* lines = nullptr);

constexpr uint32_t kWavHeaderSize = 44;

// Writes the canonical header for a file of fileSize bytes into header[0..43].
// Only the two size fields depend on fileSize; a size below the header's own
// declares no data rather than wrapping around. A size field that cannot
// hold its value (files past 4 GiB + 7 bytes) holds 0xFFFFFFFF, which
// readers take as "up to the end of the file", so no audio is lost.
void fillCanonicalWavHeader(uint8_t* header, uint64_t fileSize);

// How a repair ended. An input that cannot be taken, or a copy name that
// cannot be opened, is a refusal; an input that fails to read (a bad
// sector) is unreadable; a copy that was begun but could not be written out
// whole is a failure of the run's output. Interrupted: the run was
// interrupted while copying; no line is printed and no copy is left.
// Changed: the input's size, time or identity changed while it was copied
// (a copy of the recording still arriving): the copy is written, but holds
// what the input was, not what it is.
enum class WavOutcome { Repaired, Refused, Unreadable, CopyFailed, Interrupted, Changed };

// Writes the repaired copy of name into copy, a temporary file of the run's
// own, for the caller to publish with the run's other outputs (Repaired, or
// Changed, after a line that says so: such a copy replaces nothing).
// Streams the audio: memory stays the same whatever the file's size. Prints
// one line on every outcome but Repaired and Interrupted. The input is only
// ever read.
WavOutcome writeRepairedCopy(const std::string& name, PendingOutput& copy);
// The line and outcome of publishing the copy named copyName.
WavOutcome reportCopyPublished(const std::string& copyName, CommitOutcome outcome);
// Repairs and publishes at once; the copy appears under its name only whole.
WavOutcome repairWav(const std::string& name);
// repairWav for the file name in folder, its copy "r_" + name beside it,
// published alike, and its lines, in the same words, added to lines rather
// than printed: for prorescue-card, which repairs with it the WAV files
// beyond the two the tool takes, and whose standard output is its summary.
WavOutcome repairWavIn(const std::string& folder, const std::string& name, std::string& lines);
// True exactly when repairWav repaired the file.
bool rewriteWavHeader(const std::string& name);
