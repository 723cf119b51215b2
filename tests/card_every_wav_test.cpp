// prorescue-card on clips with more WAV files than the two prorescue takes
// (a camera recording three or four channels): every one is repaired, each
// byte for byte as prorescue itself repairs a WAV it takes, so the clip is
// complete in place and under --to, and a rerun of a complete --to rescue
// finds it done. A WAV that cannot be repaired is named, and the run is
// not complete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "card/mhl.h"
#include "driver/listing.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

// A WAV of the clip beyond the recording's a.wav and b.wav.
struct ExtraWav {
  std::string name;
  Bytes bytes;
};

struct EveryWavCase {
  const char* what;
  bool to;
  // Written in this order, after a.wav and b.wav.
  std::vector<ExtraWav> extras;
  const char* audio;  // the summary's audio column
  int exitCode;
};

bool repairable(const ExtraWav& wav) {
  return wav.bytes.size() >= 44;
}

// A header-less scrap, shorter than a WAV header: nothing to repair.
Bytes garbage() {
  const std::string text = "not a wav at all";
  return Bytes(text.begin(), text.end());
}

std::vector<EveryWavCase> everyWavCases() {
  // Sizes odd and even, headers unsized and wrong, and an upper-case name,
  // so that every header rule shows in the bytes.
  const ExtraWav c{"c.wav", makeWav(3001, WavHeader::Unsized)};
  const ExtraWav d{"D.WAV", makeWav(5000, WavHeader::Stereo)};
  const ExtraWav scrap{"s.wav", garbage()};
  return {
      {"four WAV files in place", false, {c, d}, "4/4", 0},
      {"three WAV files in place", false, {c}, "3/3", 0},
      {"four WAV files under --to", true, {c, d}, "4/4", 0},
      {"three WAV files under --to", true, {c}, "3/3", 0},
      {"a scrap among four in place", false, {scrap, d}, "3/4", 1},
      {"a scrap among four under --to", true, {scrap, d}, "3/4", 1},
  };
}

// Writes the extras into folder. A scrap must be one the tool does not
// take, for the card's own repair to meet it: the listing's order is the
// file system's (by a hash of the name on ext4, by age on tmpfs), so its
// name is chosen by asking the tool's own listing rule, and it is written
// before the last extra, which tmpfs lists before it.
bool writeExtras(const std::string& folder, std::vector<ExtraWav>& extras, std::string& why) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    for (ExtraWav& extra : extras) {
      if (!repairable(extra)) extra.name = "s" + std::to_string(attempt) + ".wav";
      writeFile(folder + "/" + extra.name, extra.bytes);
    }
    SourceFiles files;
    if (findSourceFiles(files, folder) != ListingOutcome::Listed) {
      why = "the folder could not be listed";
      return false;
    }
    bool scrapTaken = false;
    for (const ExtraWav& extra : extras) {
      scrapTaken = scrapTaken || (!repairable(extra) && (extra.name == files.firstWavName ||
                                                         extra.name == files.secondWavName));
    }
    if (!scrapTaken) return true;
    for (const ExtraWav& extra : extras) ::unlink((folder + "/" + extra.name).c_str());
  }
  why = "every name tried for the scrap was one the tool takes";
  return false;
}

// What prorescue itself makes of wav when it is one of the two it takes: a
// clip folder of its own, with that WAV alone beside the movie.
Bytes toolsRepair(const TempDir& scratch, const RecordingFolder& recording, const std::string& name,
                  const Bytes& wav) {
  const std::string folder = scratch.file("alone-" + name);
  runShell("mkdir -p " + shellQuote(folder));
  writeFile(folder + "/0.mt", recording.meta);
  writeFile(folder + "/" + recording.movieName, recording.source);
  writeFile(folder + "/" + name, wav);
  const ToolRun run = runTool(folder);
  EXPECT_EQ(run.exitCode, 0) << name << ": " << run.out;
  return fileExists(folder + "/r_" + name) ? readFile(folder + "/r_" + name) : Bytes();
}

// The inode of each r_ file in folder, to see that nothing was made again.
std::vector<std::pair<std::string, ino_t>> outputsOf(const std::string& folder) {
  std::vector<std::pair<std::string, ino_t>> outputs;
  for (const std::string& name : listNames(folder)) {
    struct stat info;
    if (name.rfind("r_", 0) != 0 || ::lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    outputs.emplace_back(name, info.st_ino);
  }
  return outputs;
}

std::string clipVerdict(const std::string& path) {
  std::string out;
  const bool read = readJson(path,
                             "c = s['clips'][0]\n"
                             "print(c['audioFiles'], c['audioRepaired'], c['complete'],"
                             " [w['repaired'] for w in c['wavs']], c.get('earlierRun', False),"
                             " s['allComplete'], s['exitCode'])\n",
                             out);
  return read ? out : "unreadable: " + out;
}

// Names the case in a failure, rather than its bytes.
void PrintTo(const EveryWavCase& c, std::ostream* out) {
  *out << c.what;
}

class CardEveryWav : public ::testing::TestWithParam<EveryWavCase> {};

TEST_P(CardEveryWav, EachWavIsRepairedAsTheToolRepairsTheTwoItTakes) {
  const EveryWavCase& c = GetParam();
  TempDir root;
  const RecordingFolder recording = writeBrokenClip(root.file("card/A001C001"));
  ASSERT_FALSE(recording.frames.empty());
  std::vector<ExtraWav> extras = c.extras;
  std::string why;
  ASSERT_TRUE(writeExtras(root.file("card/A001C001"), extras, why)) << why;
  std::vector<ExtraWav> wavs = {{"a.wav", recording.firstWav}, {"b.wav", recording.secondWav}};
  wavs.insert(wavs.end(), extras.begin(), extras.end());
  std::vector<std::string> args = {"--json", "summary.json", "card"};
  if (c.to) args.insert(args.begin(), {"--to", "rescue"});
  const CardRun run = runCard(args, root.path);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  const Summary summary = readSummary(run.out);
  std::vector<std::string> row = rowOf(summary, "card/A001C001");
  ASSERT_EQ(row.size(), 5u) << run.out;
  EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 4),
            (std::vector<std::string>{"card/A001C001", "recovered", "6/100", c.audio}))
      << run.out;
  // Each WAV that cannot be repaired is named, with the repair's own words.
  std::vector<std::string> attention;
  for (const ExtraWav& extra : extras) {
    if (repairable(extra)) continue;
    attention.push_back("card/A001C001: not repaired: " + extra.name + ": wav file " + extra.name +
                        " is shorter than a 44-byte header, skipped!");
  }
  // The clip's other lines (its frames against the camera's count) aside.
  std::vector<std::string> aboutWavs;
  for (const std::string& line : summary.attention) {
    if (line.find("repaired") != std::string::npos) aboutWavs.push_back(line);
  }
  EXPECT_EQ(aboutWavs, attention) << run.out;
  const bool complete = c.exitCode == 0;

  // Each repaired copy is the tool's own repair of that WAV, and none is
  // made of one that cannot be repaired.
  const std::string folder = c.to ? root.file("rescue/card/A001C001") : root.file("card/A001C001");
  TempDir scratch;
  size_t repaired = 0;
  for (const ExtraWav& wav : wavs) {
    SCOPED_TRACE(wav.name);
    if (!repairable(wav)) {
      EXPECT_FALSE(fileExists(folder + "/r_" + wav.name));
      continue;
    }
    const Bytes expected = toolsRepair(scratch, recording, wav.name, wav.bytes);
    ++repaired;
    EXPECT_EQ(expected, repairedWav(wav.bytes));
    ASSERT_TRUE(fileExists(folder + "/r_" + wav.name));
    EXPECT_TRUE(readFile(folder + "/r_" + wav.name) == expected);
  }
  // Nothing else was left there: one log, and no temporary file of a repair.
  const std::string log = onlyLog(folder);
  ASSERT_NE(log, "");
  std::vector<std::string> made = recording.namesBesidesInputs(folder);
  std::vector<std::string> expectedMade = {log.substr(log.rfind('/') + 1),
                                           "r_" + recording.movieName};
  for (const ExtraWav& wav : wavs) {
    if (wav.name != recording.firstWavName && wav.name != recording.secondWavName) {
      expectedMade.push_back(wav.name);  // an input, beyond the recording's own
    }
    if (repairable(wav)) expectedMade.push_back("r_" + wav.name);
  }
  std::sort(made.begin(), made.end());
  std::sort(expectedMade.begin(), expectedMade.end());
  EXPECT_EQ(made, expectedMade);
  const std::string counts = std::to_string(wavs.size()) + " " + std::to_string(repaired);
  const std::string flags = complete ? "True" : "False";
  // The JSON lists the WAV files sorted by name.
  std::vector<std::pair<std::string, bool>> sorted;
  for (const ExtraWav& wav : wavs) sorted.emplace_back(wav.name, repairable(wav));
  std::sort(sorted.begin(), sorted.end());
  std::string each = "[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    each += std::string(i == 0 ? "" : ", ") + (sorted[i].second ? "True" : "False");
  }
  each += "]";
  EXPECT_EQ(clipVerdict(root.file("summary.json")), counts + " " + flags + " " + each + " False " +
                                                        flags + " " + std::to_string(c.exitCode) +
                                                        "\n");
  if (!c.to || !complete) return;

  // The rescue's outputs, every WAV's copy among them, are its generation
  // of the copy's history; a rerun finds the clip done and adds none.
  EXPECT_TRUE(historyHolds(root.file("rescue/card"), why)) << why;
  MhlHistory history;
  ASSERT_EQ(readHistory(root.file("rescue/card"), history), MhlRead::Read);
  ASSERT_EQ(history.generations.size(), 2u);
  std::vector<std::string> recorded;
  for (const MhlFile& file : history.generations[1].files) recorded.push_back(file.path);
  for (const ExtraWav& wav : wavs) {
    const std::string path = "A001C001/r_" + wav.name;
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), path), recorded.end()) << path;
  }
  const auto outputs = outputsOf(folder);
  const CardRun again = runCard(args, root.path);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(rowOf(readSummary(again.out), "card/A001C001").at(3), c.audio) << again.out;
  EXPECT_EQ(onlyLog(folder), log) << "prorescue ran again";
  EXPECT_EQ(outputsOf(folder), outputs) << "an output was made again";
  ASSERT_EQ(readHistory(root.file("rescue/card"), history), MhlRead::Read);
  EXPECT_EQ(history.generations.size(), 2u);
  EXPECT_EQ(clipVerdict(root.file("summary.json")), counts + " True " + each + " True True 0\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CardEveryWav, ::testing::ValuesIn(everyWavCases()),
                         [](const ::testing::TestParamInfo<EveryWavCase>& info) {
                           std::string name;
                           for (const char* at = info.param.what; *at != '\0'; ++at) {
                             const char ch = *at;
                             if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                 (ch >= '0' && ch <= '9')) {
                               name += ch;
                             } else if (ch == ' ') {
                               name += '_';
                             }
                           }
                           return name;
                         });

}  // namespace
