// What became of each folder of the card, in words and numbers: the table,
// the lines that ask for attention and the advice that follows from them
// (each piece of advice once), the same as JSON, and whether the whole card
// is done, which the front door's exit code says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "card/offload.h"
#include "card/sound_report.h"
#include "card/tool_lines.h"

enum class ClipState {
  Intact,         // its movie is whole: listed, not touched
  Ran,            // the tool ran; its exit code is the result
  NotWritable,    // the folder cannot be written and no --to was given
  CopyFailed,     // --to: a file the rescue needs is not copied and verified there
  RescuedOnCard,  // --to: the card holds an earlier rescue's outputs, copied as they are
  LogFailed,      // the log could not be made beside the outputs
  ToolMissing,    // no prorescue beside us or on the search path
  StartFailed,    // the tool could not be started
  NotStarted,     // an interruption came first
  MovieMissing,   // a 0.mt without a movie
  NoMeta,         // a broken movie, or WAV files, without a 0.mt
  NotListed,      // a folder that could not be listed
  NotLookedAt,    // an entry the system would not say was a folder or not
};

// What the user can do; each piece of advice is printed once, however
// many folders it concerns.
enum class Advice {
  UseTo,
  FreeSpace,
  LargerFileSystem,
  WaitForOtherRun,
  WaitForOtherCardRun,
  PutCardBack,
  RenameMovie,
  NotAFile,
  UnreadableMovie,
  ReadWithRetries,
  CopyMeta,
  FindMovie,
  GatherClip,
  CheckWavs,
  WaitForCopy,
  RunAgain,
  InstallTool,
  SameRelease,
  ChooseAnotherTo,
  CheckToDisk,
  CheckFolders,
  CopyOutputsAway,
  CheckRescuedMovie,
  CopyCardHistory,
  CheckCardRescue,
  RecordByHand,
};

// prorescue-card's own repair of a WAV the tool's listing does not take.
struct WavRepair {
  bool tried = false;
  // Another run held the folder, so it was not tried.
  bool folderBusy = false;
  WavOutcome outcome = WavOutcome::Refused;
  std::string lines;  // the repair's own lines, as the tool would print them
};

struct ClipReport {
  std::string folder;  // as found under the path given
  std::string ranIn;   // where the tool ran: folder, or its copy under --to
  std::string to;      // --to: the DEST the row is about ("" in place)
  std::string movieName;
  ClipState state = ClipState::NotStarted;
  int exitCode = -1;  // the tool's, when it ran
  // CopyFailed: the first file the rescue needs that is not safe there.
  FileCopyState copy = FileCopyState::Verified;
  std::string copyFile;
  // When the destination took no copy at all for a reason of its own (not
  // the file's): what stops it, a sentence without its end, and the
  // advice for it.
  std::string copyBlocked;
  Advice copyBlockedAdvice = Advice::RunAgain;
  bool earlierRun = false;  // recovered by an earlier run, found complete
  bool framesKnown = false;
  uint64_t frames = 0;  // in the rebuilt movie (an intact clip's own movie)
  uint64_t sourceSize = 0;
  // Every WAV of the folder, which of them the tool's listing takes (two
  // at most), and which are repaired: by the tool, or the others by our
  // own repair after it (wavRepairs, by the same index; empty for a rescue
  // of an earlier run, known by its files alone).
  std::vector<std::string> wavNames;
  std::vector<bool> wavTaken;
  std::vector<bool> wavRepaired;
  std::vector<WavRepair> wavRepairs;
  std::string logPath;
  bool logComplete = true;
  // After a run that could not write: whether the folder takes files.
  bool folderWritable = true;
  // After a run that could not open the movie: whether it is a plain file.
  bool movieIsFile = true;
  ToolLines lines;
  MovieSound sound;  // the sound inside the movie, after a rebuild
};

// Whether the exit code of the tool says a movie was published by this run.
bool publishesMovie(int exitCode);
// Whether it says the audio files were repaired.
bool repairsAudio(int exitCode);

std::string resultWords(const ClipReport& report);
unsigned audioRepaired(const ClipReport& report);

const char* adviceText(Advice advice);

struct Attention {
  std::vector<std::string> notes;  // about this folder alone
  std::vector<Advice> advice;
};
Attention attentionOf(const ClipReport& report);

// What is not copied into a destination, in the summary's words.
std::string copyStateWords(FileCopyState state);
// What the user can do about it, and whether there is anything.
bool copyAdvice(FileCopyState state, Advice& advice);

// Intact, or recovered whole with every WAV of its folder repaired and its
// log whole.
bool isComplete(const ClipReport& report);

// Attention about something other than a clip (an offload's files), with
// the name its lines begin with.
struct Noted {
  std::string label;
  Attention attention;
};

// Names in the table are shown as visibleText shows them, one line each.
// middle comes between the rows and the attention lines (the offload's
// lines), more adds to the attention and the advice.
std::string summaryTable(const std::vector<ClipReport>& reports, const std::string& middle = "",
                         const std::vector<Noted>& more = {});
// allComplete and exitCode are the run's, as its exit code says them;
// offloads, when not "", is the JSON value of the "offloads" field.
std::string summaryJson(const std::vector<ClipReport>& reports, bool allComplete, int exitCode,
                        const std::string& offloads = "", const std::vector<Noted>& more = {});
// A JSON object built a field at a time: text without its closing brace.
struct JsonObject {
  std::string text = "{";
};
void addField(JsonObject& object, const std::string& key, const std::string& json);
// A name from the card: its text, and its exact bytes beside it (key +
// "Hex") when the text had to change them.
void addName(JsonObject& object, const std::string& key, const std::string& name);

// The beginning of every JSON summary: how an earlier one is known.
extern const char kJsonOpening[];
