#include "tests/card_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace testing_support {

CardRun runCard(const std::vector<std::string>& args, const std::string& folder,
                const ToolOptions& options) {
  std::string card = PRORESCUE_CARD_BIN;
  TempDir scratch;
  if (options.asUnprivileged && ::geteuid() == 0) {
    // The build tree may sit below a folder only root can enter.
    const std::string built = card.substr(0, card.rfind('/') + 1);
    card = scratch.file("prorescue-card");
    if (runShell("cp " + shellQuote(built + "prorescue-card") + " " +
                 shellQuote(built + "prorescue") + " " + shellQuote(scratch.path) +
                 " && chmod 755 " + shellQuote(scratch.path)) != 0) {
      ADD_FAILURE() << "cannot copy the programs where the unprivileged user can run them";
      return CardRun{};
    }
  }
  std::vector<std::string> argv = {"prorescue-card"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolRun run = runInChild(folder, options, [&argv, &card] {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execv(card.c_str(), pointers.data());
    return 127;
  });
  return CardRun{run.out, run.err, run.exitCode};
}

std::vector<std::string> splitColumns(const std::string& line) {
  std::vector<std::string> cells;
  size_t at = 0;
  while (at < line.size()) {
    size_t gap = line.find("  ", at);
    if (gap == std::string::npos) gap = line.size();
    cells.push_back(line.substr(at, gap - at));
    at = line.find_first_not_of(' ', gap);
    if (at == std::string::npos) break;
  }
  return cells;
}

Summary readSummary(const std::string& out) {
  Summary summary;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string>* section = nullptr;
  bool table = true;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      table = false;
    } else if (table) {
      summary.rows.push_back(splitColumns(line));
    } else if (line == "needs attention:") {
      section = &summary.attention;
    } else if (line == "what to do:") {
      section = &summary.advice;
    } else if (section != nullptr) {
      section->push_back(line);
    }
  }
  return summary;
}

std::vector<std::string> rowOf(const Summary& summary, const std::string& folder) {
  for (const auto& row : summary.rows) {
    if (!row.empty() && row[0] == folder) return row;
  }
  return {};
}

bool writeIntactClip(const std::string& folder, std::string& movieName) {
  ProresClip clip;
  if (!makeProresClip(kProresFlavours[2], 8, 160, 90, clip)) return false;
  runShell("mkdir -p " + shellQuote(folder));
  movieName = "A002C001.MOV";
  writeFile(folder + "/" + movieName, clip.movie);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 8));
  return true;
}

std::string treeSnapshot(const std::string& folder) {
  std::string snapshot;
  for (const std::string& name : listNames(folder)) {
    const std::string path = folder + "/" + name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) continue;
    snapshot += name + "\n";
    if (S_ISDIR(info.st_mode)) {
      std::string inner = treeSnapshot(path);
      snapshot += "[" + inner + "]\n";
    } else if (S_ISREG(info.st_mode)) {
      const Bytes bytes = readFile(path);
      snapshot.append(bytes.begin(), bytes.end());
      snapshot += "\n";
    }
  }
  return snapshot;
}

std::string onlyLog(const std::string& folder) {
  std::string found;
  for (const std::string& name : listNames(folder)) {
    if (name.compare(0, 17, "l_prorescue-card-") != 0) continue;
    if (!found.empty()) return "";
    found = folder + "/" + name;
  }
  return found;
}

}  // namespace testing_support

namespace testing_support {

RecordingFolder writeBrokenClip(const std::string& folder) {
  const RecordingFolder recording = makeRecording(6);
  runShell("mkdir -p " + shellQuote(folder));
  recording.writeTo(folder);
  return recording;
}

bool writeCutOffClip(const std::string& folder) {
  ProresClip clip;
  // Frames larger than the tool's 64 KiB scan window: the cut one still
  // gets its line, as its start fits a window, but it is not taken.
  if (!makeProresClip(kProresFlavours[3], 6, 1280, 720, clip)) return false;
  Recording recording = withGarbageBetween(clip);
  const FrameSpan last = recording.frames.back();
  recording = cutInsideFrame(recording, recording.frames.size() - 1, last.size - 1);
  runShell("mkdir -p " + shellQuote(folder));
  writeFile(folder + "/A001C001.MOV", recording.bytes);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 6));
  return true;
}

std::string runCardOnTerminal(const std::string& root, const std::vector<std::string>& args,
                              bool background, int& exitCode) {
  // The terminal's session leader starts the program and outlives a hang
  // of it only until its own alarm, before runShell's limit: the program
  // may sit in a process group that runShell's end would not reach.
  const std::string program =
      "import os, pty, signal, sys\n"
      "background = sys.argv[2] == 'background'\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "  job = os.fork()\n"
      "  if job == 0:\n"
      "    if background: os.setpgid(0, 0)\n"
      "    os.execv(sys.argv[1], ['prorescue-card'] + sys.argv[4:])\n"
      "  if background:\n"
      "    try: os.setpgid(job, job)\n"
      "    except OSError: pass\n"
      "  signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
      "  signal.signal(signal.SIGALRM, lambda *a: os.killpg(os.getpgid(job), signal.SIGKILL))\n"
      "  signal.alarm(int(sys.argv[3]))\n"
      "  sys.exit(os.waitstatus_to_exitcode(os.waitpid(job, 0)[1]))\n"
      "out = b''\n"
      "while True:\n"
      "  try: data = os.read(fd, 65536)\n"
      "  except OSError: break\n"
      "  if not data: break\n"
      "  out += data\n"
      "sys.stdout.buffer.write(out)\n"
      "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
  const unsigned limit = scaledSeconds(kProcessSeconds);
  std::string command = "cd " + shellQuote(root) + " && python3 -c " + shellQuote(program) + " " +
                        PRORESCUE_CARD_BIN + (background ? " background " : " foreground ") +
                        std::to_string(limit - 30);
  for (const std::string& arg : args) command += " " + shellQuote(arg);
  std::string screen;
  exitCode = runShell(command, &screen);
  return screen;
}

bool readJson(const std::string& path, const std::string& program, std::string& out) {
  const std::string reader =
      "import json, sys\n"
      "s = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n" +
      program;
  return runShell("python3 -c " + shellQuote(reader) + " " + shellQuote(path) + " 2>&1", &out) == 0;
}

}  // namespace testing_support
