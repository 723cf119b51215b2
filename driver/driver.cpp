// The stages of a run, in order, each entered only when the one before it
// succeeded; the exit code names the stage at which the run stopped.
#include "driver/driver.h"

#include <cstdio>

#include "audio/wav.h"
#include "driver/listing.h"
#include "driver/scanner.h"
#include "movie/recovery_context.h"
#include "platform/interruption.h"
#include "platform/memory.h"
#include "platform/publish.h"

namespace {

// The scan has ended; the exit code says whether the output is complete.
int scanExitCode(ScanOutcome outcome, const ScanStats& stats) {
  switch (outcome) {
    case ScanOutcome::WindowSeekFailed:
      return kExitWindowSeekFailed;
    case ScanOutcome::FrameSeekFailed:
      return kExitFrameSeekFailed;
    case ScanOutcome::EndOfSource:
    case ScanOutcome::Interrupted:  // the run ends as interrupted, whatever this says
      break;
  }
  if (stats.framesRefused > 0) return kExitMovieFailed;
  if (stats.unreadableRegions > 0) return kExitSourceUnreadable;
  return kExitRecovered;
}

// An input that changed while it was read explains an incomplete or empty
// result better than anything but a failure to write.
int changedInputCode(int code) {
  const bool explained =
      code == kExitRecovered || code == kExitSourceUnreadable || code == kExitNoFrame;
  return explained ? kExitSourceChanged : code;
}

// An audio file that cannot be taken leaves the code as it is; one that
// could not be read, or whose copy could not be written, means the run's
// output is incomplete.
int audioExitCode(int code, WavOutcome outcome) {
  switch (outcome) {
    case WavOutcome::Changed:
      return changedInputCode(code);
    case WavOutcome::Repaired:
    case WavOutcome::Refused:
    case WavOutcome::Interrupted:  // the run ends as interrupted
      return code;
    case WavOutcome::Unreadable:
      return code == kExitRecovered ? kExitSourceUnreadable : code;
    case WavOutcome::CopyFailed:
      return kExitMovieFailed;
  }
  return code;
}

// Everything a run makes before its outputs are published at its end.
struct RunState {
  SourceFiles files;
  std::string outputName;  // "r_" + the movie's name, in the working folder
  // Whether the movie holds every frame of the source, which decides
  // whether it may replace a movie already at its name.
  bool movieComplete = false;
  // The scan reached the end of the source without taking a frame: there is
  // no movie to publish.
  bool noFrame = false;
  ScanStats stats;
  // The movie once finished, and the audio copies once written: each
  // published at the run's end, or dropped.
  RunOutputs outputs;
};

const std::string& wavName(const RunState& run, size_t slot) {
  return slot == 0 ? run.files.firstWavName : run.files.secondWavName;
}

// Memory that the run needs before its movie exists could not be had; the
// movie is the output it was for.
int movieNotCreated() {
  std::fputs("Failed to create new movie!", stdout);
  return kExitMovieFailed;
}

// The outputs are named relative to the working folder, which is the folder
// the run holds (its lock and every input are there): a folder renamed or
// replaced while the run works keeps its outputs, and nothing is ever
// written into another folder that takes its old path.
bool formOutputNames(RunState& run) {
  const size_t nameLength = run.files.movieName.size() + 2;
  if (!reserveNothrow(run.outputName, nameLength)) return false;
  run.outputName.assign("r_").append(run.files.movieName);
  return true;
}

// Every stage looks for an interruption before it starts; the caller then
// ends the run as interrupted, whatever the code says.
int runStages(RecoveryContext& context, RunState& run) {
  if (!context.readRecordingMeta()) {
    std::puts("failed to read meta.");
    return kExitMetaFailed;
  }
  const ShotInfo& shot = context.meta.shot;
  std::printf("%dx%d@%f\n", shot.width(), shot.height(), static_cast<double>(shot.reportedRate()));

  if (pendingInterruption() != 0) return kExitRecovered;
  switch (findSourceFiles(run.files)) {
    case ListingOutcome::Listed:
      break;
    case ListingOutcome::Failed:
      std::fputs("Err open dir.\n", stdout);
      return kExitListingFailed;
    case ListingOutcome::OutOfMemory:
      return movieNotCreated();
  }
  if (run.files.movieName.empty()) {
    std::puts("can't find mov file.");
    return kExitNoMovie;
  }
  if (pendingInterruption() != 0) return kExitRecovered;
  if (!formOutputNames(run)) return movieNotCreated();
  if (!context.createMovie(run.outputName)) return kExitMovieFailed;
  File source;
  if (!source.openForReading(run.files.movieName)) {
    std::puts("unable to open source!");
    return kExitMovieFailed;
  }
  FileIdentity opened;
  const bool openedKnown = source.identify(opened);
  const ScanOutcome outcome = scanFrames(context, source, run.stats);
  if (outcome == ScanOutcome::Interrupted) return kExitRecovered;
  const bool changed = !openedKnown || changedSince(opened, source, run.files.movieName);
  source.close();
  int code = scanExitCode(outcome, run.stats);
  run.noFrame = outcome == ScanOutcome::EndOfSource && context.output.samples.empty() &&
                run.stats.framesRefused == 0;
  if (run.noFrame) {
    std::printf("no frame was found in %s: no movie was written.\n", run.files.movieName.c_str());
    if (code == kExitRecovered) code = kExitNoFrame;
  }
  if (changed) {
    std::printf(
        "%s changed while it was read (is it still being copied?): run again once it is "
        "complete.\n",
        run.files.movieName.c_str());
    code = changedInputCode(code);
  }
  run.movieComplete = outcome == ScanOutcome::EndOfSource && run.stats.framesRefused == 0 &&
                      run.stats.unreadableRegions == 0 && !changed;
  if (outcome != ScanOutcome::EndOfSource) return code;
  for (size_t slot = 0; slot < 2; ++slot) {
    if (pendingInterruption() != 0) return code;
    if (!wavName(run, slot).empty()) {
      RunOutput& copy = run.outputs.copies[slot];
      const WavOutcome written = writeRepairedCopy(wavName(run, slot), copy.pending);
      // A copy of an input that changed while it was read replaces nothing.
      copy.replaceExisting = written != WavOutcome::Changed;
      code = audioExitCode(code, written);
    }
  }
  return code;
}

void reportKept(const std::string& outputName) {
  std::printf("%s already exists and was kept: this run's movie lacks frames and was not saved.\n",
              outputName.c_str());
}

// Nothing new stands under a final name: every temporary file is removed
// before the line is printed.
int endInterrupted(int exitCode, RunState& run) {
  abandonOutputs(run.outputs);
  std::puts("interrupted: nothing new was published, the folder's files are as they were.");
  return exitCode;
}

// The movie's part of the publishing step: its lines, and the exit code.
int reportMovie(int code, const std::string& movieName, CommitOutcome outcome) {
  switch (outcome) {
    case CommitOutcome::Published:
    case CommitOutcome::Interrupted:
      return code;
    case CommitOutcome::KeptExisting:
      reportKept(movieName);  // the code already says the movie lacks frames
      return code;
    case CommitOutcome::NotFlushed:
      printNotFlushed(movieName);
      return kExitMovieFailed;
    case CommitOutcome::NameRefused:
      printNameRefused(movieName);
      std::puts("Failed to write movie file!");
      return kExitMovieFailed;
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
      std::puts("Failed to write movie file!");
      if (inspectEntry(movieName).exists) reportKept(movieName);
      return kExitMovieFailed;
  }
  return kExitMovieFailed;
}

// After a run whose movie ran out of room, what it could keep, and why.
void reportNoRoom(RoomShortage why, const std::string& movieName, bool published, uint64_t samples,
                  uint64_t framesFound) {
  const char* reason = "";
  switch (why) {
    case RoomShortage::None:
      return;
    case RoomShortage::DiskFull:
      reason = "the disk is full";
      break;
    case RoomShortage::FileTooLarge:
      reason = "the movie reached the largest file allowed here (4 GiB on FAT32)";
      break;
  }
  const auto held = static_cast<unsigned long long>(samples);
  const auto found = static_cast<unsigned long long>(framesFound);
  if (published) {
    std::printf("%s: %s holds %llu of the %llu frames found.\n", reason, movieName.c_str(), held,
                found);
  } else {
    std::printf("%s: %llu of the %llu frames found fitted, and no new %s was saved.\n", reason,
                held, found, movieName.c_str());
  }
}

}  // namespace

int exitCodeAfterLines(int code) {
  const bool linesLost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  return linesLost && code == kExitRecovered ? kExitLinesLost : code;
}

// One run per folder: a second run refuses before it reads or writes
// anything. Temporary files of killed runs are removed only while this run
// holds the folder's lock, when none can belong to a run still working.
int runRecovery() {
  FolderLock lock;
  switch (lockFolder(lock, ".")) {
    case FolderLockOutcome::HeldByAnotherRun:
      std::puts(
          "another prorescue run is working in this folder: nothing was done; run again when it "
          "has ended.");
      return kExitMovieFailed;
    case FolderLockOutcome::Held:
      removeStaleTemporaries("");
      break;
    case FolderLockOutcome::Unavailable:
      break;
  }
  RecoveryContext context;
  RunState run;
  int code = runStages(context, run);
  const uint64_t samples = context.output.samples.size();
  // Finishing the movie is the run's last step but one; it writes the index
  // into the file, which stays under its temporary name until the end.
  RunOutput& movie = run.outputs.movie;
  if (run.noFrame) context.dropMovie();
  const bool movieWritten =
      context.finishMovie(run.movieComplete, &movie.pending) == MovieFinish::Finished;
  if (const int interrupted = pendingInterruption()) return endInterrupted(interrupted, run);

  // Publishing is one step for every output, so that an interruption before
  // it leaves the folder as it was. A movie that was not written whole
  // takes no part.
  if (!movieWritten) abandonOutput(movie.pending);
  movie.replaceExisting = run.movieComplete;
  if (!publishOutputs(run.outputs, "")) return endInterrupted(pendingInterruption(), run);

  const std::string& movieName = run.outputName;
  bool moviePublished = false;
  if (movie.entered) {
    moviePublished =
        movie.outcome == CommitOutcome::Published || movie.outcome == CommitOutcome::NotFlushed;
    code = reportMovie(code, movieName, movie.outcome);
  } else if (!movieWritten) {
    code = reportMovie(code, movieName, CommitOutcome::WriteFailed);
  }
  reportNoRoom(movie.pending.file.roomShortage(), movieName, moviePublished, samples,
               samples + run.stats.framesRefused);
  for (size_t slot = 0; slot < 2; ++slot) {
    const RunOutput& copy = run.outputs.copies[slot];
    if (copy.entered) {
      code = audioExitCode(code, reportCopyPublished("r_" + wavName(run, slot), copy.outcome));
    }
  }
  return code;
}
