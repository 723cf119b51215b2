/*
 * Runs prorescue-card for the tests and reads what it leaves behind: runCard waits for a run to
 * finish, startCard starts one in its own process group that CardProcess::finish later reaps, and
 * runCardOnTerminal runs it under a pseudo-terminal. readSummary splits the printed summary into
 * table rows, verdict lines, copy lines and the attention and advice sections. The clip writers
 * build card folders holding intact, broken or cut-off clips. treeSnapshot, the copy checks and
 * the history checks compare a copy and its ASC MHL record against the card, using the relative
 * paths that treeNames lists.
 */
#include "tests/card_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "card/hashing.h"
#include "card/mhl.h"
#include "card/offload_journal.h"
#include "platform/publish.h"

namespace testing_support {

// When asked to run unprivileged as root, both programs are copied into a scratch folder opened to
// everyone, and that copy is run; scratch lives until the run returns.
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
  // The program always sees "prorescue-card" as its own name, wherever the binary lies.
  std::vector<std::string> argv = {"prorescue-card"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolRun run = runInChild(folder, options, [&argv, &card] {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execv(card.c_str(), pointers.data());
    // Reached only when execv fails; 127 then becomes the child's exit code.
    return 127;
  });
  return CardRun{run.out, run.err, run.exitCode};
}

// Cells are split at runs of two or more spaces, so single spaces stay inside a cell: "card/A002
// rescued  40" gives three cells, "a b  c" gives "a b" and "c". A line that starts with spaces
// gives an empty first cell, and trailing spaces add no cell.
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

// Lines before the first empty line are table rows, and none after it are. After that, verdict
// lines are always taken. Copy lines are taken only before any section header, and a header sends
// every later line into its section until the next header. An empty line does not end a section,
// and unmatched lines before any header are dropped.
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
    } else if (line.compare(0, 9, "verdict: ") == 0) {
      summary.verdict.push_back(line);
    } else if (section == nullptr &&
               (line.compare(0, 8, "copy in ") == 0 || line.compare(0, 9, "left out,") == 0)) {
      summary.copies.push_back(line);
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

// Returns the first row whose first cell is exactly the folder, or an empty row when none matches.
std::vector<std::string> rowOf(const Summary& summary, const std::string& folder) {
  for (const auto& row : summary.rows) {
    if (!row.empty() && row[0] == folder) return row;
  }
  return {};
}

// Writes an eight-frame 160x90 movie with a good 0.mt; movieName is always A002C001.MOV, and a
// failed mkdir is not reported.
bool writeIntactClip(const std::string& folder, std::string& movieName) {
  ProresClip clip;
  if (!makeProresClip(kProresFlavours[2], 8, 160, 90, clip)) return false;
  runShell("mkdir -p " + shellQuote(folder));
  movieName = "A002C001.MOV";
  writeFile(folder + "/" + movieName, clip.movie);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 8));
  return true;
}

// A recursive text form of a folder: each name in listing order, a subfolder's own snapshot in
// brackets, and a regular file's whole contents. Other kinds give only their name, and entries
// lstat cannot read are left out, so any change of name or content changes the string.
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

// Empty when the folder holds no log, or more than one.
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

// Six frames, written with the recording's own writeTo; the recording is returned for the test to
// compare against.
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
  // Garbage goes between the frames first, then the recording is cut inside its last frame, at
  // that frame's size less one.
  Recording recording = withGarbageBetween(clip);
  const FrameSpan last = recording.frames.back();
  recording = cutInsideFrame(recording, recording.frames.size() - 1, last.size - 1);
  runShell("mkdir -p " + shellQuote(folder));
  writeFile(folder + "/A001C001.MOV", recording.bytes);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 6));
  return true;
}

// The pty child forks the job that execs the program. With "background", both sides put the job in
// its own process group, so neither order of the two calls leaves it in the leader's group; the
// parent's failure, once the job has exec'd, is ignored. The leader ignores the hangup and kills
// the job's whole group at its alarm. The parent reads the terminal until end or error, prints
// everything it read, and exits with the leader's status.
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
  // The alarm falls 30 seconds before runShell's own limit, so a hung program is killed by the
  // leader first.
  const unsigned limit = scaledSeconds(kProcessSeconds);
  std::string command = "cd " + shellQuote(root) + " && python3 -c " + shellQuote(program) + " " +
                        PRORESCUE_CARD_BIN + (background ? " background " : " foreground ") +
                        std::to_string(limit - 30);
  for (const std::string& arg : args) command += " " + shellQuote(arg);
  std::string screen;
  exitCode = runShell(command, &screen);
  return screen;
}

// The file is decoded as strict UTF-8, so bad bytes fail the read. The program sees the parsed
// JSON as s; its output and errors both land in out, and only exit status 0 counts as success.
bool readJson(const std::string& path, const std::string& program, std::string& out) {
  const std::string reader =
      "import json, sys\n"
      "s = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n" +
      program;
  return runShell("python3 -c " + shellQuote(reader) + " " + shellQuote(path) + " 2>&1", &out) == 0;
}

}  // namespace testing_support

namespace testing_support {

namespace {

// The vendored copy is preferred once its --version runs, without writing bytecode files beside
// it; then ascmhl on PATH; empty when neither runs. Each call probes again.
std::string ascmhlCommand() {
  const std::string vendored = std::string(PRORESCUE_ASCMHL_DIR) + "/run-ascmhl";
  if (runShell("PYTHONDONTWRITEBYTECODE=1 " + shellQuote(vendored) +
               " --version >/dev/null 2>&1") == 0) {
    return "PYTHONDONTWRITEBYTECODE=1 " + shellQuote(vendored);
  }
  if (runShell("ascmhl --version >/dev/null 2>&1") == 0) return "ascmhl";
  return "";
}

bool isOutputOrLog(const std::string& name) {
  return name.compare(0, 2, "r_") == 0 || name.compare(0, 17, "l_prorescue-card-") == 0;
}

// Paths are relative to root, a folder comes before its contents, folders named ascmhl are skipped
// at any depth, and lstat keeps symbolic links from being followed.
void walkNames(const std::string& root, const std::string& at, std::vector<std::string>& names) {
  for (const std::string& name : listNames(at.empty() ? root : root + "/" + at)) {
    const std::string path = at.empty() ? name : at + "/" + name;
    struct stat info;
    if (::lstat((root + "/" + path).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) && name == "ascmhl") continue;
    names.push_back(path);
    if (S_ISDIR(info.st_mode)) walkNames(root, path, names);
  }
}

// lstat makes a symbolic link to a file count as not plain.
bool isPlainFile(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Returns -1 with a message in out when no implementation runs; otherwise the exit status, with
// errors merged into out.
int runAscmhl(const std::string& arguments, std::string& out) {
  const std::string command = ascmhlCommand();
  if (command.empty()) {
    out = "no ASC MHL reference implementation";
    return -1;
  }
  return runShell(command + " " + arguments + " 2>&1", &out);
}

std::string whyNoAscmhl() {
  if (!ascmhlCommand().empty()) return "";
  return "the ASC MHL reference implementation cannot run here: it needs /usr/bin/python3 with "
         "python3-click python3-lxml python3-packaging python3-pathspec python3-requests "
         "python3-xxhash python3-dateutil (scripts/test.sh installs them), or ascmhl on PATH";
}

std::string whyNoXmllint() {
  if (runShell("command -v xmllint >/dev/null 2>&1") != 0) {
    return "xmllint (libxml2-utils) is not installed";
  }
  return "";
}

// Every entry of root/ascmhl except the copies record must be the chain, checked against the
// directory schema, or a .mhl file, checked against the MHL schema; any other name, or an empty
// history, fails.
bool historyValidates(const std::string& root, std::string& why) {
  const std::string xsd = std::string(PRORESCUE_ASCMHL_DIR) + "/xsd/";
  const std::vector<std::string> names = listNames(root + "/ascmhl");
  if (names.empty()) {
    why = "no history in " + root;
    return false;
  }
  for (const std::string& name : names) {
    // Our record of the copies' facts for the next run: no part of the
    // format, which reads only the chain and the .mhl files.
    if (name == kCopiesRecordName) continue;
    const bool chain = name == "ascmhl_chain.xml";
    if (!chain && (name.size() < 4 || name.compare(name.size() - 4, 4, ".mhl") != 0)) {
      why = "a file that is no record in the history: " + name;
      return false;
    }
    std::string out;
    const std::string schema = xsd + (chain ? "ASCMHLDirectory__combined.xsd" : "ASCMHL.xsd");
    if (runShell("xmllint --noout --schema " + shellQuote(schema) + " " +
                     shellQuote(root + "/ascmhl/" + name) + " 2>&1",
                 &out) != 0) {
      why = name + ": " + out;
      return false;
    }
  }
  return true;
}

// Each file of each generation must be a regular file of its recorded size. Each hash whose format
// hashKindFromName knows must match; hashes of unknown formats are skipped. A failed read reports
// the MhlRead value as a number.
bool historyHolds(const std::string& root, std::string& why) {
  MhlHistory history;
  const MhlRead read = readHistory(root, history);
  if (read != MhlRead::Read) {
    why = "the history of " + root + " does not read (" + std::to_string(static_cast<int>(read)) +
          ")";
    return false;
  }
  for (const MhlGeneration& generation : history.generations) {
    for (const MhlFile& file : generation.files) {
      const Bytes bytes = readFile(root + "/" + file.path);
      if (!isPlainFile(root + "/" + file.path) || bytes.size() != file.size) {
        why = file.path + " is recorded with " + std::to_string(file.size) + " bytes, but is not";
        return false;
      }
      for (const MhlHash& hash : file.hashes) {
        HashKind kind;
        if (!hashKindFromName(hash.format, kind)) continue;
        if (hashOf(kind, bytes.data(), bytes.size()) != hash.value) {
          why = file.path + " differs from its record in " + generation.fileName;
          return false;
        }
      }
    }
  }
  return true;
}

std::vector<std::string> treeNames(const std::string& folder) {
  std::vector<std::string> names;
  walkNames(folder, "", names);
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file in the copy except outputs, logs and temporaries must have the same bytes as
// the card's file at the same path. Folders, and card files missing from the copy, are not checked
// here.
bool copyHoldsOnlyTheCards(const std::string& card, const std::string& copy, std::string& why) {
  for (const std::string& path : treeNames(copy)) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!isPlainFile(copy + "/" + path) || isOutputOrLog(name)) continue;
    if (isTemporaryName(name)) continue;  // a temporary name: not called copied
    if (!isPlainFile(card + "/" + path) ||
        readFile(card + "/" + path) != readFile(copy + "/" + path)) {
      why = path + " has a real name in the copy but is not the card's file";
      return false;
    }
  }
  return true;
}

// Adds to copyHoldsOnlyTheCards that every card entry exists in the copy as the same kind, folder
// or not, and that no temporary name is left anywhere in the copy.
bool copyIsTheCards(const std::string& card, const std::string& copy, std::string& why) {
  if (!copyHoldsOnlyTheCards(card, copy, why)) return false;
  for (const std::string& path : treeNames(card)) {
    struct stat info;
    if (::lstat((card + "/" + path).c_str(), &info) != 0) continue;
    const bool folder = S_ISDIR(info.st_mode);
    struct stat there;
    if (::lstat((copy + "/" + path).c_str(), &there) != 0 || S_ISDIR(there.st_mode) != folder) {
      why = path + " is not in the copy";
      return false;
    }
  }
  for (const std::string& path : treeNames(copy)) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (isTemporaryName(name)) {
      why = "a temporary is left in the copy: " + path;
      return false;
    }
  }
  return true;
}

}  // namespace testing_support

namespace testing_support {

// pid is at most zero before a start or after finish. Otherwise the whole group is killed, as
// startCard made the child its leader, and then reaped within 10 seconds.
CardProcess::~CardProcess() {
  if (pid <= 0) return;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  reapWithin(pid, "prorescue-card", 10);
}

// Setting pid to -1 keeps the destructor from killing a reaped process; output comes from the
// files the child wrote in scratch.
CardRun CardProcess::finish(unsigned limitSeconds) {
  CardRun run;
  if (pid <= 0) return run;
  run.exitCode = reapWithin(pid, "prorescue-card", limitSeconds);
  pid = -1;
  const Bytes out = readFile(scratch.file("stdout"));
  const Bytes err = readFile(scratch.file("stderr"));
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  return run;
}

void startCard(CardProcess& card, const std::vector<std::string>& args, const std::string& folder,
               const std::vector<std::string>& env, const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(PRORESCUE_CARD_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outPath = card.scratch.file("stdout");
  const std::string errPath = card.scratch.file("stderr");
  // Flushed before fork so text buffered in the test is not written a second time by the child.
  std::fflush(stdout);
  const pid_t child = ::fork();
  // A failed redirection or chdir exits with 126, and a failed exec with 127, to tell the two
  // apart; standard input is /dev/null. putenv keeps pointers into env's strings, which the child
  // still has when it execs.
  if (child == 0) {
    ::setpgid(0, 0);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::dup2(in, 0) < 0 || (!folder.empty() && ::chdir(folder.c_str()) != 0)) {
      ::_exit(126);
    }
    for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  if (child < 0) {
    ADD_FAILURE() << "cannot start prorescue-card";
    return;
  }
  ::setpgid(child, child);
  card.pid = child;
}

}  // namespace testing_support
