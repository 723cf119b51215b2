// The summary's words for the tool's exit codes come from the tool's own
// contract (driver/tool_contract.h); the frame counts come from the movies
// themselves, the camera's from its line; the advice from the tool's last
// lines and the state of the folder it ran in.
#include "card/summary.h"

#include <algorithm>
#include <cstdio>

#include "card/text.h"

#ifndef PRORESCUE_VERSION
// The version put in the JSON summary when the build defines none.
#define PRORESCUE_VERSION "unknown"
#endif

// The JSON summary's first two lines, the opening brace and the program's name; summaryJson goes
// on from here with the version and the clips.
const char kJsonOpening[] = "{\n  \"program\": \"prorescue-card\",\n";

namespace {

// A row's frames column: the movie's count, or "-" when it could not be counted, then "/" and the
// camera's count where its line gave one (cameraFrames is negative otherwise): 118/120, -/120 or
// 118.
std::string frameText(const ClipReport& report) {
  std::string text = report.framesKnown ? std::to_string(report.frames) : "-";
  if (report.lines.cameraFrames >= 0) text += "/" + std::to_string(report.lines.cameraFrames);
  return text;
}

// A row's audio column as repaired/found, such as 2/3. Rows that never reached a run show "-"; a
// ran row always shows its count, even 0/0; the other failure rows show it only when WAVs were
// found. clipJson takes "-" here as its sign to write null counts.
std::string audioText(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Intact:
    case ClipState::NotListed:
    case ClipState::NotLookedAt:
      return "-";
    case ClipState::Ran:
      break;
    case ClipState::NotWritable:
    case ClipState::CopyFailed:
    case ClipState::RescuedOnCard:
    case ClipState::LogFailed:
    case ClipState::ToolMissing:
    case ClipState::StartFailed:
    case ClipState::NotStarted:
    case ClipState::MovieMissing:
    case ClipState::NoMeta:
      if (report.wavNames.empty()) return "-";
      break;
  }
  return std::to_string(audioRepaired(report)) + "/" + std::to_string(report.wavNames.size());
}

// The machine's name for a row's state, for the JSON.
const char* stateKey(ClipState state) {
  switch (state) {
    case ClipState::Intact:
      return "intact";
    case ClipState::Ran:
      return "ran";
    case ClipState::NotWritable:
      return "not-writable";
    case ClipState::CopyFailed:
      return "copy-failed";
    case ClipState::RescuedOnCard:
      return "rescued-on-card";
    case ClipState::LogFailed:
      return "log-failed";
    case ClipState::ToolMissing:
      return "tool-missing";
    case ClipState::StartFailed:
      return "start-failed";
    case ClipState::NotStarted:
      return "not-started";
    case ClipState::MovieMissing:
      return "movie-missing";
    case ClipState::NoMeta:
      return "no-meta";
    case ClipState::NotListed:
      return "not-listed";
    case ClipState::NotLookedAt:
      return "not-looked-at";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Notes are kept as added, repeats included; summaryTable drops a repeated line when it prints
// them.
void addNote(Attention& attention, const std::string& note) {
  attention.notes.push_back(note);
}

// Each advice is kept once, in the order first given, so a clip that meets the same cause twice
// lists one remedy.
void addAdvice(Attention& attention, Advice advice) {
  if (std::find(attention.advice.begin(), attention.advice.end(), advice) ==
      attention.advice.end()) {
    attention.advice.push_back(advice);
  }
}

void copyAttention(const ClipReport& report, Attention& attention) {
  // A reason the copy was blocked, with the advice given alongside it, takes the place of the
  // copied file's state.
  if (!report.copyBlocked.empty()) {
    addNote(attention, "not copied to " + visibleText(report.to) + ": " + report.copyBlocked +
                           ", so the clip was not rescued there.");
    addAdvice(attention, report.copyBlockedAdvice);
    return;
  }
  // Otherwise the file's copy state is worded, and advice is added only where copyAdvice has one;
  // a verified or skipped copy has none.
  addNote(attention, visibleText(report.copyFile) + ": " + copyStateWords(report.copy) + " in " +
                         visibleText(report.to) + ", so the clip was not rescued there.");
  Advice advice;
  if (copyAdvice(report.copy, advice)) addAdvice(attention, advice);
}

// A run that could not finish: what its last lines say, and what the
// folder it ran in says now.
void unfinishedAttention(const ClipReport& report, Attention& attention) {
  const std::string movie = visibleText(report.movieName);
  // Whether writing failed for a read-only folder or for lack of room is told by the folder's
  // state now, not by the tool: an unwritable folder gets the read-only note and UseTo whatever
  // what says, which is why the fallback below passes an empty string.
  const auto cannotWrite = [&](const std::string& what) {
    if (!report.folderWritable) {
      addNote(attention, "the folder cannot be written (a write-protected or read-only card).");
      addAdvice(attention, Advice::UseTo);
    } else {
      addNote(attention, what + " (a full disk?).");
      addAdvice(attention, Advice::FreeSpace);
    }
  };
  // Each cause the tool's lines name has its own note and returns; EarlierKept, SourceChanging and
  // None fall through to the folder check and the general note.
  switch (report.lines.cause) {
    case ToolCause::SourceUnopenable:
      // The tool could not open the movie: either its name belongs to something that is not a
      // plain file, or the file itself could not be read.
      if (!report.movieIsFile) {
        addNote(attention, movie + " has a movie's name but is not a plain file.");
        addAdvice(attention, Advice::NotAFile);
      } else {
        addNote(attention, movie + " could not be opened for reading.");
        addAdvice(attention, Advice::UnreadableMovie);
      }
      return;
    case ToolCause::AnotherRun:
      addNote(attention, "another prorescue run was working in this folder: nothing was done.");
      addAdvice(attention, Advice::WaitForOtherRun);
      return;
    case ToolCause::DiskFull:
      addNote(attention, "the disk is full: the movie lacks frames (see the log).");
      addAdvice(attention, Advice::FreeSpace);
      return;
    case ToolCause::FileTooLarge:
      addNote(attention, "the movie reached the largest file the disk allows (4 GiB on FAT32).");
      addAdvice(attention, Advice::LargerFileSystem);
      return;
    case ToolCause::NameRefused:
      addNote(attention, "the disk refuses the name of the rebuilt movie.");
      addAdvice(attention, Advice::RenameMovie);
      return;
    case ToolCause::OutputNotMade:
      cannotWrite("the new movie could not be made");
      return;
    case ToolCause::SampleNotWritten:
      cannotWrite("frames could not be written into the new movie");
      return;
    case ToolCause::MovieNotFinished:
      cannotWrite("the new movie could not be finished or put in place");
      return;
    case ToolCause::AudioNotWritten:
      cannotWrite("a repaired WAV file could not be written");
      return;
    case ToolCause::NotFlushed:
      addNote(attention,
              "the outputs are complete, but their folder could not be flushed: they may not "
              "survive a power cut.");
      addAdvice(attention, Advice::CopyOutputsAway);
      return;
    case ToolCause::EarlierKept:
    case ToolCause::SourceChanging:
    case ToolCause::None:
      break;
  }
  // With no cause from the tool, a folder that cannot be written is given as the account.
  if (!report.folderWritable) {
    cannotWrite("");
    return;
  }
  // Otherwise only the log can say; freeing space is the advice given.
  addNote(attention, "prorescue could not finish: see the log.");
  addAdvice(attention, Advice::FreeSpace);
}

// A WAV beyond the tool's two that its own repair, run by us, did not
// repair: the repair's words say why, as the tool's log would for its own.
void wavAttention(const std::string& name, const WavRepair& repair, Attention& attention) {
  // Joins the repair's lines into one line, dropping empty ones: "a\n\nb\n" gives "a b".
  std::string said;
  size_t from = 0;
  while (from < repair.lines.size()) {
    size_t end = repair.lines.find('\n', from);
    if (end == std::string::npos) end = repair.lines.size();
    if (end > from) said += (said.empty() ? "" : " ") + repair.lines.substr(from, end - from);
    from = end + 1;
  }
  // An interrupted repair that said nothing still gets words of its own.
  if (said.empty() && repair.outcome == WavOutcome::Interrupted) said = "interrupted first.";
  addNote(attention, "not repaired: " + name + (said.empty() ? "." : ": " + visibleText(said)));
  // Repaired gives no advice; every other outcome gives one remedy.
  switch (repair.outcome) {
    case WavOutcome::Repaired:
      break;
    case WavOutcome::Refused:
      addAdvice(attention, Advice::CheckWavs);
      break;
    case WavOutcome::Unreadable:
      addAdvice(attention, Advice::ReadWithRetries);
      break;
    case WavOutcome::CopyFailed:
      addAdvice(attention, Advice::FreeSpace);
      break;
    case WavOutcome::Changed:
      addAdvice(attention, Advice::WaitForCopy);
      break;
    case WavOutcome::Interrupted:
      addAdvice(attention, Advice::RunAgain);
      break;
  }
}

void ranAttention(const ClipReport& report, Attention& attention) {
  const ToolLines& seen = report.lines;
  const int code = report.exitCode;
  // Compared only when the movie's count is known and the camera's line was seen.
  if (report.framesKnown && seen.cameraFrames >= 0 &&
      report.frames < static_cast<uint64_t>(seen.cameraFrames)) {
    addNote(attention, "the movie holds " + std::to_string(report.frames) +
                           " frames, fewer than the camera counted (" +
                           std::to_string(seen.cameraFrames) +
                           "); a clip cut by a power loss often ends before the camera's count.");
  }
  // The tool found more frames than it took, which is read as the last one being cut off; it is
  // noted only when the movie's frames could be counted.
  const bool lastCutOff = seen.framesFound > seen.framesTaken;
  if (lastCutOff && report.framesKnown) {
    addNote(attention, "the last frame (at byte " + std::to_string(seen.lastFrameOffset) +
                           ") is cut off by the end of the recording and is not in the movie.");
  }
  // Frames the log says were taken but the rebuilt movie lacks, by difference.
  if (report.framesKnown && seen.framesTaken > report.frames) {
    addNote(attention, std::to_string(seen.framesTaken - report.frames) +
                           " frames named in the log are not in the movie: see the log.");
  }
  if (code == kExitRecovered && !report.framesKnown) {
    addNote(attention, "the rebuilt movie could not be read back to count its frames.");
    addAdvice(attention, Advice::CheckRescuedMovie);
  }
  // Either the exit code or a nonzero count of unreadable parts brings the note, which carries the
  // count the lines gave.
  if (code == kExitSourceUnreadable || seen.unreadableParts > 0) {
    addNote(attention, std::to_string(seen.unreadableParts) +
                           " parts of the source could not be read (bad sectors?): the movie "
                           "holds every frame that could; see the log for where.");
    addAdvice(attention, Advice::ReadWithRetries);
  }
  const ExitFacts facts = exitFacts(code);
  std::string busy;
  std::string unchecked;
  // Each unrepaired WAV is sorted three ways: its folder was busy with another run, our own repair
  // was tried and failed (its own note), or neither, in which case it joins one list of names.
  // wavRepairs may be shorter than wavNames; a WAV past its end counts as untried.
  for (size_t i = 0; i < report.wavNames.size(); ++i) {
    if (report.wavRepaired[i]) continue;
    const std::string name = visibleText(report.wavNames[i]);
    const WavRepair own = i < report.wavRepairs.size() ? report.wavRepairs[i] : WavRepair();
    if (own.folderBusy) {
      busy += (busy.empty() ? "" : ", ") + name;
    } else if (own.tried && own.outcome != WavOutcome::Repaired) {
      wavAttention(name, own, attention);
    } else {
      // A copy that should stand and does not; where the audio step was
      // not reached, the exit code's note speaks for every WAV alike.
      unchecked += (unchecked.empty() ? "" : ", ") + name;
    }
  }
  if (!busy.empty()) {
    addNote(attention,
            "not repaired: " + busy + " (another prorescue run was working in this folder).");
    addAdvice(attention, Advice::WaitForOtherRun);
  }
  // The unchecked names are noted only when the exit code says the tool repairs audio; otherwise
  // the exit code's own note below covers them.
  if (facts.repairsAudio && !unchecked.empty()) {
    addNote(attention, "no whole repaired copy of " + unchecked + " was found: see the log.");
    addAdvice(attention, Advice::RunAgain);
  }
  // Codes outside the enum match no case and fall to the facts.known check after.
  switch (static_cast<ExitCode>(code)) {
    case kExitRecovered:
    case kExitSourceUnreadable:
      break;
    case kExitMetaFailed:
      addNote(attention, "0.mt is missing or unusable: nothing was written.");
      addAdvice(attention, Advice::CopyMeta);
      break;
    case kExitListingFailed:
      addNote(attention, "prorescue could not list the folder: nothing was written.");
      addAdvice(attention, Advice::ReadWithRetries);
      break;
    case kExitNoMovie:
      addNote(attention, "prorescue found no movie there: nothing was written.");
      addAdvice(attention, Advice::FindMovie);
      break;
    case kExitMovieFailed:
      unfinishedAttention(report, attention);
      break;
    case kExitNoFrame:
      addNote(attention,
              "no frame of the camera's ProRes was found (another encoder's frames, or none at "
              "all): no movie was written; the audio was repaired.");
      break;
    case kExitLinesLost:
      addNote(attention,
              "the movie is complete, but some of the tool's lines were lost: the log is not "
              "the whole record.");
      addAdvice(attention, Advice::RunAgain);
      break;
    case kExitSourceChanged:
      addNote(attention, "the movie changed while it was read (is it still being copied?).");
      addAdvice(attention, Advice::WaitForCopy);
      break;
    case kExitWindowSeekFailed:
    case kExitFrameSeekFailed:
      addNote(attention,
              "the source could not be read on: the movie holds the frames up to there and the "
              "audio was not repaired.");
      addAdvice(attention, Advice::ReadWithRetries);
      break;
    case kExitHungUp:
    case kExitInterrupted:
    case kExitTerminated:
      addNote(attention, "interrupted: nothing new was published there.");
      addAdvice(attention, Advice::RunAgain);
      break;
  }
  if (!facts.known) {
    // A code above 128 is read as a signal's number plus 128: 137 gives signal 9.
    if (code > 128) {
      addNote(attention, "prorescue was killed by signal " + std::to_string(code - 128) + ".");
      addAdvice(attention, Advice::RunAgain);
    } else {
      addNote(attention, "prorescue ended with a code this prorescue-card does not know.");
      addAdvice(attention, Advice::SameRelease);
    }
  }
  if (!report.logComplete) {
    addNote(attention, "the log could not be written whole (disk full?): it lacks some lines.");
  }
  // The notes about the movie's own sound come last.
  for (const std::string& note : soundAttention(report.sound)) addNote(attention, note);
}

// An empty name is written as JSON null, any other through addName, so a name that is not UTF-8
// still gets its hex field.
void addNameOrNull(JsonObject& object, const std::string& key, const std::string& name) {
  if (name.empty()) {
    addField(object, key, "null");
  } else {
    addName(object, key, name);
  }
}

// An unknown count is written as JSON null.
std::string numberOrNull(bool known, uint64_t value) {
  return known ? std::to_string(value) : "null";
}

// Strings as a JSON array on one line: a and b give ["a", "b"], none gives [].
std::string jsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + jsonString(items[i]);
  return text + "]";
}

// The clip's attention is worked out once and gives both its notes and its advice texts; fields
// that only a run has (ranIn, exitCode, framesFound) are null unless the state is Ran.
std::string clipJson(const ClipReport& report) {
  const bool ran = report.state == ClipState::Ran;
  const Attention attention = attentionOf(report);
  JsonObject clip;
  addName(clip, "folder", report.folder);
  addField(clip, "state", jsonString(stateKey(report.state)));
  addField(clip, "result", jsonString(resultWords(report)));
  addField(clip, "complete", isComplete(report) ? "true" : "false");
  addNameOrNull(clip, "ranIn", ran ? report.ranIn : "");
  addNameOrNull(clip, "movie", report.movieName);
  addField(clip, "exitCode", ran ? std::to_string(report.exitCode) : "null");
  addField(clip, "frames", numberOrNull(report.framesKnown, report.frames));
  // A negative camera count is never shown through the cast, since it gives null.
  addField(clip, "cameraFrames",
           numberOrNull(report.lines.cameraFrames >= 0,
                        static_cast<uint64_t>(report.lines.cameraFrames)));
  addField(clip, "framesFound", numberOrNull(ran, report.lines.framesFound));
  // The audio counts are null exactly where the table's audio column shows "-".
  const bool audioShown = audioText(report) != "-";
  addField(clip, "audioFiles", numberOrNull(audioShown, report.wavNames.size()));
  addField(clip, "audioRepaired", numberOrNull(audioShown, audioRepaired(report)));
  std::string wavs = "[";
  for (size_t i = 0; i < report.wavNames.size(); ++i) {
    JsonObject wav;
    addName(wav, "name", report.wavNames[i]);
    addField(wav, "repaired", report.wavRepaired[i] ? "true" : "false");
    // Each WAV object is closed here with "}", after its fields.
    wavs += (i == 0 ? "" : ", ") + wav.text + "}";
  }
  addField(clip, "wavs", wavs + "]");
  addNameOrNull(clip, "log", report.logPath);
  if (!report.to.empty()) addName(clip, "to", report.to);
  // earlierRun appears only when true.
  if (report.earlierRun) addField(clip, "earlierRun", "true");
  addField(clip, "movieSound", soundJson(report.sound));
  addField(clip, "attention", jsonList(attention.notes));
  std::vector<std::string> advice;
  for (const Advice a : attention.advice) advice.push_back(adviceText(a));
  addField(clip, "advice", jsonList(advice));
  return clip.text + "}";
}

}  // namespace

// No comma goes before a field while the object's text is a single character, so the first field
// follows the opening directly.
void addField(JsonObject& object, const std::string& key, const std::string& json) {
  object.text += (object.text.size() == 1 ? "" : ", ") + jsonString(key) + ": " + json;
}

// A name that is not UTF-8 also gets its bytes in hex under the key with "Hex" added, such as
// folderHex.
void addName(JsonObject& object, const std::string& key, const std::string& name) {
  addField(object, key, jsonString(name));
  if (!isUtf8(name)) addField(object, key + "Hex", jsonString(hexBytes(name)));
}

bool publishesMovie(int exitCode) {
  return exitFacts(exitCode).publishesMovie;
}

bool repairsAudio(int exitCode) {
  return exitFacts(exitCode).repairsAudio;
}

// The count of WAVs marked repaired.
unsigned audioRepaired(const ClipReport& report) {
  return static_cast<unsigned>(
      std::count(report.wavRepaired.begin(), report.wavRepaired.end(), true));
}

std::string resultWords(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Intact:
      return "intact, not touched";
    case ClipState::NotWritable:
      return "not rescued: the folder cannot be written";
    case ClipState::CopyFailed:
      // A copy cut short by interruption reads as not started; every other copy failure as not
      // rescued.
      return report.copy == FileCopyState::Pending || report.copy == FileCopyState::Interrupted
                 ? "not started: interrupted while copying"
                 : "not rescued: a file is not copied";
    case ClipState::RescuedOnCard:
      return "not rescued: the card holds an earlier rescue";
    case ClipState::LogFailed:
      return "not rescued: its log could not be made";
    case ClipState::ToolMissing:
      return "not rescued: prorescue not found";
    case ClipState::StartFailed:
      return "not rescued: prorescue could not be started";
    case ClipState::NotStarted:
      return "not started: interrupted";
    case ClipState::MovieMissing:
      return "movie missing";
    case ClipState::NoMeta:
      return "no 0.mt";
    case ClipState::NotListed:
      return "not searched: could not be listed";
    case ClipState::NotLookedAt:
      return "not searched: could not be looked at";
    case ClipState::Ran:
      break;
  }
  // A ran row takes the exit code's own words; an unknown code above 128 shows the whole code, 137
  // as "killed by a signal (137)", while the attention note gives the signal's number.
  const ExitFacts facts = exitFacts(report.exitCode);
  if (facts.known) return facts.words;
  if (report.exitCode > 128) {
    return "killed by a signal (" + std::to_string(report.exitCode) + ")";
  }
  return "ended with code " + std::to_string(report.exitCode);
}

const char* adviceText(Advice advice) {
  switch (advice) {
    case Advice::UseTo:
      return "run again with --to DEST on a writable disk: the card is then read, never written.";
    case Advice::FreeSpace:
      return "free some space where the clip is rescued (the movie needs as much as its .mov), "
             "or run again with --to DEST on a disk with room.";
    case Advice::LargerFileSystem:
      return "run again with --to DEST on a disk formatted exFAT, NTFS, APFS or ext4.";
    case Advice::WaitForOtherRun:
      return "wait for the other prorescue run to end, then run again.";
    case Advice::WaitForOtherCardRun:
      return "wait for the other prorescue-card run to end, or stop it (Ctrl-C), then run "
             "again: what it verified there is kept.";
    case Advice::PutCardBack:
      return "put the card back where it was and run prorescue-card again: what is verified is "
             "kept, and the rest is copied.";
    case Advice::RenameMovie:
      return "give the movie a shorter name, of characters the disk can hold, and run again.";
    case Advice::NotAFile:
      return "move away what has a camera file's name but is not a plain file (a folder, a "
             "device), so that the clip's own files are taken, and run again.";
    case Advice::UnreadableMovie:
      return "check that the movie may be read (its permissions); if the card is failing, copy "
             "the clip off it with a tool that retries (ddrescue) and run on the copy.";
    case Advice::ReadWithRetries:
      return "copy the clip off the card with a tool that retries unreadable parts (ddrescue) "
             "and run prorescue-card on the copy.";
    case Advice::CopyMeta:
      return "copy the clip's 0.mt from the card into its folder again and run again: without "
             "it the movie cannot be rebuilt.";
    case Advice::FindMovie:
      return "copy the clip's .mov from the card into its folder again and run again: without "
             "it there is nothing to rebuild.";
    case Advice::GatherClip:
      return "put the clip's 0.mt and movie (from the card) beside its WAV files and run again.";
    case Advice::CheckWavs:
      return "look at the WAV files named above: one that is empty or shorter than its 44-byte "
             "header holds no sound to save; for any other, put right what its line names and "
             "run again.";
    case Advice::WaitForCopy:
      return "wait until the clip is copied whole, then run again.";
    case Advice::RunAgain:
      return "run prorescue-card again to finish what was not done.";
    case Advice::InstallTool:
      return "install prorescue beside prorescue-card (or on the search path).";
    case Advice::SameRelease:
      return "install prorescue and prorescue-card from the same release; the log says what "
             "happened.";
    case Advice::ChooseAnotherTo:
      return "choose another --to DEST: folders there that hold another card's copy are never "
             "used.";
    case Advice::CheckToDisk:
      return "free space on the --to disk, or check it (write it, read it back), or choose "
             "another; then run again: what is verified there is kept.";
    case Advice::CheckFolders:
      return "look at the folders that could not be searched (permissions, or a failing card: "
             "copy it with ddrescue) and run again.";
    case Advice::CopyOutputsAway:
      return "copy the rescued outputs to another disk before trusting them.";
    case Advice::CheckRescuedMovie:
      return "check the rebuilt movie in a player, or run again.";
    case Advice::CopyCardHistory:
      return "copy the card's own ascmhl folders by hand: an offload's history cannot hold "
             "another's.";
    case Advice::CheckCardRescue:
      return "check the r_ files copied from the card in a player; to rescue the clip again, "
             "run prorescue-card on a copy of its folder without them.";
    case Advice::RecordByHand:
      return "ASC MHL holds UTF-8 names only: note the files named above by hand (their "
             "copies are verified).";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Intact gives nothing and NotStarted advice alone; every other state gives at least one note.
Attention attentionOf(const ClipReport& report) {
  Attention attention;
  switch (report.state) {
    case ClipState::Intact:
      break;
    case ClipState::Ran:
      ranAttention(report, attention);
      break;
    case ClipState::NotWritable:
      addNote(attention, "the folder cannot be written (a write-protected or read-only card).");
      addAdvice(attention, Advice::UseTo);
      break;
    case ClipState::CopyFailed:
      copyAttention(report, attention);
      break;
    case ClipState::RescuedOnCard:
      addNote(attention,
              "the card holds r_ files of an earlier rescue: they are copied as they "
              "are, and a rescue there would replace them.");
      addAdvice(attention, Advice::CheckCardRescue);
      break;
    case ClipState::LogFailed:
      addNote(attention, "no log could be made in " + visibleText(report.ranIn) + ".");
      addAdvice(attention, Advice::FreeSpace);
      break;
    case ClipState::ToolMissing:
      addNote(attention, "prorescue was not found.");
      addAdvice(attention, Advice::InstallTool);
      break;
    case ClipState::StartFailed:
      addNote(attention, "prorescue could not be started.");
      addAdvice(attention, Advice::RunAgain);
      break;
    case ClipState::NotStarted:
      addAdvice(attention, Advice::RunAgain);
      break;
    case ClipState::MovieMissing:
      addNote(attention,
              "0.mt is here, but no movie prorescue would take (a .mov whose second "
              "character is not _).");
      addAdvice(attention, Advice::FindMovie);
      break;
    case ClipState::NoMeta:
      // A NoMeta folder with no movie held only WAVs and is told to gather the clip; one with a
      // movie lacks only its 0.mt.
      addNote(attention, report.movieName.empty()
                             ? "WAV files without a 0.mt and a movie: prorescue cannot repair "
                               "them here."
                             : visibleText(report.movieName) +
                                   " is broken, and without a 0.mt beside it it cannot be "
                                   "rebuilt.");
      addAdvice(attention, report.movieName.empty() ? Advice::GatherClip : Advice::CopyMeta);
      break;
    case ClipState::NotListed:
      addNote(attention, "the folder could not be listed: what it holds was not looked at.");
      addAdvice(attention, Advice::CheckFolders);
      break;
    case ClipState::NotLookedAt:
      addNote(attention,
              "the system would not say what this is: if a folder, it was not "
              "searched.");
      addAdvice(attention, Advice::CheckFolders);
      break;
  }
  return attention;
}

// Intact is complete and every failure state is not. A ran row is complete only when the tool
// recovered, the movie's frames were counted and equal those the log says were taken, every WAV
// was repaired, the log was written whole and the movie's sound did not fail.
bool isComplete(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Intact:
      return true;
    case ClipState::Ran:
      return report.exitCode == kExitRecovered && report.framesKnown &&
             report.frames == report.lines.framesTaken &&
             audioRepaired(report) == report.wavNames.size() && report.logComplete &&
             !soundFailed(report.sound);
    case ClipState::NotWritable:
    case ClipState::CopyFailed:
    case ClipState::RescuedOnCard:
    case ClipState::LogFailed:
    case ClipState::ToolMissing:
    case ClipState::StartFailed:
    case ClipState::NotStarted:
    case ClipState::MovieMissing:
    case ClipState::NoMeta:
    case ClipState::NotListed:
    case ClipState::NotLookedAt:
      return false;
  }
  return false;
}

std::string copyStateWords(FileCopyState state) {
  switch (state) {
    // Skipped is worded as copied and verified, like Verified; NotRecordable is copied and
    // verified too, only left out of the record.
    case FileCopyState::Verified:
    case FileCopyState::Skipped:
      return "copied and verified";
    case FileCopyState::Pending:
      return "not copied: interrupted first";
    case FileCopyState::Interrupted:
      return "not copied: interrupted while copying";
    case FileCopyState::NotCopied:
      return "not copied: not a plain file";
    case FileCopyState::ReadFailed:
      return "not copied: the card could not be read";
    case FileCopyState::ChangedOnCard:
      return "not copied: it changed on the card";
    case FileCopyState::DiskFull:
      return "not copied: the disk is full";
    case FileCopyState::FileTooLarge:
      return "not copied: too large for the disk's file system (4 GiB on FAT32)";
    case FileCopyState::NameRefused:
      return "not copied: the disk refuses its name";
    case FileCopyState::WriteFailed:
      return "not copied: writing failed";
    case FileCopyState::Mismatch:
      return "not copied: read back from the disk, it differs from the card";
    case FileCopyState::ReadBackFailed:
      return "not copied: it could not be read back from the disk";
    case FileCopyState::NoFolder:
      return "not copied: its folder could not be made";
    case FileCopyState::NotRecordable:
      return "copied and verified, not recorded: ASC MHL cannot hold its name";
  }
  return "not copied";
}

// Returns whether an advice was set; advice is left untouched when it returns false. A full disk,
// failed write, mismatch, failed read-back and missing folder all point at the --to disk.
bool copyAdvice(FileCopyState state, Advice& advice) {
  switch (state) {
    case FileCopyState::Verified:
    case FileCopyState::Skipped:
      return false;
    case FileCopyState::Pending:
    case FileCopyState::Interrupted:
      advice = Advice::RunAgain;
      return true;
    case FileCopyState::NotCopied:
      advice = Advice::NotAFile;
      return true;
    case FileCopyState::ReadFailed:
      advice = Advice::ReadWithRetries;
      return true;
    case FileCopyState::ChangedOnCard:
      advice = Advice::WaitForCopy;
      return true;
    case FileCopyState::FileTooLarge:
      advice = Advice::LargerFileSystem;
      return true;
    case FileCopyState::NameRefused:
      advice = Advice::RenameMovie;
      return true;
    case FileCopyState::DiskFull:
    case FileCopyState::WriteFailed:
    case FileCopyState::Mismatch:
    case FileCopyState::ReadBackFailed:
    case FileCopyState::NoFolder:
      advice = Advice::CheckToDisk;
      return true;
    case FileCopyState::NotRecordable:
      advice = Advice::RecordByHand;
      return true;
  }
  return false;
}

std::string summaryTable(const std::vector<ClipReport>& reports, const std::string& middle,
                         const std::vector<Noted>& more) {
  // A column for the destination only when rows go to more than one.
  std::vector<std::string> tos;
  // Distinct destinations in first-seen order; rows without one do not count.
  for (const ClipReport& report : reports) {
    if (!report.to.empty() && std::find(tos.begin(), tos.end(), report.to) == tos.end()) {
      tos.push_back(report.to);
    }
  }
  const bool toColumn = tos.size() > 1;
  std::vector<std::string> heads = {"folder", "result", "frames", "audio", "log"};
  // The to column goes right after folder, so rows[i][1] is the destination wherever toColumn
  // holds, as the sound labels below rely on.
  if (toColumn) heads.insert(heads.begin() + 1, "to");
  std::vector<std::vector<std::string>> rows;
  for (const ClipReport& report : reports) {
    rows.push_back({visibleText(report.folder), resultWords(report), frameText(report),
                    audioText(report), report.logPath.empty() ? "-" : visibleText(report.logPath)});
    if (toColumn) {
      rows.back().insert(rows.back().begin() + 1, report.to.empty() ? "-" : visibleText(report.to));
    }
  }
  std::vector<size_t> widths;
  // Widths are in display columns, not bytes, so cells of multibyte or wide characters line up.
  for (const std::string& head : heads) widths.push_back(displayColumns(head));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], displayColumns(row[i]));
    }
  }
  // Each cell but the last is padded to its column's width plus two spaces: "ab" in a column 6
  // wide gets 6 spaces. The last cell is left bare, so no line ends in spaces.
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i + 1 == cells.size()) {
        text += cells[i];
        break;
      }
      text += cells[i] + std::string(widths[i] - displayColumns(cells[i]) + 2, ' ');
    }
    return text + "\n";
  };
  // An empty report list gets no heading; middle is set off by a blank line only when text comes
  // before it.
  std::string text = reports.empty() ? "" : line(heads);
  for (const auto& row : rows) text += line(row);
  if (!middle.empty()) text += (text.empty() ? "" : "\n") + middle;
  // Advice in the order it is first needed, with the folders (and files)
  // it concerns.
  struct Concerned {
    Advice advice;
    std::vector<std::string> labels;
    size_t folders = 0;
  };
  std::vector<Concerned> advice;
  std::string attention;
  // A note line, label included, is added only if that text is not already in attention. Advice is
  // grouped by kind, each label listed once, and folders counts how many of those labels come from
  // clip rows.
  const auto take = [&](const std::string& label, const Attention& said, bool folder) {
    for (const std::string& note : said.notes) {
      // A clip copied to several drives may need the same words for each.
      const std::string line = label + ": " + note + "\n";
      if (attention.find(line) == std::string::npos) attention += line;
    }
    for (const Advice a : said.advice) {
      auto known = std::find_if(advice.begin(), advice.end(),
                                [a](const Concerned& entry) { return entry.advice == a; });
      // An advice seen for the first time gets its entry at the end, keeping the order in which
      // advice was first needed.
      if (known == advice.end()) known = advice.insert(advice.end(), Concerned{a, {}, 0});
      if (std::find(known->labels.begin(), known->labels.end(), label) != known->labels.end()) {
        continue;
      }
      known->labels.push_back(label);
      // The bool adds 1 for a clip row's label and 0 for one from more.
      known->folders += folder;
    }
  };
  // Clip rows are labelled by their visible folder and count as folders; the entries of more by
  // their own label, and count as files.
  for (size_t i = 0; i < reports.size(); ++i) take(rows[i][0], attentionOf(reports[i]), true);
  for (const Noted& noted : more) take(visibleText(noted.label), noted.attention, false);
  std::string sound;
  for (size_t i = 0; i < reports.size(); ++i) {
    // A row whose sound has nothing to say gives an empty line and is left out.
    const std::string line = soundLine(reports[i].sound);
    // Each destination's copy is rescued on its own.
    const std::string label = toColumn ? rows[i][0] + " in " + rows[i][1] : rows[i][0];
    if (!line.empty()) sound += label + ": " + line + "\n";
  }
  // After the table and middle come, in this order, the sound, the notes and the advice.
  if (!sound.empty()) text += "\nsound inside the movies:\n" + sound;
  if (!attention.empty()) text += "\nneeds attention:\n" + attention;
  if (!advice.empty()) {
    text += "\nwhat to do:\n";
    for (const Concerned& entry : advice) {
      const size_t count = entry.labels.size();
      // The word for several labels: all folders, no folder, or a mix, so three labels of which
      // two are folders print "3 folders and files"; a single label is printed by itself.
      const std::string what = entry.folders == count ? " folders"
                               : entry.folders == 0   ? " files"
                                                      : " folders and files";
      text += count == 1 ? entry.labels[0] : std::to_string(count) + what;
      text += std::string(": ") + adviceText(entry.advice) + "\n";
    }
  }
  return text;
}

// The clips go out as one JSON array, then offloads when given (inserted as JSON text already
// made), the advice of every clip and of more in first-seen order, and the overall flags; exitCode
// closes the object with no comma after it.
std::string summaryJson(const std::vector<ClipReport>& reports, bool allComplete, int exitCode,
                        const std::string& offloads, const std::vector<Noted>& more) {
  std::string text = kJsonOpening;
  text += "  \"version\": " + jsonString(PRORESCUE_VERSION) + ",\n  \"clips\": [";
  std::vector<Advice> advice;
  const auto take = [&](const Attention& said) {
    for (const Advice a : said.advice) {
      if (std::find(advice.begin(), advice.end(), a) == advice.end()) advice.push_back(a);
    }
  };
  for (size_t i = 0; i < reports.size(); ++i) {
    text += (i == 0 ? "\n    " : ",\n    ") + clipJson(reports[i]);
    take(attentionOf(reports[i]));
  }
  for (const Noted& noted : more) take(noted.attention);
  // An empty clip list closes on the same line, as "[]".
  text += reports.empty() ? "],\n" : "\n  ],\n";
  if (!offloads.empty()) text += "  \"offloads\": " + offloads + ",\n";
  std::vector<std::string> adviceTexts;
  for (const Advice a : advice) adviceTexts.push_back(adviceText(a));
  text += "  \"advice\": " + jsonList(adviceTexts) + ",\n";
  text += std::string("  \"allComplete\": ") + (allComplete ? "true" : "false") + ",\n";
  text += "  \"exitCode\": " + std::to_string(exitCode) + "\n}\n";
  return text;
}
