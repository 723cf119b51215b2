// Finds what each path holds, rescues the clips whose movies are broken (in
// place, or in a verified copy under --to), shows where it is, and ends with
// a summary whose every row is true: frame counts from the movies
// themselves, words from the tool's exit codes, and an exit code of 0 only
// when every clip found is whole.
#include "card/front_door.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "card/arguments.h"
#include "card/clip_copy.h"
#include "card/clip_finder.h"
#include "card/movie_shape.h"
#include "card/pictures.h"
#include "card/progress.h"
#include "card/report_facts.h"
#include "card/report_page.h"
#include "card/run_clip.h"
#include "card/sound_step.h"
#include "card/summary.h"
#include "card/text.h"
#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/publish.h"

#ifndef PRORESCUE_VERSION
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

void sayOnStandardError(const std::string& problem) {
  writeStandardError("prorescue-card: " + visibleText(problem) + "\n");
}

int usageError(const std::string& problem) {
  sayOnStandardError(problem);
  writeStandardError(kUsage);
  return kExitUsage;
}

bool separatesFolders(char c) {
  return std::strchr(kFolderSeparators, c) != nullptr;
}

std::string inside(const std::string& folder, const std::string& name) {
  if (!folder.empty() && separatesFolders(folder.back())) return folder + name;
  return folder + kPathSeparator + name;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && separatesFolders(path.back())) path.pop_back();
  return path;
}

// The absolute name of a folder that may not exist yet, through its parent.
std::string absoluteFolder(const std::string& path) {
  if (isFolder(path)) return absolutePath(path);
  const PathParts parts = splitPath(withoutTrailingSeparators(path));
  return inside(absolutePath(parts.folder.empty() ? "." : parts.folder), parts.name);
}

// Whether path is folder or lies inside it, by their absolute names.
bool liesWithin(const std::string& path, const std::string& folder) {
  const std::string outer = withoutTrailingSeparators(absolutePath(folder));
  const std::string inner = absoluteFolder(path);
  if (inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || separatesFolders(inner[outer.size()]) ||
         separatesFolders(outer.back());
}

// A record the run writes: the JSON summary, or the report page.
struct Record {
  const char* opening;  // how an earlier one of ours begins
  const char* what;
};
const Record kSummaryRecord = {kJsonOpening, "summary"};
const Record kReportRecord = {kReportOpening, "report"};

// Whether the file at path begins as every such record of ours does.
bool isEarlierRecord(const std::string& path, const Record& record) {
  File file;
  if (!file.openForReading(path)) return false;
  const size_t length = std::strlen(record.opening);
  std::string start(length, '\0');
  const ReadResult got = file.read(&start[0], length);
  return !got.failed && got.count == length && start == record.opening;
}

// What stands at a record's file may be replaced only when it is an earlier
// record of ours of the same kind; "" when the way is clear, else why not.
std::string recordPlaceProblem(const std::string& path, const Record& record) {
  const EntryInfo standing = inspectEntry(path);
  if (standing.lookFailed) return path + ": cannot look at what is there";
  if (standing.exists && !(standing.isFile && isEarlierRecord(path, record))) {
    return path + " already exists and is not a prorescue-card " + record.what +
           " (it is never written over)";
  }
  return "";
}

// Everything that can be known to go wrong before any work: "" when nothing.
std::string placeProblem(const Options& options) {
  for (const std::string& path : options.paths) {
    if (!isFolder(path)) return path + ": no such folder";
  }
  if (!options.dest.empty()) {
    const EntryInfo dest = inspectEntry(options.dest);
    if (dest.exists && !isFolder(options.dest)) return options.dest + ": not a folder";
    const std::string parent = splitPath(withoutTrailingSeparators(options.dest)).folder;
    if (!dest.exists && !isFolder(parent.empty() ? "." : parent)) {
      return options.dest + ": no folder can be made there (its parent is missing)";
    }
    for (const std::string& path : options.paths) {
      if (liesWithin(options.dest, path)) {
        return "--to " + options.dest + " lies inside " + path +
               ": the card would be written; choose a folder on another disk";
      }
    }
  }
  if (!options.report.empty()) {
    if (!options.json.empty() && absoluteFolder(options.report) == absoluteFolder(options.json)) {
      return "--report and --json name the same file: " + options.report;
    }
    for (const std::string& path : options.paths) {
      if (!options.dest.empty() && liesWithin(options.report, path)) {
        return "--report " + options.report + " lies inside " + path +
               ": the card would be written; choose a place on another disk";
      }
    }
    const std::string problem = recordPlaceProblem(options.report, kReportRecord);
    if (!problem.empty()) return problem;
  }
  if (!options.json.empty() && options.json != "-") {
    return recordPlaceProblem(options.json, kSummaryRecord);
  }
  return "";
}

// Every folder each path holds, each once, whatever paths led to it.
std::vector<ClipFolder> gatherFolders(const Options& options) {
  std::vector<ClipFolder> folders;
  std::set<std::string> seen;
  for (const std::string& path : options.paths) {
    std::vector<ClipFolder> found;
    if (!findFolders(path, found)) {
      ClipFolder missing;
      missing.kind = FolderKind::NotListed;
      missing.path = path;
      found.push_back(missing);
    }
    for (ClipFolder& folder : found) {
      if (!seen.insert(absolutePath(folder.path)).second) continue;
      folders.push_back(folder);
    }
  }
  return folders;
}

// The report of a folder before any run: its state where nothing is to be
// done, and whether its clip needs rescue.
bool describe(const ClipFolder& folder, bool all, ClipReport& report) {
  report.folder = folder.path;
  report.ranIn = folder.path;
  report.movieName = folder.movieName;
  report.wavNames = folder.wavNames;
  report.wavRepaired.assign(folder.wavNames.size(), false);
  for (const std::string& name : folder.wavNames) {
    report.wavTaken.push_back(name == folder.firstWavName || name == folder.secondWavName);
  }
  report.copyOf = folder.copyOf;
  const auto intactMovie = [&] {
    const MovieCheck check = checkMovie(inside(folder.path, folder.movieName));
    report.framesKnown = check.framesKnown;
    report.frames = check.frames;
    return check.shape == MovieShape::Intact;
  };
  switch (folder.kind) {
    case FolderKind::Clip:
      if (!all && intactMovie()) {
        report.state = ClipState::Intact;
        return false;
      }
      report.framesKnown = false;
      report.state = ClipState::NotStarted;
      return true;
    case FolderKind::MovieMissing:
      report.state = ClipState::MovieMissing;
      return false;
    case FolderKind::NoMeta:
      report.state =
          !folder.movieName.empty() && intactMovie() ? ClipState::Intact : ClipState::NoMeta;
      if (report.state == ClipState::NoMeta) report.framesKnown = false;
      return false;
    case FolderKind::ToCopy:
      report.state = ClipState::ToCopy;
      return false;
    case FolderKind::NotListed:
      report.state = ClipState::NotListed;
      return false;
    case FolderKind::NotLookedAt:
      report.state = ClipState::NotLookedAt;
      return false;
  }
  return false;
}

// Under --to the clip is copied and rescued there, and nothing is done
// on the card; in place, an unwritable folder is said before any run.
void rescue(const ClipFolder& clip, const Options& options, const std::string& tool,
            ProgressState& progress, SoundReferences& references, ClipReport& report) {
  ClipFolder workFolder = clip;
  if (!options.dest.empty()) {
    report.copy = copyClip(clip, options.dest, workFolder);
    if (report.copy != CopyResult::Copied) {
      report.state = ClipState::CopyFailed;
      return;
    }
  } else if (folderAccess(clip.path) != FolderAccess::Writable) {
    report.state = ClipState::NotWritable;
    return;
  }
  runClip(workFolder, tool, progress, report);
  if (report.state == ClipState::Ran && publishesMovie(report.exitCode)) {
    rescueMovieSound(workFolder.path, workFolder.movieName, report, options.withSound, references,
                     report.sound);
  }
  if (report.state == ClipState::LogFailed && options.dest.empty() &&
      folderAccess(clip.path) != FolderAccess::Writable) {
    report.state = ClipState::NotWritable;
  }
}

std::string endWords(const ClipReport& report) {
  std::string words = resultWords(report);
  if (report.state != ClipState::Ran) return words;
  words += ", " + (report.framesKnown ? std::to_string(report.frames) : std::string("no"));
  if (report.lines.cameraFrames >= 0) words += "/" + std::to_string(report.lines.cameraFrames);
  return words + " frames";
}

// A record, put in place whole or not at all.
bool publishRecord(PendingOutput& output, const std::string& path, const Record& record,
                   const std::string& text) {
  if (!recordPlaceProblem(path, record).empty()) {
    abandonOutput(output);
    return false;
  }
  if (!output.file.writeAt(0, text.data(), text.size())) {
    abandonOutput(output);
    return false;
  }
  switch (commitRecord(output)) {
    case CommitOutcome::Published:
      return true;
    case CommitOutcome::NotFlushed:
      // Whole under its name; only the name's survival of a power cut is in doubt.
      sayOnStandardError(path + " is written, but its folder could not be flushed");
      return true;
    case CommitOutcome::WriteFailed:
    case CommitOutcome::RenameFailed:
    case CommitOutcome::NameRefused:
    case CommitOutcome::KeptExisting:
    case CommitOutcome::Interrupted:
      return false;
  }
  return false;
}

// The report page, with its pictures: the run's exit code afterwards, which
// an interruption while they were made, or a page that could not be
// written, changes as it would any run's.
int publishReport(PendingOutput& output, const Options& options,
                  const std::vector<ClipReport>& reports, bool allComplete, int code) {
  ReportFacts facts = reportFacts(reports, options.paths, options.dest, allComplete, code);
  makePictures(facts);
  if (pendingInterruption() != 0 && code <= kExitNotAllComplete) code = pendingInterruption();
  if (!publishRecord(output, options.report, kReportRecord, reportPage(facts))) {
    sayOnStandardError(options.report + " could not be written");
    if (code == kExitAllComplete) code = kExitNotAllComplete;
  }
  return code;
}

}  // namespace

int runFrontDoor(const std::vector<std::string>& args) {
  const Arguments arguments = parseArguments(args);
  switch (arguments.outcome) {
    case ArgumentsOutcome::Help:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? kExitAllComplete : kExitNotAllComplete;
    case ArgumentsOutcome::Version:
      std::fputs("prorescue-card " PRORESCUE_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? kExitAllComplete : kExitNotAllComplete;
    case ArgumentsOutcome::Usage:
      return usageError(arguments.problem);
    case ArgumentsOutcome::Run:
      break;
  }
  const Options& options = arguments.options;
  const std::string problem = placeProblem(options);
  if (!problem.empty()) return usageError(problem);
  SoundReferences references;
  if (!options.soundLike.empty()) {
    const std::string unusable = takeSoundLike(options.soundLike, references);
    if (!unusable.empty()) return usageError(unusable);
  }
  const bool jsonToStdout = options.json == "-";
  PendingOutput summaryFile;
  if (!options.json.empty() && !jsonToStdout &&
      beginOutput(summaryFile, options.json) != BeginOutcome::Begun) {
    return usageError(options.json + ": cannot be written there");
  }
  PendingOutput reportFile;
  if (!options.report.empty() && beginOutput(reportFile, options.report) != BeginOutcome::Begun) {
    return usageError(options.report + ": cannot be written there");
  }
  watchForInterruptions();

  const std::vector<ClipFolder> folders = gatherFolders(options);
  std::vector<ClipReport> reports(folders.size());
  std::vector<bool> needsRescue(folders.size());
  ProgressState progress;
  progress.terminal = standardErrorIsTerminal();
  for (size_t i = 0; i < folders.size(); ++i) {
    needsRescue[i] = describe(folders[i], options.all, reports[i]);
    progress.clipCount += needsRescue[i];
    // The card's intact movies, in the order found, may show how its
    // camera lays sound between frames; --all leaves them unchecked.
    const bool mayBeIntact =
        reports[i].state == ClipState::Intact || (options.all && needsRescue[i]);
    if (options.soundLike.empty() && mayBeIntact) {
      addSoundCandidate(references, inside(folders[i].path, folders[i].movieName),
                        reports[i].state != ClipState::Intact);
    }
  }
  std::string tool;
  if (progress.clipCount > 0) {
    tool = programBeside(executableName("prorescue"));
    if (tool.empty()) tool = executableName("prorescue");
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!needsRescue[i] || pendingInterruption() != 0) continue;  // else left as not started
    ++progress.clipNumber;
    rescue(folders[i], options, tool, progress, references, reports[i]);
    endClipProgress(progress, folders[i].path, endWords(reports[i]));
  }
  clearProgress(progress);

  const int interruption = pendingInterruption();
  bool allComplete = interruption == 0 && !reports.empty();
  for (const ClipReport& report : reports) allComplete = allComplete && isComplete(report);
  std::string table = summaryTable(reports);
  if (reports.empty()) {
    table = "prorescue-card: no camera file (a 0.mt, a .mov or a .wav) was found.\n";
  }
  if (jsonToStdout) {
    writeStandardError(table);
  } else {
    std::fputs(table.c_str(), stdout);
    // A summary that could not be written is no report of success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) allComplete = false;
  }
  int code = interruption != 0 ? interruption
             : allComplete     ? kExitAllComplete
                               : kExitNotAllComplete;
  if (!options.report.empty()) {
    code = publishReport(reportFile, options, reports, allComplete, code);
  }
  if (jsonToStdout) {
    std::fputs(summaryJson(reports, allComplete, code).c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      code = code == kExitAllComplete ? kExitNotAllComplete : code;
    }
  } else if (!options.json.empty() && !publishRecord(summaryFile, options.json, kSummaryRecord,
                                                     summaryJson(reports, allComplete, code))) {
    sayOnStandardError(options.json + " could not be written");
    code = code == kExitAllComplete ? kExitNotAllComplete : code;
  }
  return code;
}
