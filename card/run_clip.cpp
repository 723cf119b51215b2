// The child's output is read as it comes and never held back: the tool
// blocks on a full pipe, so a slow reader would slow the rescue.
#include "card/run_clip.h"

#include <ctime>

#include "card/movie_shape.h"
#include "card/other_wavs.h"
#include "card/paths.h"
#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// How long a wait for the child's output lasts before an interruption is
// looked at again.
constexpr int kWaitMilliseconds = 200;
// Logs of one second in one folder: more would mean something else is wrong.
constexpr int kMostLogNames = 1000;

// l_prorescue-card-<date>-<time>-<n>.log, made exclusively: an earlier
// log, or anything else at the name, is never written over.
CreateOutcome createLog(const std::string& folder, File& log, std::string& path) {
  const std::time_t now = std::time(nullptr);
  char stamp[32] = "0";
  const std::tm* local = std::localtime(&now);
  if (local != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", local);
  for (int n = 1; n <= kMostLogNames; ++n) {
    const std::string name = std::string(kLogPrefix) + stamp + "-" + std::to_string(n) + ".log";
    path = joinPath(folder, name);
    const CreateOutcome made = log.createNew(path);
    if (made != CreateOutcome::NameTaken) return made;
  }
  return CreateOutcome::Failed;
}

}  // namespace

// Every WAV of the folder counts, and a repaired copy keeps the file's
// length: only its header is new. The tool repairs the two its listing
// takes; ours repairs the others only after a run that repaired those, and
// a copy of one it did not repair this time (an earlier one's) is no
// repair of this run's.
void countRepairedAudio(const ClipFolder& clip, ClipReport& report) {
  report.wavRepaired.assign(report.wavNames.size(), false);
  if (!repairsAudio(report.exitCode)) return;
  for (size_t i = 0; i < report.wavNames.size(); ++i) {
    const std::string& name = report.wavNames[i];
    const bool taken = name == clip.firstWavName || name == clip.secondWavName;
    if (!taken && i < report.wavRepairs.size() &&
        !(report.wavRepairs[i].tried && report.wavRepairs[i].outcome == WavOutcome::Repaired)) {
      continue;
    }
    uint64_t original = 0;
    uint64_t repaired = 0;
    report.wavRepaired[i] = fileSize(joinPath(clip.path, name), original) &&
                            fileSize(joinPath(clip.path, "r_" + name), repaired) &&
                            original == repaired;
  }
}

namespace {

// Pumps the child's output into the log and the progress display until it
// ends; an interruption is passed on to the child once.
void pump(ChildProcess& child, File& log, ProgressState& progress, ClipReport& report) {
  static char buffer[kReadChunk];
  uint64_t logged = 0;
  bool passedOn = false;
  for (;;) {
    const int interruption = pendingInterruption();
    if (interruption != 0 && !passedOn) {
      interruptChild(child, interruption);
      passedOn = true;
    }
    size_t count = 0;
    const ChildOutput read =
        readChildOutput(child, buffer, sizeof buffer, count, kWaitMilliseconds);
    if (read == ChildOutput::End || read == ChildOutput::Failed) break;
    if (read == ChildOutput::Quiet) continue;
    if (report.logComplete && log.writeAt(logged, buffer, count)) {
      logged += count;
    } else {
      report.logComplete = false;
    }
    takeToolOutput(report.lines, buffer, count);
    showProgress(progress, report.lines);
  }
  finishToolOutput(report.lines);
}

}  // namespace

void runClip(const ClipFolder& clip, const std::string& tool, ProgressState& progress,
             ClipReport& report) {
  report.ranIn = clip.path;
  report.movieName = clip.movieName;
  File log;
  switch (createLog(clip.path, log, report.logPath)) {
    case CreateOutcome::Created:
      break;
    case CreateOutcome::NameTaken:
    case CreateOutcome::Refused:
    case CreateOutcome::Failed:
      report.logPath.clear();
      report.state = ClipState::LogFailed;
      return;
  }
  fileSize(joinPath(clip.path, clip.movieName), report.sourceSize);
  report.lines.sourceSize = report.sourceSize;
  progress.sourceSize = report.sourceSize;
  startClipProgress(progress, clip.path);
  ChildProcess child;
  switch (startChild(child, tool, clip.path)) {
    case StartOutcome::Started:
      break;
    case StartOutcome::NotFound:
      report.state = ClipState::ToolMissing;
      log.close();
      return;
    case StartOutcome::Failed:
      report.state = ClipState::StartFailed;
      log.close();
      return;
  }
  pump(child, log, progress, report);
  report.exitCode = waitForChild(child);
  report.state = ClipState::Ran;
  // The log is the record of what was done: it reaches the disk as the
  // tool's outputs do.
  if (!log.flush() || !log.close()) report.logComplete = false;
  if (publishesMovie(report.exitCode)) {
    report.framesKnown =
        countMovieFrames(joinPath(clip.path, "r_" + clip.movieName), report.frames);
  }
  repairOtherWavs(clip, report);
  countRepairedAudio(clip, report);
  // Why a run could not finish is told by the folder as it is now.
  if (report.exitCode == kExitMovieFailed) {
    report.folderWritable = folderAccess(clip.path) == FolderAccess::Writable;
    report.movieIsFile = inspectEntry(joinPath(clip.path, clip.movieName)).isFile;
  }
  finishClipProgress(progress, report.lines);
}
