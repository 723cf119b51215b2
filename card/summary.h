// What became of each clip, in words and numbers: the table on standard
// output, the lines that ask for attention, the same as JSON, and the
// front door's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/clip_copy.h"
#include "card/tool_lines.h"

enum class ClipState {
  Intact,       // its movie is whole: listed, not touched
  Ran,          // the tool ran; its exit code is the result
  NotWritable,  // the folder cannot be written and no --to was given
  CopyFailed,   // --to: the copy could not be made or verified
  LogFailed,    // the log could not be made beside the outputs
  ToolMissing,  // no prorescue beside us or on the search path
  StartFailed,  // the tool could not be started
  NotStarted,   // an interruption came first
};

struct ClipReport {
  std::string folder;  // the clip folder as found on the card
  std::string ranIn;   // where the tool ran: folder, or its copy under --to
  std::string movieName;
  ClipState state = ClipState::NotStarted;
  int exitCode = -1;  // the tool's, when it ran
  CopyResult copy = CopyResult::Copied;
  bool framesKnown = false;
  uint64_t frames = 0;  // in the rebuilt movie (an intact clip's own movie)
  uint64_t sourceSize = 0;
  unsigned audioFiles = 0;
  unsigned audioRepaired = 0;
  std::string logPath;
  bool logComplete = true;
  ToolLines lines;
};

// Whether the exit code of the tool says a movie was published by this run.
bool publishesMovie(int exitCode);
// Whether it says the audio files were repaired.
bool repairsAudio(int exitCode);

std::string resultWords(const ClipReport& report);
// What the user should know or do about the clip; empty when nothing.
std::vector<std::string> attentionLines(const ClipReport& report, const std::string& dest);
// A clip needing rescue that did not end with the tool's 0.
bool endedBadly(const ClipReport& report);

std::string summaryTable(const std::vector<ClipReport>& reports, const std::string& dest);
std::string summaryJson(const std::vector<ClipReport>& reports, const std::string& dest,
                        int exitCode);
