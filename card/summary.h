// What became of each folder of the card, in words and numbers: the table,
// the lines that ask for attention and the advice that follows from them
// (each piece of advice once), the same as JSON, and whether the whole card
// is done, which the front door's exit code says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/clip_copy.h"
#include "card/sound_report.h"
#include "card/tool_lines.h"

enum class ClipState {
  Intact,        // its movie is whole: listed, not touched
  Ran,           // the tool ran; its exit code is the result
  NotWritable,   // the folder cannot be written and no --to was given
  CopyFailed,    // --to: the copy could not be made or verified
  LogFailed,     // the log could not be made beside the outputs
  ToolMissing,   // no prorescue beside us or on the search path
  StartFailed,   // the tool could not be started
  NotStarted,    // an interruption came first
  MovieMissing,  // a 0.mt without a movie
  NoMeta,        // a broken movie, or WAV files, without a 0.mt
  NotListed,     // a folder that could not be listed
  NotLookedAt,   // an entry the system would not say was a folder or not
  ToCopy,        // a folder that --to made: its clip is reported where it was found
};

struct ClipReport {
  std::string folder;  // as found under the path given
  std::string ranIn;   // where the tool ran: folder, or its copy under --to
  std::string movieName;
  ClipState state = ClipState::NotStarted;
  int exitCode = -1;  // the tool's, when it ran
  CopyResult copy = CopyResult::Copied;
  bool framesKnown = false;
  uint64_t frames = 0;  // in the rebuilt movie (an intact clip's own movie)
  uint64_t sourceSize = 0;
  // Every WAV of the folder, which of them the tool's listing takes (two
  // at most), and which it repaired.
  std::vector<std::string> wavNames;
  std::vector<bool> wavTaken;
  std::vector<bool> wavRepaired;
  std::string logPath;
  bool logComplete = true;
  // After a run that could not write: whether the folder takes files.
  bool folderWritable = true;
  // After a run that could not open the movie: whether it is a plain file.
  bool movieIsFile = true;
  std::string copyOf;  // ToCopy: the clip folder it copies
  ToolLines lines;
  MovieSound sound;  // the sound inside the movie, after a rebuild
};

// Whether the exit code of the tool says a movie was published by this run.
bool publishesMovie(int exitCode);
// Whether it says the audio files were repaired.
bool repairsAudio(int exitCode);

std::string resultWords(const ClipReport& report);
unsigned audioRepaired(const ClipReport& report);

// What the user can do; each piece of advice is printed once, however
// many folders it concerns.
enum class Advice {
  UseTo,
  FreeSpace,
  LargerFileSystem,
  WaitForOtherRun,
  RenameMovie,
  NotAFile,
  UnreadableMovie,
  ReadWithRetries,
  CopyMeta,
  FindMovie,
  GatherClip,
  RepairOtherWavs,
  WaitForCopy,
  RunAgain,
  InstallTool,
  SameRelease,
  ChooseAnotherTo,
  CheckToDisk,
  CheckFolders,
  CopyOutputsAway,
  CheckRescuedMovie,
};
const char* adviceText(Advice advice);

struct Attention {
  std::vector<std::string> notes;  // about this folder alone
  std::vector<Advice> advice;
};
Attention attentionOf(const ClipReport& report);

// Intact, recovered whole with every WAV of its folder repaired and its
// log whole, or a --to copy (its clip is judged where it was found).
bool isComplete(const ClipReport& report);

// Names in the table are shown as visibleText shows them, one line each.
std::string summaryTable(const std::vector<ClipReport>& reports);
// allComplete and exitCode are the run's, as its exit code says them.
std::string summaryJson(const std::vector<ClipReport>& reports, bool allComplete, int exitCode);
// The beginning of every JSON summary: how an earlier one is known.
extern const char kJsonOpening[];
