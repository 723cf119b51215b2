// Finds what each path holds, rescues the clips whose movies are broken (in
// place, or in a verified copy under --to), shows where it is, and ends with
// a summary whose every row is true: frame counts from the movies
// themselves, words from the tool's exit codes, and an exit code of 0 only
// when every clip found is whole.
#include "card/front_door.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "card/arguments.h"
#include "card/clip_finder.h"
#include "card/destination.h"
#include "card/movie_shape.h"
#include "card/offload.h"
#include "card/offload_summary.h"
#include "card/paths.h"
#include "card/pictures.h"
#include "card/progress.h"
#include "card/report_facts.h"
#include "card/report_page.h"
#include "card/rescue_record.h"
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

// Whether path is folder or lies inside it, by their absolute names.
bool liesWithin(const std::string& path, const std::string& folder) {
  return nameLiesWithin(realFolder(path), absolutePath(folder));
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
  if (!options.dests.empty()) {
    const std::string problem = offloadPlaceProblem(options.paths, options.dests, options.json);
    if (!problem.empty()) return problem;
  }
  if (!options.report.empty()) {
    if (!options.json.empty() && realFolder(options.report) == realFolder(options.json)) {
      return "--report and --json name the same file: " + options.report;
    }
    for (const std::string& path : options.paths) {
      if (!options.dests.empty() && liesWithin(options.report, path)) {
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

// A folder found, and the path (the card) it was found under.
struct Found {
  ClipFolder folder;
  size_t card = 0;
};

// Every folder each path holds, each once, whatever paths led to it.
std::vector<Found> gatherFolders(const Options& options) {
  std::vector<Found> folders;
  std::set<std::string> seen;
  for (size_t card = 0; card < options.paths.size(); ++card) {
    const std::string& path = options.paths[card];
    std::vector<ClipFolder> found;
    if (!findFolders(path, found)) {
      ClipFolder missing;
      missing.kind = FolderKind::NotListed;
      missing.path = path;
      found.push_back(missing);
    }
    for (ClipFolder& folder : found) {
      if (!seen.insert(absolutePath(folder.path)).second) continue;
      folders.push_back(Found{folder, card});
    }
  }
  return folders;
}

// The report of a folder before any run: its state where nothing is to be
// done, and whether its clip needs rescue.
void name(const ClipFolder& folder, ClipReport& report) {
  report.folder = folder.path;
  report.ranIn = folder.path;
  report.movieName = folder.movieName;
  report.wavNames = folder.wavNames;
  report.wavRepaired.assign(folder.wavNames.size(), false);
  for (const std::string& wav : folder.wavNames) {
    report.wavTaken.push_back(wav == folder.firstWavName || wav == folder.secondWavName);
  }
}

bool describe(const ClipFolder& folder, bool all, ClipReport& report) {
  name(folder, report);
  const auto intactMovie = [&] {
    const MovieCheck check = checkMovie(joinPath(folder.path, folder.movieName));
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
    case FolderKind::NotListed:
      report.state = ClipState::NotListed;
      return false;
    case FolderKind::NotLookedAt:
      report.state = ClipState::NotLookedAt;
      return false;
  }
  return false;
}

// In place, an unwritable folder is said before any run.
void rescueInPlace(const ClipFolder& clip, const std::string& tool, ProgressState& progress,
                   ClipReport& report) {
  if (folderAccess(clip.path) != FolderAccess::Writable) {
    report.state = ClipState::NotWritable;
    return;
  }
  runClip(clip, tool, progress, report);
  if (report.state == ClipState::LogFailed && folderAccess(clip.path) != FolderAccess::Writable) {
    report.state = ClipState::NotWritable;
  }
}

// A clip's row in one destination's copy: the files the rescue reads must
// be safe there, and its movie is judged there, so that the card is read
// by the copy alone. work is the clip's folder in the copy; true when it
// needs a rescue there.
bool describeInCopy(const CardOffload& card, size_t destination, const ClipFolder& folder, bool all,
                    ClipReport& report, ClipFolder& work) {
  const DestinationCopy& copy = card.destinations[destination];
  report.to = copy.to;
  std::string entry;
  if (!entryOfFolder(card, folder.path, entry)) entry = "";
  const auto entryOf = [&](const std::string& name) { return joinEntry(entry, name); };
  std::vector<std::string> inputs = {folder.movieName};
  if (folder.kind == FolderKind::Clip) inputs.push_back("0.mt");
  inputs.insert(inputs.end(), folder.wavNames.begin(), folder.wavNames.end());
  for (const std::string& name : inputs) {
    if (name.empty()) continue;
    const auto index = card.indexOf.find(entryOf(name));
    const FileCopyState state =
        copy.problem != DestinationProblem::None || index == card.indexOf.end()
            ? FileCopyState::NoFolder
            : copy.states[index->second];
    if (isSafe(state)) continue;
    report.state = ClipState::CopyFailed;
    report.copy = state;
    report.copyFile = joinPath(folder.path, name);
    // Another run's copy in progress is no fault of the disk's: said as
    // what it is, not as a folder that could not be made.
    if (copy.problem == DestinationProblem::AnotherRun) {
      report.copyBlocked = problemWords(copy.problem);
      report.copyBlockedAdvice = problemAdvice(copy.problem);
    } else if (lostWithCard(card, state)) {
      // Nor is a card pulled out a failing one.
      report.copyBlocked = kCardWentAway;
      report.copyBlockedAdvice = Advice::PutCardBack;
    }
    report.framesKnown = false;
    return false;
  }
  work = folder;
  work.path = copyPathOf(card, destination, entry);
  report.ranIn = work.path;
  const MovieCheck check = checkMovie(joinPath(work.path, folder.movieName));
  if (folder.kind != FolderKind::Clip) {
    report.state = check.shape == MovieShape::Intact ? ClipState::Intact : ClipState::NoMeta;
    report.framesKnown = report.state == ClipState::Intact && check.framesKnown;
    report.frames = check.frames;
    return false;
  }
  if (!all && check.shape == MovieShape::Intact) {
    report.state = ClipState::Intact;
    report.framesKnown = check.framesKnown;
    report.frames = check.frames;
    return false;
  }
  report.framesKnown = false;
  // The outputs a rescue would write (every WAV's repaired copy, the two
  // the tool takes and the others) must not stand for files of the card.
  std::vector<std::string> outputs = {"r_" + folder.movieName};
  for (const std::string& name : folder.wavNames) outputs.push_back("r_" + name);
  for (const std::string& name : outputs) {
    if (card.indexOf.count(entryOf(name)) != 0) {
      report.state = ClipState::RescuedOnCard;
      return false;
    }
  }
  if (earlierRescue(copy, entry, work, report)) return false;
  report.state = ClipState::NotStarted;
  return true;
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
                  const std::vector<ClipReport>& reports, const std::vector<CardOffload>& cards,
                  const std::vector<size_t>& cardOf, const std::string& verdict, bool allComplete,
                  int code) {
  ReportFacts facts = reportFacts(reports, options.paths, allComplete, code);
  if (!cards.empty()) addOffloadFacts(facts, reports, cards, cardOf, verdict);
  makePictures(facts);
  if (pendingInterruption() != 0 && code <= kExitNotAllComplete) code = pendingInterruption();
  if (!publishRecord(output, options.report, kReportRecord, reportPage(facts))) {
    sayOnStandardError(options.report + " could not be written");
    if (code == kExitAllComplete) code = kExitNotAllComplete;
  }
  return code;
}

}  // namespace

namespace {

// A clip to rescue: its report, the folder the tool runs in, and under --to
// the card and destination whose copy that is.
struct Rescue {
  size_t report = 0;
  ClipFolder work;
  bool inCopy = false;
  size_t card = 0;
  size_t destination = 0;
};

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + visibleText(name);
  return text;
}

// The whole offload before any rescue: every card planned, then copied,
// then sealed in each destination, whatever stopped it.
std::vector<CardOffload> offload(const Options& options, OffloadBuffer& buffer) {
  std::vector<CardOffload> cards(options.paths.size());
  std::set<std::string> claimed;
  OffloadProgress progress;
  progress.terminal = standardErrorIsTerminal();
  std::vector<std::string> folders;
  size_t files = 0;
  for (size_t c = 0; c < cards.size(); ++c) {
    cards[c].path = options.paths[c];
    planOffload(cards[c], options.dests, claimed);
    progress.total += workOf(cards[c]);
    progress.cardTotal += cardBytesToRead(cards[c]);
    for (const DestinationCopy& copy : cards[c].destinations) {
      if (!copy.folder.empty()) folders.push_back(copy.folder);
    }
    for (size_t i = 0; i < cards[c].entries.size(); ++i) {
      files += cards[c].entries[i].kind == CardEntryKind::File;
    }
  }
  startOffloadProgress(progress, "copying " + listed(options.paths) + " (" + std::to_string(files) +
                                     " files, " +
                                     humanSize(static_cast<double>(progress.cardTotal)) +
                                     " to read) to " + listed(folders));
  for (CardOffload& card : cards) {
    if (pendingInterruption() == 0) copyCard(card, options.hash, buffer, progress);
  }
  for (CardOffload& card : cards) sealOffload(card);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.started).count();
  bool wentAway = false;
  for (const CardOffload& card : cards) wentAway = wentAway || card.wentAway;
  const char* ending = pendingInterruption() != 0 ? "copy interrupted"
                       : wentAway                 ? "copy stopped, the card went away"
                                                  : "copy done";
  endOffloadProgress(progress, std::string(ending) + ": " +
                                   humanSize(static_cast<double>(progress.cardRead)) +
                                   " read from the card in " +
                                   std::to_string(static_cast<long>(seconds + 0.5)) + " s");
  return cards;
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
  const bool toDest = !options.dests.empty();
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

  const std::vector<Found> folders = gatherFolders(options);
  std::unique_ptr<OffloadBuffer> buffer;
  std::vector<CardOffload> cards;
  if (toDest) {
    buffer.reset(new OffloadBuffer);
    cards = offload(options, *buffer);
  }
  std::vector<ClipReport> reports;
  std::vector<size_t> cardOf;
  std::vector<Rescue> rescues;
  // The card's intact movies, in the order found, may show how its camera
  // lays sound between frames; --all leaves them unchecked until needed.
  std::set<std::string> soundFrom;  // clip folders whose copy is a candidate
  const auto mayShowSound = [&](const std::string& folder, const std::string& movieName,
                                const ClipReport& report, bool unchecked) {
    if (!options.soundLike.empty() || movieName.empty()) return false;
    if (report.state != ClipState::Intact && !unchecked) return false;
    addSoundCandidate(references, joinPath(folder, movieName), report.state != ClipState::Intact);
    return true;
  };
  for (const Found& found : folders) {
    const ClipFolder& folder = found.folder;
    const bool inCopies =
        toDest && (folder.kind == FolderKind::Clip ||
                   (folder.kind == FolderKind::NoMeta && !folder.movieName.empty()));
    if (!inCopies) {
      ClipReport report;
      const bool needed = describe(folder, options.all && !toDest, report);
      reports.push_back(report);
      cardOf.push_back(found.card);
      if (needed && !toDest) rescues.push_back(Rescue{reports.size() - 1, folder, false, 0, 0});
      if (!toDest) mayShowSound(folder.path, folder.movieName, report, needed && options.all);
      continue;
    }
    const CardOffload& card = cards[found.card];
    for (size_t d = 0; d < card.destinations.size(); ++d) {
      ClipReport report;
      name(folder, report);
      ClipFolder work;
      const bool needed =
          pendingInterruption() == 0 && describeInCopy(card, d, folder, options.all, report, work);
      if (pendingInterruption() != 0 && report.state != ClipState::CopyFailed) {
        report.state = ClipState::NotStarted;
      }
      reports.push_back(report);
      cardOf.push_back(found.card);
      if (needed) rescues.push_back(Rescue{reports.size() - 1, work, true, found.card, d});
      // The copy's movie, never the card's: the card is read once.
      if (soundFrom.count(folder.path) == 0 &&
          mayShowSound(work.path, folder.movieName, report, needed && options.all)) {
        soundFrom.insert(folder.path);
      }
    }
  }
  ProgressState progress;
  progress.terminal = standardErrorIsTerminal();
  progress.clipCount = rescues.size();
  std::string tool;
  if (!rescues.empty()) {
    tool = programBeside(executableName("prorescue"));
    if (tool.empty()) tool = executableName("prorescue");
  }
  // The rescues made in each destination of each card, to be recorded there.
  std::map<std::pair<size_t, size_t>, std::vector<RescueMade>> made;
  for (const Rescue& rescue : rescues) {
    if (pendingInterruption() != 0) break;  // the rest stay not started
    ClipReport& report = reports[rescue.report];
    ++progress.clipNumber;
    if (rescue.inCopy) {
      runClip(rescue.work, tool, progress, report);
    } else {
      rescueInPlace(rescue.work, tool, progress, report);
    }
    // The sound is found where the movie was rebuilt: under --to, in the
    // copy, so that its files join the rescue's record there.
    if (report.state == ClipState::Ran && publishesMovie(report.exitCode)) {
      rescueMovieSound(rescue.work.path, rescue.work.movieName, report, options.withSound,
                       references, report.sound);
    }
    if (rescue.inCopy && report.state == ClipState::Ran) {
      std::string entry;
      entryOfFolder(cards[rescue.card], report.folder, entry);
      made[{rescue.card, rescue.destination}].push_back(
          RescueMade{entry, rescue.work, report.logPath, report.exitCode});
    }
    endClipProgress(progress, report.folder, endWords(report));
  }
  clearProgress(progress);
  for (auto& entry : made) {
    CardOffload& card = cards[entry.first.first];
    DestinationCopy& copy = card.destinations[entry.first.second];
    if (!recordRescues(card, entry.first.second, entry.second, options.hash, *buffer)) {
      copy.rescueRecordFailed = true;
    }
  }

  const int interruption = pendingInterruption();
  bool allComplete = interruption == 0 && (toDest || !reports.empty());
  for (const ClipReport& report : reports) allComplete = allComplete && isComplete(report);
  for (const CardOffload& card : cards) allComplete = allComplete && offloadComplete(card);
  const std::vector<Noted> notes = offloadNotes(cards);
  std::string table = summaryTable(reports, toDest ? offloadLines(cards) : "", notes);
  if (reports.empty()) {
    table = "prorescue-card: no camera file (a 0.mt, a .mov or a .wav) was found.\n" +
            (toDest ? "\n" + table : std::string());
  }
  const std::string verdict = toDest ? verdictLines(cards, reports, cardOf, interruption != 0) : "";
  if (toDest) table += "\n" + verdict;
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
  const std::string offloads = toDest ? offloadsJson(cards) : "";
  if (!options.report.empty()) {
    code = publishReport(reportFile, options, reports, cards, cardOf, verdict, allComplete, code);
  }
  if (jsonToStdout) {
    std::fputs(summaryJson(reports, allComplete, code, offloads, notes).c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      code = code == kExitAllComplete ? kExitNotAllComplete : code;
    }
  } else if (!options.json.empty() &&
             !publishRecord(summaryFile, options.json, kSummaryRecord,
                            summaryJson(reports, allComplete, code, offloads, notes))) {
    sayOnStandardError(options.json + " could not be written");
    code = code == kExitAllComplete ? kExitNotAllComplete : code;
  }
  return code;
}
