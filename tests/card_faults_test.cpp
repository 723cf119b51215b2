// prorescue-card's run with a fault at every point where its own calls can
// fail: the nth call of each kind the fault plan knows (the file door's and
// the child process's), once or from then on, n = 1, 2, ... until a run no
// longer reaches the fault; in place, with --to, with --json and with
// --report (its decoder a stand-in that answers at once). The run
// is the program's own (runFrontDoor) in a process of its own with the plan
// set, and the built prorescue runs as its child, unfaulted. Whatever the
// fault: never a "recovered" that is not whole, never a byte written to the
// card under --to, the JSON whole (with the process's exit code) or absent,
// and the report page whole or absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "card/front_door.h"
#include "card/report_page.h"
#include "platform/file.h"
#include "platform/publish.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

// Far above the calls one run over this card makes; reaching it means the
// loop no longer ends.
constexpr uint64_t kMaxFaultPoint = 2000;

struct Mode {
  const char* name;
  std::vector<std::string> args;
  bool to;
  bool json;
  bool report = false;
};

const Mode kModes[] = {
    {"in place", {"card"}, false, false},
    {"--to", {"--to", "rescue", "card"}, true, false},
    {"--json", {"--json", "summary.json", "card"}, false, true},
    {"--report", {"--report", "report.html", "card"}, false, false, true},
};

// The decoder the report runs, here a stand-in that prints a version and
// a few bytes for each picture at once: the faults are the front door's,
// and a real decoder would make the loop take an hour.
void layDecoder(const std::string& folder) {
  runShell("mkdir -p " + shellQuote(folder));
  writeText(folder + "/ffmpeg",
            "#!/bin/sh\n[ \"$1\" = -version ] && { echo 'ffmpeg version stand-in'; exit 0; }\n"
            "printf 'picture'\n");
  runShell("chmod 755 " + shellQuote(folder + "/ffmpeg"));
}

// The report page is whole (as the page ends) or absent; "" when so.
std::string judgeReport(int code, const std::string& root) {
  if (!fileExists(root + "/report.html")) return code == 0 ? "exit 0 without its report" : "";
  const Bytes bytes = readFile(root + "/report.html");
  const std::string page(bytes.begin(), bytes.end());
  if (page.compare(0, std::strlen(kReportOpening), kReportOpening) != 0 || page.size() < 8 ||
      page.compare(page.size() - 8, 8, "</html>\n") != 0) {
    return "the report is not whole";
  }
  return "";
}

struct Card {
  RecordingFolder broken;
  Bytes intactMovie;
  Bytes intactMeta;
};

void lay(const Card& card, const std::string& root) {
  runShell("mkdir -p " + shellQuote(root + "/card/A001C001") + " " +
           shellQuote(root + "/card/A002C001"));
  card.broken.writeTo(root + "/card/A001C001");
  writeFile(root + "/card/A002C001/A002C001.MOV", card.intactMovie);
  writeFile(root + "/card/A002C001/0.mt", card.intactMeta);
}

// What is wrong with the run's outcome, or "".
std::string judge(const Card& card, const Mode& mode, FaultOp op, const std::string& root,
                  const std::string& cardBefore, const ToolRun& run) {
  const int code = run.exitCode;
  if (code != 0 && code != 1 && code != 2) return "exit code " + std::to_string(code);
  if (mode.to && treeSnapshot(root + "/card") != cardBefore) return "the card was written";
  std::string why;
  if (!card.broken.inputsUnchanged(root + "/card/A001C001", why)) return why;
  if (code == 2) {
    if (!run.out.empty() || fileExists(root + "/summary.json") || fileExists(root + "/rescue") ||
        fileExists(root + "/report.html")) {
      return "a usage error that did something";
    }
    return "";
  }
  // Under --to, nothing has a real name in the copy that is not the card's
  // file, and a verdict that every file is copied is true.
  // A fault may send the copy to the next free name (card-2): never two.
  std::string copy = root + "/rescue/card";
  if (mode.to && isFolder(root + "/rescue")) {
    const std::vector<std::string> copies = listNames(root + "/rescue");
    if (copies.size() > 1) return "more than one copy of the card was begun";
    if (copies.size() == 1) copy = root + "/rescue/" + copies[0];
  }
  if (mode.to && isFolder(copy)) {
    if (!copyHoldsOnlyTheCards(root + "/card", copy, why)) return why;
    if (run.out.find("verdict: every file of card") != std::string::npos &&
        (!copyIsTheCards(root + "/card", copy, why) || !historyHolds(copy, why))) {
      return "the verdict says every file is copied and recorded, but " + why;
    }
  }
  // A row that says recovered is whole: every frame, both audio files.
  const std::string where = mode.to ? copy + "/A001C001" : root + "/card/A001C001";
  const std::vector<std::string> row = rowOf(readSummary(run.out), "card/A001C001");
  const bool saysRecovered = !row.empty() && row[1] == "recovered";
  if (code == 0 && !saysRecovered) return "exit 0 without the clip recovered";
  if (saysRecovered) {
    std::vector<Bytes> samples;
    if (!readMovieSamples(where + "/r_" + card.broken.movieName, samples, why)) {
      return "recovered, but its movie: " + why;
    }
    if (samples != card.broken.frames) return "recovered, but its movie lacks frames";
    if (code == 0 && (readFile(where + "/r_a.wav") != repairedWav(card.broken.firstWav) ||
                      readFile(where + "/r_b.wav") != repairedWav(card.broken.secondWav))) {
      return "exit 0, but an audio file is not repaired";
    }
  }
  if (!mode.json && !mode.report) return "";
  for (const std::string& name : listNames(root)) {
    if (isTemporaryName(name) && op != FaultOp::Remove) return "a temporary was left: " + name;
  }
  if (mode.report) return judgeReport(code, root);
  // The summary is whole, with this process's exit code, or absent; no
  // temporary of it is left unless removing it was the fault (above).
  if (!fileExists(root + "/summary.json")) return code == 0 ? "exit 0 without its summary" : "";
  std::string verdict;
  if (!readJson(root + "/summary.json", "print(s['exitCode'], s['allComplete'])\n", verdict)) {
    return "the summary is not whole: " + verdict;
  }
  const std::string expected = std::to_string(code) + (code == 0 ? " True\n" : " False\n");
  return verdict == expected ? "" : "the summary says " + verdict;
}

const char* const kFaultOpNames[] = {
    "Read",  "Write",    "Seek",  "Rename",    "Close", "Create",   "Truncate", "Flush",
    "Copy",  "Open",     "List",  "Link",      "Lock",  "Identify", "Remove",   "Inspect",
    "Probe", "ReadBack", "Start", "ChildRead", "Run",   "Examine"};
static_assert(sizeof kFaultOpNames / sizeof kFaultOpNames[0] == kFaultOpCount,
              "a name for each kind of fault");

// The card of every case, made once: its clips come from ffmpeg.
const Card* sharedCard() {
  static Card card;
  static bool made = false;
  if (!made) {
    made = true;
    card.broken = makeRecording(6);
    TempDir intact;
    std::string movie;
    if (writeIntactClip(intact.file("clip"), movie)) {
      card.intactMovie = readFile(intact.file("clip/" + movie));
      card.intactMeta = readFile(intact.file("clip/0.mt"));
    }
  }
  return card.broken.frames.empty() || card.intactMovie.empty() ? nullptr : &card;
}

// One test for each mode and kind of fault, so that each has the whole of
// a test's time: --to makes many more calls than a run in place.
class CardFaults : public ::testing::TestWithParam<std::tuple<Mode, FaultOp>> {};

TEST_P(CardFaults, NoFaultMakesAFalseRecoveredTouchesTheCardUnderToOrHalvesTheJson) {
  const Card* shared = sharedCard();
  ASSERT_NE(shared, nullptr) << "the card's clips could not be made";
  const Card& card = *shared;
  const Mode& mode = std::get<0>(GetParam());
  const FaultOp op = std::get<1>(GetParam());
  TempDir decoder;
  if (mode.report) layDecoder(decoder.path);
  uint64_t faultPoints = 0;
  std::string perKind;
  for (const bool persistent : {false, true}) {
    uint64_t n = 1;
    for (; n <= kMaxFaultPoint; ++n) {
      TempDir root;
      TempDir scratch;
      lay(card, root.path);
      const std::string before = treeSnapshot(root.file("card"));
      const ToolRun run = runInChild(root.path, ToolOptions{}, [&] {
        if (mode.report) ::setenv("PATH", (decoder.path + ":/usr/bin:/bin").c_str(), 1);
        setFaultPlan({op, n, persistent});
        const int code = runFrontDoor(mode.args);
        const bool hit = faultCount(op) >= n;
        clearFaultPlan();
        if (hit) writeText(scratch.file("hit"), "hit");
        return code;
      });
      const std::string verdict = judge(card, mode, op, root.path, before, run);
      EXPECT_EQ(verdict, "") << mode.name << ", fault " << static_cast<int>(op) << " at " << n
                             << (persistent ? " and after" : " only") << ", exit code "
                             << run.exitCode << ", stdout:\n"
                             << run.out << "stderr:\n"
                             << run.err;
      if (!fileExists(scratch.file("hit"))) {
        EXPECT_EQ(run.exitCode, 0) << "a run without a fault must end with 0:\n" << run.out;
        break;
      }
      ++faultPoints;
    }
    EXPECT_LE(n, kMaxFaultPoint) << "faults never stopped being hit";
    perKind += std::string(persistent ? " and after: " : " only: ") + std::to_string(n - 1);
  }
  std::printf("fault points covered: %llu (%s%s )\n", static_cast<unsigned long long>(faultPoints),
              mode.name, perKind.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, CardFaults,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kFaultOps)),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, FaultOp>>& info) {
                           const Mode& mode = std::get<0>(info.param);
                           return std::string(mode.to       ? "To"
                                              : mode.json   ? "Json"
                                              : mode.report ? "Report"
                                                            : "InPlace") +
                                  "_" + kFaultOpNames[static_cast<size_t>(std::get<1>(info.param))];
                         });

}  // namespace
