// prorescue-card's --report page, made by the built program over a card of
// several clips (intact, rescued, rescued with gaps, movie missing, and
// folders with hostile names) and opened in a real browser: headless
// Chromium, with the network off, dumps its DOM, takes a screenshot and
// prints it to PDF on A4 and on Letter. tests/report_check.py reads what
// the browser made. Every browser run is bounded; each test skips, saying
// why, where Chromium (or poppler's PDF tools) is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card/hashing.h"
#include "card/report_page.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";
// A browser starting under a loaded machine takes seconds; only a hang
// reaches this.
constexpr unsigned kBrowserSeconds = 150;

// Names that must reach the page as text: markup, quotes, an ampersand and
// a byte that is not UTF-8. Were either run, the page's title would change.
const std::string kScriptName = "<script>document.title='owned'\xff";
const std::string kHandlerName = "<img src=x onerror=\"document.title='owned'\"> & 'q'";

// The clips of the card, under card/.
constexpr char kRescued[] = "A001C001";
constexpr char kGaps[] = "A002C001";
constexpr char kMissing[] = "A003C001";
const char* const kIntact[] = {"B001C001", "B002C001", "B003C001", "B004C001"};

bool haveProgram(const std::string& name) {
  return runShell("command -v " + name + " >/dev/null 2>&1") == 0;
}

// Every picture of the card differs from every other, so that a PDF never
// draws one image in two places: the clips differ in size.
//
// A WAV file of a tone whose loudness follows shape (0 rising, 1 falling, 2
// swelling, then 3 to 5 in steps of 2 to 4): a waveform of its own.
Bytes shapedWav(uint64_t size, WavHeader header, int shape) {
  Bytes wav = makeWav(size, header);
  const uint64_t samples = (size - 44) / 2;
  for (uint64_t n = 0; n < samples; ++n) {
    const double at = static_cast<double>(n) / static_cast<double>(samples);
    const double gain = shape == 0   ? at
                        : shape == 1 ? 1 - at
                        : shape == 2 ? 1 - 2 * std::abs(at - 0.5)
                                     : std::fmod(at * (shape - 1), 1.0);
    uint8_t* sample = wav.data() + 44 + 2 * n;
    const int16_t value = static_cast<int16_t>(sample[0] | sample[1] << 8);
    const int16_t scaled = static_cast<int16_t>(value * gain);
    sample[0] = static_cast<uint8_t>(scaled & 0xFF);
    sample[1] = static_cast<uint8_t>((scaled >> 8) & 0xFF);
  }
  return wav;
}

// A broken clip whose frames are real pictures: twelve ProRes frames of
// width x 180 with junk between them and no index, the camera counting 12,
// and two WAV files whose headers were never finished.
bool writeRescuableClip(const std::string& folder, int width, int shape) {
  ProresClip clip;
  if (!makeProresClip(kProresFlavours[2], 12, width, 180, clip)) return false;
  runShell("mkdir -p " + shellQuote(folder));
  writeFile(folder + "/CLIP.MOV", withGarbageBetween(clip).bytes);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 12));
  writeFile(folder + "/a.wav", shapedWav(96044, WavHeader::Unsized, shape));
  writeFile(folder + "/b.wav", shapedWav(48044, WavHeader::Stereo, shape + 1));
  return true;
}

std::string quoted(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += " " + shellQuote(arg);
  return line;
}

// The card's programs in bin/: prorescue-card, and beside it the real
// prorescue behind a stand-in that turns the run in the gaps clip into one
// that met unreadable parts (exit 5 and its line), as a failing card would:
// no device here can lose sectors on demand.
bool layPrograms(const std::string& bin) {
  const std::string built =
      std::string(PRORESCUE_CARD_BIN).substr(0, std::string(PRORESCUE_CARD_BIN).rfind('/') + 1);
  const std::string standIn =
      "#!/bin/sh\n"
      "\"$(dirname \"$0\")/prorescue-real\"\n"
      "code=$?\n"
      "case \"$PWD\" in */" +
      std::string(kGaps) +
      ")\n"
      "  [ $code = 0 ] && { echo 'unable to read source at 4096, 65536 bytes skipped'; exit 5; "
      "};;\n"
      "esac\n"
      "exit $code\n";
  runShell("mkdir -p " + shellQuote(bin));
  writeText(bin + "/prorescue", standIn);
  return runShell("cp " + shellQuote(built + "prorescue-card") + " " + shellQuote(bin) + " && cp " +
                  shellQuote(built + "prorescue") + " " + shellQuote(bin + "/prorescue-real") +
                  " && chmod 755 " + shellQuote(bin + "/prorescue")) == 0;
}

// An intact clip: eight frames ffmpeg wrote with their index, and its 0.mt.
bool writeWholeClip(const std::string& folder, int width) {
  ProresClip clip;
  if (!makeProresClip(kProresFlavours[2], 8, width, 90, clip)) return false;
  runShell("mkdir -p " + shellQuote(folder));
  writeFile(folder + "/A.MOV", clip.movie);
  writeFile(folder + "/0.mt", goodMeta(shotFor(clip), 8));
  return true;
}

bool layCard(const std::string& card) {
  if (!writeRescuableClip(card + "/" + kRescued, 320, 0) ||
      !writeRescuableClip(card + "/" + kGaps, 288, 2)) {
    return false;
  }
  runShell("mkdir -p " + shellQuote(card + "/" + kMissing));
  writeFile(card + "/" + kMissing + "/0.mt", readFile(card + "/" + kRescued + "/0.mt"));
  int width = 160;
  for (const char* name : kIntact) {
    if (!writeWholeClip(card + "/" + name, width)) return false;
    width += 32;
  }
  int shape = 4;
  for (const std::string& name : {kScriptName, kHandlerName}) {
    runShell("mkdir -p " + shellQuote(card + "/" + name));
    writeFile(card + "/" + name + "/a.wav", shapedWav(48044, WavHeader::Whole, shape++));
  }
  return true;
}

// Runs prorescue-card from bin with PATH as given, in root.
int runCardWithPath(const std::string& root, const std::string& bin, const std::string& path,
                    const std::vector<std::string>& args, std::string* out = nullptr) {
  return runShell("cd " + shellQuote(root) + " && PATH=" + shellQuote(path) + " " +
                      shellQuote(bin + "/prorescue-card") + quoted(args) + " 2>&1",
                  out);
}

std::string check(const std::vector<std::string>& args, int& code) {
  std::string out;
  code = runShell("python3 " + shellQuote(PRORESCUE_REPORT_CHECK) + quoted(args) + " 2>&1", &out,
                  kBrowserSeconds);
  return out;
}

// Headless Chromium on the page at file, with the network off where this
// process may take it away (unshare, as root), and its own net log.
int runChromium(const std::string& scratch, const std::vector<std::string>& what,
                const std::string& file, std::string* out = nullptr) {
  static const bool isolate = runShell("unshare -n true >/dev/null 2>&1") == 0;
  const std::string profile = scratch + "/profile-" + std::to_string(::getpid()) + "-" +
                              std::to_string(reinterpret_cast<uintptr_t>(&what));
  runShell("rm -rf " + shellQuote(profile));
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  args.insert(args.end(), what.begin(), what.end());
  args.push_back("file://" + file);
  const int code =
      runShell(std::string(isolate ? "unshare -n" : "") + quoted(args) + " 2>/dev/null", out,
               kBrowserSeconds);
  runShell("rm -rf " + shellQuote(profile));
  return code;
}

// One card, rescued once with --report (and --json to hold it to), and the
// page opened once: each test reads what it needs from there.
struct ReportRun {
  TempDir root;
  std::string skip;  // why the browser tests cannot run here
  int exitCode = -1;
  std::string out;
  std::string page;  // the report's path
  std::string dom;   // the browser's DOM of it
  std::string netLog;
};
std::unique_ptr<ReportRun> shared;

class CardReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared.reset(new ReportRun);
    ReportRun& run = *shared;
    if (::access(kChromium, X_OK) != 0) {
      run.skip = "Chromium is not installed (apt-get install chromium)";
      return;
    }
    if (!haveProgram("ffmpeg")) {
      run.skip = "ffmpeg is not installed";
      return;
    }
    const std::string& root = run.root.path;
    ASSERT_TRUE(layPrograms(root + "/bin"));
    ASSERT_TRUE(layCard(root + "/card"));
    run.exitCode =
        runCardWithPath(root, root + "/bin", std::getenv("PATH"),
                        {"--report", "report.html", "--json", "summary.json", "card"}, &run.out);
    run.page = root + "/report.html";
    run.dom = root + "/dom.html";
    run.netLog = root + "/net.json";
    std::string dom;
    runChromium(root, {"--log-net-log=" + run.netLog, "--dump-dom"}, run.page, &dom);
    writeText(run.dom, dom);
  }
  static void TearDownTestSuite() { shared.reset(); }

  void SetUp() override {
    if (!shared->skip.empty()) GTEST_SKIP() << "skipped: " << shared->skip;
  }
};

TEST_F(CardReport, HasARowForEveryClipWithItsFiguresAsTheSummarySaysThem) {
  const ReportRun& run = *shared;
  EXPECT_EQ(run.exitCode, 1) << run.out;
  const Bytes page = readFile(run.page);
  const std::string text(page.begin(), page.end());
  EXPECT_EQ(text.compare(0, std::strlen(kReportOpening), kReportOpening), 0);
  int code = -1;
  const std::string rows = check({"rows", run.dom, run.root.file("summary.json")}, code);
  EXPECT_EQ(code, 0) << rows;
  // 4 intact, rescued, with gaps, movie missing, two hostile folders.
  EXPECT_NE(rows.find("\nrows 9\n"), std::string::npos) << rows;
  for (const char* words :
       {"Frames 12 of 12 counted by the camera", "ProRes 422 (apcn)", "320 × 180",
        "recovered with gaps", "movie missing", "Frame size 256 × 90", "Audio 2 of 2 WAV files"}) {
    EXPECT_NE(rows.find(words), std::string::npos) << words << "\n" << rows;
  }
  EXPECT_NE(text.find("Not complete: 4 folders need attention (of 9)"), std::string::npos);
}

TEST_F(CardReport, ThumbnailsAndWaveformsDecodeAndAreNotBlank) {
  const ReportRun& run = *shared;
  TempDir pictures;
  int code = -1;
  const std::string found = check({"pictures", run.dom, pictures.path}, code);
  EXPECT_EQ(code, 0) << found;
  // Three of each movie shown (4 intact, rescued, with gaps); a waveform of
  // each WAV (two in each rescued clip, one in each hostile folder).
  EXPECT_NE(found.find("thumbnails 18\n"), std::string::npos) << found;
  EXPECT_NE(found.find("waveforms 6\n"), std::string::npos) << found;
}

TEST_F(CardReport, AsksForNothingOverTheNetworkAndNamesNoURLButData) {
  const ReportRun& run = *shared;
  int code = -1;
  const std::string found = check({"requests", run.netLog, run.dom}, code);
  EXPECT_EQ(code, 0) << found;
  // The net log does see a page's requests: one that names a URL is caught.
  const Bytes page = readFile(run.page);
  std::string leaky(page.begin(), page.end());
  leaky.insert(leaky.find("</body>"), "<img src=\"http://example.invalid/x.png\" alt=\"\">");
  // Without the page's own policy, which would stop the request before it is made.
  leaky.replace(leaky.find("<meta http-equiv"), std::strlen("<meta http-equiv"), "<meta name");
  writeText(run.root.file("leaky.html"), leaky);
  std::string dom;
  const std::string log = run.root.file("leaky-net.json");
  runChromium(run.root.path, {"--log-net-log=" + log, "--dump-dom"}, run.root.file("leaky.html"),
              &dom);
  writeText(run.root.file("leaky-dom.html"), dom);
  const std::string caught = check({"requests", log, run.root.file("leaky-dom.html")}, code);
  EXPECT_EQ(code, 1) << caught;
  EXPECT_NE(caught.find("asked for http://example.invalid/x.png"), std::string::npos) << caught;
}

TEST_F(CardReport, HostileFolderNamesShowAsTextAndRunNothing) {
  const ReportRun& run = *shared;
  int code = -1;
  const std::string rows = check({"rows", run.dom, run.root.file("summary.json")}, code);
  EXPECT_NE(rows.find("title Card rescue report, "), std::string::npos) << rows;
  EXPECT_EQ(rows.find("owned\n"), std::string::npos) << rows;
  // As text, the byte that is not UTF-8 in the octal the table shows.
  EXPECT_NE(rows.find("row card/<script>document.title='owned'\\377 |"), std::string::npos) << rows;
  EXPECT_NE(rows.find("row card/<img src=x onerror=\"document.title='owned'\"> & 'q' |"),
            std::string::npos)
      << rows;
}

TEST_F(CardReport, PrintsOnA4AndLetterWithEveryRowAndPictureWholeOnOnePage) {
  const ReportRun& run = *shared;
  if (!haveProgram("pdftotext") || !haveProgram("pdfimages")) {
    GTEST_SKIP()
        << "skipped: poppler's PDF tools are not installed (apt-get install poppler-utils)";
  }
  const Bytes page = readFile(run.page);
  const std::string text(page.begin(), page.end());
  for (const std::string paper : {"A4", "letter"}) {
    SCOPED_TRACE(paper);
    // The paper a person picks in the print dialog, as the page's own rule.
    std::string printed = text;
    printed.insert(printed.find("</style>"), "@page { size: " + paper + "; }");
    const std::string html = run.root.file("print-" + paper + ".html");
    const std::string pdf = run.root.file("print-" + paper + ".pdf");
    writeText(html, printed);
    runChromium(run.root.path, {"--no-pdf-header-footer", "--print-to-pdf=" + pdf}, html);
    ASSERT_TRUE(fileExists(pdf));
    // The intact clips' names are in their rows alone (no attention line).
    std::vector<std::string> args = {"pdf", pdf};
    args.insert(args.end(), std::begin(kIntact), std::end(kIntact));
    int code = -1;
    const std::string found = check(args, code);
    EXPECT_EQ(code, 0) << found;
    EXPECT_NE(found.find("images 24\n"), std::string::npos) << found;
    // More than a page, or no row could have been cut.
    EXPECT_EQ(found.find("pages 1\n"), std::string::npos) << found;
  }
}

TEST_F(CardReport, AScreenshotShowsThePage) {
  const ReportRun& run = *shared;
  const std::string shot = run.root.file("shot.png");
  runChromium(run.root.path, {"--screenshot=" + shot, "--window-size=1100,1400"}, run.page);
  ASSERT_TRUE(fileExists(shot));
  // Its pixels: white page, dark text, pictures; far from one flat colour.
  std::string spread;
  runShell("ffmpeg -v error -i " + shellQuote(shot) +
               " -vf signalstats,metadata=print:key=lavfi.signalstats.YMIN:file=- -f null - 2>&1 "
               "| grep -o 'YMIN=[0-9]*'",
           &spread);
  EXPECT_EQ(spread.compare(0, 5, "YMIN="), 0) << spread;
  EXPECT_LT(std::atoi(spread.c_str() + 5), 60) << spread;
}

// Without ffmpeg the report says so, and shows every row and figure as it
// would with it.
TEST_F(CardReport, WithoutFfmpegSaysSoAndShowsEverythingElse) {
  const ReportRun& run = *shared;
  TempDir again;
  ASSERT_TRUE(layPrograms(again.file("bin")));
  ASSERT_TRUE(layCard(again.file("card")));
  runShell("mkdir -p " + shellQuote(again.file("empty")));
  std::string out;
  EXPECT_EQ(runCardWithPath(again.path, again.file("bin"), again.file("empty"),
                            {"--report", "report.html", "--json", "summary.json", "card"}, &out),
            1)
      << out;
  const Bytes page = readFile(again.file("report.html"));
  const std::string text(page.begin(), page.end());
  EXPECT_NE(text.find("ffmpeg was not found, beside prorescue-card or on the search path"),
            std::string::npos);
  EXPECT_EQ(text.find("<img"), std::string::npos);
  int code = -1;
  const std::string rows =
      check({"rows", again.file("report.html"), again.file("summary.json")}, code);
  EXPECT_EQ(code, 0) << rows;
  // The same rows as with pictures, but for the logs' names (their times).
  const std::string withPictures = check({"rows", run.dom, run.root.file("summary.json")}, code);
  const auto rowsOnly = [](const std::string& text) {
    std::string kept;
    size_t at = 0;
    while ((at = text.find("\nrow ", at)) != std::string::npos) {
      const size_t end = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, end - at - 1);
      const size_t log = line.find(" log: ");
      const size_t bar = line.find(" | ", log);
      if (log != std::string::npos && bar != std::string::npos) line.erase(log, bar - log);
      // The pictures' cells differ by design: captions without pictures.
      kept += line.substr(0, line.find(" | ", line.find(" | ") + 3)) + "\n";
      at = end;
    }
    return kept;
  };
  EXPECT_EQ(rowsOnly(rows), rowsOnly(withPictures));
}

}  // namespace

// Outside the browser: what the page's file is, and when ffmpeg runs.
namespace {

// A fake ffmpeg on the search path that notes each time it is run.
std::string layRecordingFfmpeg(const std::string& folder) {
  runShell("mkdir -p " + shellQuote(folder));
  writeText(folder + "/ffmpeg", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\nexit 1\n");
  runShell("chmod 755 " + shellQuote(folder + "/ffmpeg"));
  return folder + "/ran";
}

TEST(CardReportFile, WithoutReportNoDecoderRunsAndTheSummaryIsTheSame) {
  TempDir root;
  const std::string bin = root.file("bin");
  runShell("mkdir -p " + shellQuote(bin));
  const std::string built =
      std::string(PRORESCUE_CARD_BIN).substr(0, std::string(PRORESCUE_CARD_BIN).rfind('/') + 1);
  ASSERT_EQ(runShell("cp " + shellQuote(built + "prorescue-card") + " " +
                     shellQuote(built + "prorescue") + " " + shellQuote(bin)),
            0);
  const std::string ran = layRecordingFfmpeg(root.file("fake"));
  const std::string path = root.file("fake") + ":/usr/bin:/bin";
  std::vector<std::string> tables;
  for (const bool report : {false, true}) {
    TempDir card;
    writeBrokenClip(card.file("card/A001C001"));
    std::string movie;
    ASSERT_TRUE(writeIntactClip(card.file("card/A002C001"), movie));
    std::vector<std::string> args = {"card"};
    if (report) args = {"--report", "r.html", "card"};
    std::string out;
    EXPECT_EQ(runCardWithPath(card.path, bin, path, args, &out), 0) << out;
    EXPECT_EQ(fileExists(ran), report) << "ffmpeg ran " << (report ? "never" : "without --report");
    // The table, but for the log's name (its time).
    const Summary summary = readSummary(out);
    std::string rows;
    for (const auto& row : summary.rows) {
      for (size_t i = 0; i + 1 < row.size(); ++i) rows += row[i] + "|";
      rows += "\n";
    }
    tables.push_back(rows);
    if (!report) continue;
    const Bytes page = readFile(card.file("r.html"));
    const std::string text(page.begin(), page.end());
    EXPECT_NE(text.find("ffmpeg could not be run"), std::string::npos);
  }
  EXPECT_EQ(tables[0], tables[1]);
}

// An interruption while the pictures are made ends the decoder it is
// waiting for and the run as an interrupted one, with the page published
// saying so.
TEST(CardReportFile, AnInterruptionDuringThePicturesEndsTheDecoderAndSaysSo) {
  TempDir root;
  const std::string bin = root.file("bin");
  const std::string built =
      std::string(PRORESCUE_CARD_BIN).substr(0, std::string(PRORESCUE_CARD_BIN).rfind('/') + 1);
  runShell("mkdir -p " + shellQuote(bin) + " " + shellQuote(root.file("slow")));
  ASSERT_EQ(runShell("cp " + shellQuote(built + "prorescue-card") + " " +
                     shellQuote(built + "prorescue") + " " + shellQuote(bin)),
            0);
  // A decoder that hangs on its first picture, saying where it is.
  writeText(root.file("slow/ffmpeg"),
            "#!/bin/sh\n[ \"$1\" = -version ] && { echo 'ffmpeg version slow'; exit 0; }\n"
            "echo $$ > \"$(dirname \"$0\")/decoding\"\nexec sleep 120\n");
  runShell("chmod 755 " + shellQuote(root.file("slow/ffmpeg")));
  writeBrokenClip(root.file("card/A001C001"));
  const std::string script =
      "cd " + shellQuote(root.path) + " || exit\nPATH=" + shellQuote(root.file("slow")) +
      ":/usr/bin:/bin " + shellQuote(bin + "/prorescue-card") +
      " --report r.html card >/dev/null 2>&1 & card=$!\n"
      "n=0; while [ ! -s slow/decoding ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
      "kill -TERM $card; wait $card; echo $?\n"
      "sleep 0.5; kill -0 $(cat slow/decoding) 2>/dev/null && echo decoder-left\n";
  std::string out;
  runShell(script, &out);
  EXPECT_EQ(out, "143\n");
  const Bytes page = readFile(root.file("r.html"));
  const std::string text(page.begin(), page.end());
  EXPECT_NE(text.find("<strong>not all made</strong>: the run was interrupted"), std::string::npos);
  EXPECT_NE(text.find("Complete: every clip is whole (0 intact, 1 recovered)."), std::string::npos);
}

TEST(CardReportFile, AnEarlierReportIsReplacedAnythingElseRefusedBeforeAnyWork) {
  TempDir root;
  writeBrokenClip(root.file("card/A001C001"));
  const std::string before = treeSnapshot(root.file("card"));
  writeText(root.file("notes.html"), "<!DOCTYPE html>\n<p>the director's notes</p>\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case refused[] = {
      {{"--report", "notes.html", "card"},
       "notes.html already exists and is not a prorescue-card report (it is never written over)"},
      {{"--report", "missing/r.html", "card"}, "missing/r.html: cannot be written there"},
      {{"--report", "same.json", "--json", "same.json", "card"},
       "--report and --json name the same file: same.json"},
      {{"--report", "-", "card"}, "--report writes a file: give its name"},
      {{"--report", "card", "card"}, "card already exists and is not a prorescue-card report"},
      // Under --to the card is never written, nor is its report put there.
      {{"--to", "rescue", "--report", "card/r.html", "card"},
       "--report card/r.html lies inside card: the card would be written"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.says);
    const CardRun run = runCard(c.args, root.path);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(treeSnapshot(root.file("card")), before) << "work was done";
  }
  const Bytes notes = readFile(root.file("notes.html"));
  EXPECT_EQ(std::string(notes.begin(), notes.end()),
            "<!DOCTYPE html>\n<p>the director's notes</p>\n");
  EXPECT_FALSE(fileExists(root.file("same.json")));

  // An earlier report of ours is replaced, whole.
  writeText(root.file("r.html"), std::string(kReportOpening) + "<p>an earlier run</p>");
  const CardRun run = runCard({"--report", "r.html", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const Bytes page = readFile(root.file("r.html"));
  const std::string text(page.begin(), page.end());
  EXPECT_EQ(text.find("an earlier run"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 8), "</html>\n");
  EXPECT_NE(text.find("Complete: every clip is whole (0 intact, 1 recovered)."), std::string::npos);
}

TEST(CardReportFile, UnderToItShowsTheCopyItsMovieAndPicturesFromThere) {
  TempDir root;
  writeBrokenClip(root.file("card/A001C001"));
  const std::string before = treeSnapshot(root.file("card"));
  const CardRun run = runCard({"--to", "rescue", "--report", "r.html", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(root.file("card")), before) << "the card was written";
  const Bytes page = readFile(root.file("r.html"));
  const std::string text(page.begin(), page.end());
  const std::string copied = "<dt>Copied to</dt><dd>" + root.file("rescue/card") + ": all ";
  EXPECT_NE(text.find(copied), std::string::npos) << copied;
  EXPECT_NE(text.find(" copied, verified and recorded.</dd>", text.find(copied)),
            std::string::npos);
  EXPECT_NE(text.find("<dt>Copy</dt><dd>rescue/card/A001C001: copied; every byte read back from "
                      "the disk and compared with the card</dd>"),
            std::string::npos);
  // Each file of the clip's copy, with the card's own hash, read back equal.
  for (const std::string& name : listNames(root.file("card/A001C001"))) {
    SCOPED_TRACE(name);
    const Bytes bytes = readFile(root.file("card/A001C001/" + name));
    const std::string row = "<tr><th scope=\"row\">" + name + "</th><td>" +
                            std::to_string(bytes.size()) + "</td><td>xxh64 " +
                            hashOf(HashKind::Xxh64, bytes.data(), bytes.size()) +
                            "</td><td>matches</td></tr>";
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
  EXPECT_NE(text.find("<dt>Movie</dt><dd>r_clip.mov</dd>"), std::string::npos);
  if (haveProgram("ffmpeg")) {
    EXPECT_NE(text.find("alt=\"first frame (1 of 6) of r_clip.mov\""), std::string::npos);
  }
}

}  // namespace
