// prorescue-card: finds the clips of a card that need rescue, runs
// prorescue in each (or in a verified copy of each), shows where it is, and
// ends with a summary whose frame counts come from the movies themselves.
#include <cstdio>
#include <string>
#include <vector>

#include "card/clip_copy.h"
#include "card/clip_finder.h"
#include "card/movie_shape.h"
#include "card/progress.h"
#include "card/run_clip.h"
#include "card/summary.h"
#include "platform/file.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/testing.h"

namespace {

constexpr int kExitAllWell = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: prorescue-card [--to DEST] [--all] [--json FILE] PATH...\n"
    "Rescues every clip folder (a 0.mt and a .mov) under each PATH whose movie is\n"
    "broken, by running prorescue there; --to copies each such clip to DEST first\n"
    "and leaves the card unwritten; --all rescues intact clips too; --json FILE\n"
    "writes the summary as JSON as well. See prorescue-card(1).\n";

struct Options {
  std::string dest;
  std::string json;
  bool all = false;
  std::vector<std::string> paths;
};

int usageError(const std::string& problem) {
  std::fputs(("prorescue-card: " + problem + "\n").c_str(), stderr);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A value of an option, either the next argument or after '='.
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                 std::string& value, bool& matched) {
  const std::string& arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return !value.empty();
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    matched = true;
    value = arg.substr(name.size() + 1);
    return !value.empty();
  }
  return true;
}

// 0 when the arguments are whole, else the usage error's exit code, said.
int parseArguments(const std::vector<std::string>& args, Options& options) {
  bool onlyPaths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPaths = true;
      continue;
    }
    if (arg == "--all") {
      options.all = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    bool matched = false;
    for (const auto& option :
         {std::make_pair("--to", &options.dest), std::make_pair("--json", &options.json)}) {
      if (!optionValue(args, i, option.first, *option.second, matched)) {
        return usageError(std::string(option.first) + " needs a value");
      }
      if (matched) break;
    }
    if (!matched) return usageError("unknown option " + arg);
  }
  if (options.paths.empty()) return usageError("no PATH given");
  for (const std::string& path : options.paths) {
    if (!isFolder(path)) return usageError(path + ": no such folder");
  }
  if (!options.json.empty() && inspectEntry(options.json).exists) {
    return usageError(options.json + " already exists (it is never written over)");
  }
  if (!options.dest.empty()) {
    if (!isFolder(options.dest) && makeFolder(options.dest) != CreateOutcome::Created) {
      return usageError(options.dest + ": not a folder, and none could be made there");
    }
  }
  return 0;
}

bool writeJson(const std::string& path, const std::string& text) {
  File file;
  if (file.createNew(path) != CreateOutcome::Created) return false;
  return file.writeAt(0, text.data(), text.size()) && file.flush() && file.close();
}

// The folders of the clips, each once, whatever paths led to them.
bool gatherClips(const Options& options, std::vector<ClipFolder>& clips) {
  bool complete = true;
  std::vector<std::string> seen;
  for (const std::string& path : options.paths) {
    std::vector<ClipFolder> found;
    if (findClips(path, found) != SearchOutcome::Searched) {
      std::fputs(("prorescue-card: " + path + ": some folders could not be listed\n").c_str(),
                 stderr);
      complete = false;
    }
    for (ClipFolder& clip : found) {
      const std::string absolute = absolutePath(clip.path);
      bool repeated = false;
      for (const std::string& earlier : seen) repeated = repeated || earlier == absolute;
      if (repeated) continue;
      seen.push_back(absolute);
      clips.push_back(clip);
    }
  }
  return complete;
}

void rescue(const ClipFolder& clip, const Options& options, const std::string& tool,
            ProgressState& progress, ClipReport& report) {
  report.movieName = clip.movieName;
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
  if (report.state == ClipState::LogFailed && options.dest.empty() &&
      folderAccess(clip.path) != FolderAccess::Writable) {
    report.state = ClipState::NotWritable;
  }
}

// A summary that could not be written is no report of success.
int finish(int code) {
  const bool summaryLost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (summaryLost && code == kExitAllWell) code = kExitSomeFailed;
  if (ownsConsole()) {
    std::fputs("\nPress Enter to close this window.", stdout);
    std::fflush(stdout);
    waitForEnter();
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a log or a copy must never take the number
  // of a standard descriptor the front door was started without.
  claimStandardStreams();
  readTestSwitches();
  Options options;
  const int parsed = parseArguments(programArguments(argc, argv), options);
  if (parsed != 0) return finish(parsed < 0 ? kExitAllWell : parsed);
  watchForInterruptions();

  std::vector<ClipFolder> clips;
  bool allWell = gatherClips(options, clips);
  if (clips.empty()) {
    std::fputs("prorescue-card: no clip folder (a 0.mt and a .mov) was found.\n", stdout);
    return finish(kExitSomeFailed);
  }
  std::string tool = programBeside(executableName("prorescue"));
  if (tool.empty()) tool = executableName("prorescue");

  std::vector<ClipReport> reports(clips.size());
  std::vector<bool> needsRescue(clips.size());
  size_t toDo = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    reports[i].folder = clips[i].path;
    reports[i].movieName = clips[i].movieName;
    const std::string movie = clips[i].path + kPathSeparator + clips[i].movieName;
    needsRescue[i] = options.all || movieShape(movie) != MovieShape::Intact;
    toDo += needsRescue[i];
  }
  ProgressState progress;
  progress.terminal = standardErrorIsTerminal();
  progress.clipCount = toDo;
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!needsRescue[i]) {
      describeIntact(clips[i], reports[i]);
      continue;
    }
    if (pendingInterruption() != 0) continue;  // left as not started
    ++progress.clipNumber;
    rescue(clips[i], options, tool, progress, reports[i]);
    endClipProgress(progress, clips[i].path, resultWords(reports[i]));
  }
  for (const ClipReport& report : reports) allWell = allWell && !endedBadly(report);
  const int interruption = pendingInterruption();
  const int code = interruption != 0 ? interruption : allWell ? kExitAllWell : kExitSomeFailed;
  clearProgress(progress);
  std::fputs(summaryTable(reports, options.dest).c_str(), stdout);
  if (!options.json.empty() && !writeJson(options.json, summaryJson(reports, options.dest, code))) {
    std::fputs(("prorescue-card: " + options.json + " could not be written\n").c_str(), stderr);
    return finish(code == kExitAllWell ? kExitSomeFailed : code);
  }
  return finish(code);
}
