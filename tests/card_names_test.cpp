// prorescue-card run as a process over clip folders with hostile names:
// bytes that are not UTF-8, a line end, ESC, CR, a tab, a backslash, a
// quote, a C1 control and a direction override. The table and the lines on
// standard error keep one line per clip with every control character
// escaped, and the JSON is strict UTF-8 that gives every name back byte for
// byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/text.h"
#include "tests/card_support.h"

using namespace testing_support;

namespace {

struct HostileName {
  const char* name;   // the folder's name on the disk
  const char* shown;  // as the table shows it
  const char* movie;  // the movie's name in it
};

const HostileName kNames[] = {
    {"A001\xff"
     "C001",
     "A001\\377C001", "clip.mov"},
    {"A002\nC001", "A002\\nC001", "clip.mov"},
    {"A003\x1b[31mRED", "A003\\033[31mRED", "clip.mov"},
    {"A004\rC001", "A004\\rC001", "clip.mov"},
    {"A005\tC001", "A005\\tC001", "clip.mov"},
    {"A006\\C001", "A006\\\\C001", "clip.mov"},
    {"A007\"C001", "A007\"C001", "clip.mov"},
    {"A008\xc2\x9b"
     "2J",
     "A008\\302\\2332J", "clip.mov"},
    {"A009\xe2\x80\xae"
     "100C",
     "A009\\342\\200\\256100C", "clip.mov"},
    {"A010 \xe6\x92\xae\xe5\xbd\xb1", "A010 \xe6\x92\xae\xe5\xbd\xb1", "clip.mov"},
    {"A011", "A011", "c\x1b]0;x\x07\xfe.mov"},
};

// Whether text holds a byte a terminal would obey, other than the line end.
std::string firstControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      return "byte " + std::to_string(c) + " at " + std::to_string(i) + " in:\n" + text;
    }
  }
  return "";
}

TEST(CardNames, EveryNameIsOneSafeLineAndComesBackWholeFromTheJson) {
  TempDir root;
  for (const HostileName& hostile : kNames) {
    RecordingFolder recording = makeRecording(6);
    ASSERT_FALSE(recording.frames.empty());
    recording.movieName = hostile.movie;
    const std::string folder = root.file("card/") + hostile.name;
    runShell("mkdir -p " + shellQuote(folder));
    recording.writeTo(folder);
  }
  const CardRun run = runCard({"--json", "summary.json", "card"}, root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

  // One row a clip, in the order of the names' bytes, each escaped.
  EXPECT_EQ(firstControl(run.out), "");
  EXPECT_EQ(firstControl(run.err), "");
  EXPECT_TRUE(isUtf8(run.out)) << run.out;
  EXPECT_TRUE(isUtf8(run.err)) << run.err;
  const Summary summary = readSummary(run.out);
  ASSERT_EQ(summary.rows.size(), 1 + sizeof kNames / sizeof kNames[0]) << run.out;
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    const std::vector<std::string>& row = summary.rows[i + 1];
    ASSERT_GE(row.size(), 2u) << run.out;
    EXPECT_EQ(row[0], std::string("card/") + kNames[i].shown);
    EXPECT_EQ(row[1], "recovered") << row[0];
  }
  // Standard error: a line as each clip starts and one as it ends.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'),
            static_cast<long>(2 * (sizeof kNames / sizeof kNames[0])))
      << run.err;

  // The JSON: strict UTF-8 throughout; each name's bytes from its Hex twin
  // where it has one, else from its text.
  std::string fromJson;
  ASSERT_TRUE(readJson(
      root.file("summary.json"),
      "def exact(c, key):\n"
      "  return bytes.fromhex(c[key + 'Hex']) if key + 'Hex' in c else c[key].encode('utf-8')\n"
      "print(s['exitCode'], s['allComplete'])\n"
      "for c in s['clips']:\n"
      "  print(exact(c, 'folder').hex(), exact(c, 'movie').hex(), c['complete'])\n",
      fromJson))
      << fromJson;
  std::string expected = "0 True\n";
  for (const HostileName& hostile : kNames) {
    expected +=
        hexBytes(std::string("card/") + hostile.name) + " " + hexBytes(hostile.movie) + " True\n";
  }
  EXPECT_EQ(fromJson, expected);
}

// On a terminal the bar and each clip's line escape a name as the table does.
TEST(CardNames, TheProgressOnATerminalEscapesNamesToo) {
  if (runShell("python3 -c 'import pty' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with its pty module is needed for a pseudo-terminal";
  }
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("card/A003\x1b[31mRED\n\rX")).frames.empty());
  int ran = -1;
  const std::string screen = runCardOnTerminal(root.path, {"card"}, false, ran);
  EXPECT_EQ(ran, 0) << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/1 A003\\033[31mRED\\n\\rX ["), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/1 card/A003\\033[31mRED\\n\\rX: recovered, 6/100 frames"),
            std::string::npos)
      << screen;
}

}  // namespace
