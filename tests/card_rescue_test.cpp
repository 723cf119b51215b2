// prorescue-card where a card meets the world: a write-protected card (a
// read-only bind mount) with and without --to, a --to disk that fills up
// (a small loop-mounted ext4), an interruption in the middle of a clip, and
// the progress bar drawn on a pseudo-terminal and read back. Needs root for
// the mounts; skips with a message where a mount cannot be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/card_support.h"
#include "tests/mounted_image.h"

using namespace testing_support;

namespace {

// A read-only view of folder at a new mount point, for the test's life.
struct ReadOnlyBind {
  explicit ReadOnlyBind(const std::string& folder) {
    if (::geteuid() != 0) {
      why = "not root: a read-only bind mount needs root";
      return;
    }
    point = holder.file("card");
    const std::string to = shellQuote(point);
    if (runShell("mkdir " + to + " && mount --bind " + shellQuote(folder) + " " + to +
                 " 2>/dev/null") != 0) {
      why = "mount --bind is refused here";
      return;
    }
    mounted = true;
    if (runShell("mount -o remount,bind,ro " + to + " 2>/dev/null") != 0) {
      why = "a bind mount cannot be made read-only here";
    }
  }
  ~ReadOnlyBind() {
    if (mounted) runShell("umount " + shellQuote(point));
  }
  TempDir holder;
  std::string point;
  bool mounted = false;
  std::string why;
};

TEST(CardRescue, AWriteProtectedCardIsNeverWrittenWithOrWithoutTo) {
  TempDir root;
  const RecordingFolder recording = makeRecording(6);
  ASSERT_FALSE(recording.frames.empty());
  for (const char* clip : {"card/DCIM/A001C001", "card/DCIM/A003C001"}) {
    runShell("mkdir -p " + root.file(clip));
    recording.writeTo(root.file(clip));
  }
  std::string movie;
  ASSERT_TRUE(writeIntactClip(root.file("card/DCIM/A002C001"), movie));
  ReadOnlyBind card(root.file("card"));
  if (!card.why.empty()) GTEST_SKIP() << card.why;
  const std::string before = treeSnapshot(root.file("card"));

  const CardRun refused = runCard({card.point});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  const Summary summary = readSummary(refused.out);
  const std::string clip = card.point + "/DCIM/A001C001";
  EXPECT_EQ(rowOf(summary, clip),
            (std::vector<std::string>{clip, "not rescued: the folder cannot be written", "-", "0/2",
                                      "-"}));
  EXPECT_EQ(summary.attention.size(), 2u) << refused.out;
  // The advice once for both clips, not once each.
  EXPECT_EQ(summary.advice,
            std::vector<std::string>{"2 folders: run again with --to DEST on a writable disk: the "
                                     "card is then read, never written."})
      << refused.out;
  EXPECT_EQ(treeSnapshot(root.file("card")), before);

  const CardRun copied = runCard({"--to", root.file("rescue"), card.point});
  EXPECT_EQ(copied.exitCode, 0) << copied.out << copied.err;
  EXPECT_EQ(rowOf(readSummary(copied.out), clip).at(1), "recovered") << copied.out;
  EXPECT_EQ(treeSnapshot(root.file("card")), before);
  std::vector<Bytes> samples;
  std::string why;
  // The whole card is copied into rescue/<its folder's name>, and rescued there.
  const std::string copy = root.file("rescue/" + card.point.substr(card.point.rfind('/') + 1));
  ASSERT_TRUE(readMovieSamples(copy + "/DCIM/A001C001/r_clip.mov", samples, why)) << why;
  EXPECT_EQ(samples, recording.frames);
}

TEST(CardRescue, AFullToDiskIsSaidAndTheCardIsLeftAlone) {
  MountedImage disk(FsKind::Ext4, 16);
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  TempDir root;
  // 40 MB of junk after the second frame: more than the disk holds.
  const RecordingFolder recording = makeRecording(6, 1, 40 * 1000 * 1000);
  ASSERT_FALSE(recording.frames.empty());
  runShell("mkdir -p " + root.file("card/A001C001"));
  recording.writeTo(root.file("card/A001C001"));
  const std::string before = treeSnapshot(root.file("card"));
  const CardRun run = runCard({"--to", disk.mountPoint + "/rescue", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  EXPECT_EQ(rowOf(summary, "card/A001C001"),
            (std::vector<std::string>{"card/A001C001", "not rescued: a file is not copied", "-",
                                      "0/2", "-"}));
  // The clip, and the file that did not fit.
  ASSERT_EQ(summary.attention.size(), 2u) << run.out;
  EXPECT_NE(summary.attention[1].find("clip.mov: not copied: the disk is full"), std::string::npos);
  ASSERT_EQ(summary.advice.size(), 1u) << run.out;
  EXPECT_NE(summary.advice[0].find("free space on the --to disk"), std::string::npos);
  EXPECT_EQ(treeSnapshot(root.file("card")), before);
  // The tool never ran on a part copy.
  for (const std::string& name : listNames(disk.mountPoint + "/rescue/card/A001C001")) {
    EXPECT_NE(name.rfind("r_", 0), 0u) << name;
  }
}

// The pids of pid's children (Linux's own record of them).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (file >> child) children.push_back(child);
  return children;
}

struct Interruption {
  const char* name;
  int signal;
  int exitCode;
};

class CardInterruption : public ::testing::TestWithParam<Interruption> {};

// The front door is signalled alone (a kill, not a terminal's Ctrl-C to the
// whole group): it must pass the signal on. The tool is held stopped while
// the signal arrives, so the test knows the clip is mid-run.
TEST_P(CardInterruption, StopsTheRunningClipCleanlyAndSaysWhatWasDone) {
  const Interruption& interruption = GetParam();
  TempDir root;
  // Lines enough that the tool's first ones reach the log long before its end.
  const RecordingFolder recording = makeRecording(20000);
  ASSERT_FALSE(recording.frames.empty());
  for (const char* clip : {"card/A001C001", "card/A001C002"}) {
    runShell("mkdir -p " + root.file(clip));
    recording.writeTo(root.file(clip));
  }
  const std::string outPath = root.file("out");
  const std::string errPath = root.file("err");
  std::fflush(stdout);
  const pid_t card = ::fork();
  if (card == 0) {
    // A group of its own, with its tool: a test that gives up ends both.
    if (::setpgid(0, 0) != 0 || ::chdir(root.path.c_str()) != 0 ||
        !std::freopen(outPath.c_str(), "w", stdout) ||
        !std::freopen(errPath.c_str(), "w", stderr)) {
      ::_exit(127);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    ::execl(PRORESCUE_CARD_BIN, "prorescue-card", "--json", "summary.json", "card",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(card, 0);
  // Stopped once its first lines are in the log: it is surely mid-run then.
  std::vector<pid_t> tool;
  for (int i = 0; i < 20000 && tool.empty(); ++i) {
    const std::string log = onlyLog(root.file("card/A001C001"));
    if (!log.empty() && !readFile(log).empty()) tool = childrenOf(card);
    if (!tool.empty()) ::kill(tool[0], SIGSTOP);
    if (tool.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (tool.empty()) {
    reapWithin(card, "prorescue-card, whose tool was never seen running", 0);
    return;
  }
  ::kill(card, interruption.signal);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(tool[0], SIGCONT);
  const Bytes err = readFile(errPath);
  EXPECT_EQ(
      reapWithin(card, "prorescue-card", kProcessSeconds, std::string(err.begin(), err.end())),
      interruption.exitCode);
  const Bytes out = readFile(outPath);
  const Summary summary = readSummary(std::string(out.begin(), out.end()));
  ASSERT_EQ(summary.rows.size(), 3u);
  EXPECT_EQ(rowOf(summary, "card/A001C001").at(1), "interrupted");
  EXPECT_EQ(rowOf(summary, "card/A001C002").at(1), "not started: interrupted");
  // The JSON of an interrupted run is published all the same, with its code.
  std::string verdict;
  EXPECT_TRUE(readJson(root.file("summary.json"),
                       "print(s['exitCode'], s['allComplete'])\n"
                       "for c in s['clips']: print(c['state'], c['result'])\n",
                       verdict))
      << verdict;
  EXPECT_EQ(verdict, std::to_string(interruption.exitCode) +
                         " False\nran interrupted\nnot-started not started: interrupted\n");
  // Nothing new was published, nothing temporary left; the log holds the
  // tool's lines up to its end.
  const std::string first = root.file("card/A001C001");
  const std::string log = onlyLog(first);
  ASSERT_NE(log, "");
  EXPECT_EQ(recording.namesBesidesInputs(first),
            (std::vector<std::string>{log.substr(log.rfind('/') + 1)}));
  const Bytes logged = readFile(log);
  EXPECT_NE(std::string(logged.begin(), logged.end()).find("interrupted"), std::string::npos);
  EXPECT_EQ(recording.namesBesidesInputs(root.file("card/A001C002")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(CardRescue, CardInterruption,
                         ::testing::Values(Interruption{"SIGINT", SIGINT, 130},
                                           Interruption{"SIGTERM", SIGTERM, 143},
                                           Interruption{"SIGHUP", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<Interruption>& info) {
                           return std::string(info.param.name);
                         });

// The drawings of the bar for the clip named name, in order.
std::vector<std::string> drawingsOf(const std::string& screen, const std::string& head) {
  std::vector<std::string> drawings;
  for (size_t at = screen.find(head); at != std::string::npos; at = screen.find(head, at + 1)) {
    const size_t end = screen.find('\r', at);
    if (end == std::string::npos) break;
    drawings.push_back(screen.substr(at, end - at));
  }
  return drawings;
}

// On a terminal the bar is redrawn in place (carriage returns, never a line
// end, never wider than 79 columns), taken away as each clip ends, whose
// line stays; its last drawing counts the frames the summary counts, a
// frame cut off by the end of the recording left out of both.
TEST(CardRescue, TheProgressBarIsDrawnOnATerminalAndTakenAway) {
  if (runShell("python3 -c 'import pty' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with its pty module is needed for a pseudo-terminal";
  }
  TempDir root;
  // Frames enough for the run to last while the bar is redrawn.
  const RecordingFolder recording = makeRecording(20000);
  ASSERT_FALSE(recording.frames.empty());
  runShell("mkdir -p " + root.file("card/A001C001"));
  recording.writeTo(root.file("card/A001C001"));
  ASSERT_TRUE(writeCutOffClip(root.file("card/A002C001")));
  int ran = -1;
  const std::string screen = runCardOnTerminal(root.path, {"card"}, false, ran);
  EXPECT_EQ(ran, 0) << screen;
  const size_t summaryAt = screen.find("folder ");
  ASSERT_NE(summaryAt, std::string::npos) << screen;
  const struct {
    const char* head;
    const char* ending;
    const char* frames;
  } clips[] = {
      {"1/2 A001C001 [", "prorescue-card: 1/2 card/A001C001: recovered, 20000/100 frames",
       "20000/100"},
      {"2/2 A002C001 [", "prorescue-card: 2/2 card/A002C001: recovered, 5/6 frames", "5/6"}};
  size_t from = 0;
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.head);
    // The clip's bar, then its line: a pty turns each line end into CR LF.
    const size_t ending = screen.find(std::string(clip.ending) + "\r\n", from);
    ASSERT_NE(ending, std::string::npos) << screen;
    const std::string bar = screen.substr(from, ending - from);
    from = ending + std::strlen(clip.ending) + 2;
    EXPECT_EQ(bar.find('\n'), std::string::npos) << "the bar never ends a line";
    const std::vector<std::string> drawings = drawingsOf(bar, clip.head);
    ASSERT_GE(drawings.size(), 1u) << bar;
    for (const std::string& drawn : drawings) {
      EXPECT_LE(drawn.size(), 79u) << drawn;
      EXPECT_NE(drawn.find("B/s"), std::string::npos) << drawn;
    }
    EXPECT_NE(drawings.back().find(std::string(" ") + clip.frames + " fr "), std::string::npos)
        << drawings.back();
    // Taken away before the clip's line: a blank stretch over the bar.
    ASSERT_GE(bar.size(), 81u);
    EXPECT_EQ(bar.substr(bar.size() - 81), "\r" + std::string(79, ' ') + "\r");
  }
  EXPECT_EQ(from, summaryAt) << "nothing between the last clip's line and the summary";
  EXPECT_NE(screen.find("card/A001C001  recovered  20000/100"), std::string::npos) << screen;
  EXPECT_NE(screen.find("card/A002C001  recovered  5/6"), std::string::npos) << screen;
}

// A job in the background of its terminal draws nothing there, as pv does:
// the summary alone reaches the terminal.
TEST(CardRescue, TheProgressBarIsNotDrawnFromTheBackground) {
  if (runShell("python3 -c 'import pty' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with its pty module is needed for a pseudo-terminal";
  }
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  int ran = -1;
  const std::string screen = runCardOnTerminal(root.path, {"card"}, true, ran);
  EXPECT_EQ(ran, 0) << screen;
  EXPECT_EQ(screen.find('['), std::string::npos) << screen;
  EXPECT_EQ(screen.find("prorescue-card: 1/1"), std::string::npos) << screen;
  EXPECT_EQ(screen.rfind("folder ", 0), 0u) << screen;
  EXPECT_NE(screen.find("card/A001C001  recovered  6/100"), std::string::npos) << screen;
}

}  // namespace
