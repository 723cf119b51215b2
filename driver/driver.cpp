// The stages of a run, in order, each entered only when the one before it
// succeeded; the exit code names the stage at which the run stopped.
#include "driver/driver.h"

#include <cstdio>
#include <cstring>

#include "audio/wav.h"
#include "driver/scanner.h"
#include "movie/recovery_context.h"
#include "platform/memory.h"
#include "platform/publish.h"

namespace {

// Room for any name a file system holds in one entry: 255 bytes on Linux,
// 255 UTF-16 units (at most 765 bytes of UTF-8) on Windows and macOS. It is
// taken before the listing starts, so that no listed name needs memory.
constexpr size_t kLongestEntryName = 1023;

bool endsWithIgnoringCase(const std::string& name, const char* extension) {
  const size_t tail = name.size() - 4;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[tail + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i]) return false;
  }
  return true;
}

// Outputs of an earlier run ("r_...") and our temporary files are never
// taken as inputs.
bool isCandidateName(const std::string& name) {
  return name.size() >= 5 && !isIgnoredByListing(name);
}

// The scan has ended; the exit code says whether the output is complete.
int scanExitCode(ScanOutcome outcome, const ScanStats& stats) {
  switch (outcome) {
    case ScanOutcome::WindowSeekFailed:
      return kExitWindowSeekFailed;
    case ScanOutcome::FrameSeekFailed:
      return kExitFrameSeekFailed;
    case ScanOutcome::EndOfSource:
      break;
  }
  if (stats.framesRefused > 0) return kExitMovieFailed;
  if (stats.unreadableRegions > 0) return kExitSourceUnreadable;
  return kExitRecovered;
}

// An audio file that cannot be taken leaves the code as it is; one that
// could not be read, or whose copy could not be written, means the run's
// output is incomplete.
int audioExitCode(int code, WavOutcome outcome) {
  switch (outcome) {
    case WavOutcome::Repaired:
    case WavOutcome::Refused:
      return code;
    case WavOutcome::Unreadable:
      return code == kExitRecovered ? kExitSourceUnreadable : code;
    case WavOutcome::CopyFailed:
      return kExitMovieFailed;
  }
  return code;
}

struct RunState {
  SourceFiles files;
  std::string outputPath;  // empty until the movie is about to be created
  std::string outputName;  // "r_" + the movie's name, as the user knows the output
  // Whether the movie holds every frame of the source, which decides
  // whether it may replace a movie already at its name.
  bool movieComplete = false;
};

// Memory that the run needs before its movie exists could not be had; the
// movie is the output it was for.
int movieNotCreated() {
  std::fputs("Failed to create new movie!", stdout);
  return kExitMovieFailed;
}

bool formOutputNames(RunState& run) {
  std::string folder;
  if (!currentFolder(folder) || !outputMoviePath(folder, run.files.movieName, run.outputPath)) {
    return false;
  }
  const size_t nameLength = run.files.movieName.size() + 2;
  if (!reserveNothrow(run.outputName, nameLength)) return false;
  run.outputName.assign(run.outputPath, run.outputPath.size() - nameLength, nameLength);
  return true;
}

// The state the listing fills: the names chosen so far, and the entry being
// considered, both in room taken before the listing began.
struct ListingState {
  SourceFiles* files;
  std::string entry;
};

void considerListedEntry(const char* name, void* context) {
  ListingState& state = *static_cast<ListingState*>(context);
  const size_t length = std::strlen(name);
  if (length > kLongestEntryName) return;  // longer than any file system's name: not a file
  state.entry.assign(name, length);
  considerEntry(*state.files, state.entry);
}

void clearSourceFiles(SourceFiles& files) {
  files.movieName.clear();
  files.firstWavName.clear();
  files.secondWavName.clear();
}

int runStages(RecoveryContext& context, RunState& run) {
  SourceFiles& files = run.files;
  if (!context.readRecordingMeta()) {
    std::puts("failed to read meta.");
    return kExitMetaFailed;
  }
  const ShotInfo& shot = context.meta.shot;
  std::printf("%dx%d@%f\n", shot.width(), shot.height(), static_cast<double>(shot.reportedRate()));

  switch (findSourceFiles(files)) {
    case ListingOutcome::Listed:
      break;
    case ListingOutcome::Failed:
      std::fputs("Err open dir.\n", stdout);
      return kExitListingFailed;
    case ListingOutcome::OutOfMemory:
      return movieNotCreated();
  }
  if (files.movieName.empty()) {
    std::puts("can't find mov file.");
    return kExitNoMovie;
  }
  if (!formOutputNames(run)) return movieNotCreated();
  if (!context.createMovie(run.outputPath)) return kExitMovieFailed;
  File source;
  if (!source.openForReading(files.movieName)) {
    std::puts("unable to open source!");
    return kExitMovieFailed;
  }
  ScanStats stats;
  const ScanOutcome outcome = scanFrames(context, source, stats);
  source.close();
  run.movieComplete = outcome == ScanOutcome::EndOfSource && stats.framesRefused == 0;
  if (outcome != ScanOutcome::EndOfSource) return scanExitCode(outcome, stats);
  int code = scanExitCode(outcome, stats);
  for (const std::string* wav : {&files.firstWavName, &files.secondWavName}) {
    if (!wav->empty()) code = audioExitCode(code, repairWav(*wav));
  }
  return code;
}

void reportKept(const std::string& outputName) {
  std::printf("%s already exists and was kept: this run's movie lacks frames and was not saved.\n",
              outputName.c_str());
}

}  // namespace

void considerEntry(SourceFiles& files, const std::string& name) {
  if (!isCandidateName(name)) return;
  if (endsWithIgnoringCase(name, ".mov")) {
    files.movieName = name;
  } else if (endsWithIgnoringCase(name, ".wav")) {
    if (files.firstWavName.empty()) {
      files.firstWavName = name;
    } else {
      files.secondWavName = name;
    }
  }
}

ListingOutcome findSourceFiles(SourceFiles& files, const std::string& folder) {
  clearSourceFiles(files);
  ListingState state{&files, {}};
  for (std::string* room :
       {&files.movieName, &files.firstWavName, &files.secondWavName, &state.entry}) {
    if (!reserveNothrow(*room, kLongestEntryName)) return ListingOutcome::OutOfMemory;
  }
  if (!forEachFolderEntry(folder, considerListedEntry, &state)) {
    // What a part of the listing chose may not be what the whole would.
    clearSourceFiles(files);
    return ListingOutcome::Failed;
  }
  return ListingOutcome::Listed;
}

bool outputMoviePath(const std::string& folder, const std::string& movieName, std::string& path) {
  path.clear();
  if (!reserveNothrow(path, folder.size() + 3 + movieName.size())) return false;
  path.append(folder).append(1, kPathSeparator).append("r_").append(movieName);
  return true;
}

int runRecovery() {
  RecoveryContext context;
  RunState run;
  int code = runStages(context, run);
  // Finishing is the run's last step; a movie that did not reach the disk
  // whole must not leave the run looking successful.
  switch (context.finishMovie(run.movieComplete)) {
    case MovieFinish::Finished:
      break;
    case MovieFinish::WriteFailed:
      std::puts("Failed to write movie file!");
      if (!run.outputPath.empty() && inspectEntry(run.outputPath).exists) {
        reportKept(run.outputName);
      }
      code = kExitMovieFailed;
      break;
    case MovieFinish::KeptExisting:
      reportKept(run.outputName);  // the code already says the movie lacks frames
      break;
    case MovieFinish::NotFlushed:
      printNotFlushed(run.outputName);
      code = kExitMovieFailed;
      break;
  }
  return code;
}
