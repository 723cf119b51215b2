// prorescue-card.exe under Wine (ctest -L windows): folders dropped on it in
// Explorer arrive as absolute Windows paths, one argument each, non-ASCII
// names included. What Wine cannot show: a drop in Explorer itself, and
// the wait for Enter in a console of its own (Wine gives the run no
// console, so it must not wait, and it does not).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/card_support.h"
#include "tests/tool_command.h"

using namespace testing_support;

namespace {

std::string windowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows) c = c == '/' ? '\\' : c;
  return windows;
}

// prorescue-card.exe run under Wine in folder with args.
ToolRun runCardExe(const ToolCommand& tool, const std::string& folder,
                   const std::vector<std::string>& args) {
  const std::string card = tool.binary.substr(0, tool.binary.rfind('/') + 1) + "prorescue-card.exe";
  std::vector<std::string> argv = {tool.emulator, card};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run = runInChild(folder, ToolOptions{}, [&argv] {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
    return 127;
  });
  std::string out;
  for (const char c : run.out) {
    if (c != '\r') out += c;
  }
  run.out = out;
  return run;
}

TEST(CardWindows, DroppedFoldersAreRescuedWithTheirNames) {
  const ToolCommand tool = toolCommand();
  if (!tool.isWindowsBuild()) GTEST_SKIP() << "for a Windows build (ctest -L windows)";
  const std::string card = tool.binary.substr(0, tool.binary.rfind('/') + 1) + "prorescue-card.exe";
  TempDir root;
  const RecordingFolder recording = makeRecording(6);
  ASSERT_FALSE(recording.frames.empty());
  const std::vector<std::string> clips = {root.file("A001C001"), root.file("撮影 二日目 A002C001")};
  for (const std::string& clip : clips) {
    runShell("mkdir -p " + shellQuote(clip));
    recording.writeTo(clip);
  }
  std::vector<std::string> argv = {tool.emulator, card};
  for (const std::string& clip : clips) argv.push_back(windowsPath(clip));
  const ToolRun run = runInChild(root.path, ToolOptions{}, [&argv] {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
    return 127;
  });
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::string out;
  for (const char c : run.out) {
    if (c != '\r') out += c;
  }
  const Summary summary = readSummary(out);
  ASSERT_EQ(summary.rows.size(), 3u) << out;
  for (const std::string& clip : clips) {
    SCOPED_TRACE(clip);
    EXPECT_EQ(rowOf(summary, windowsPath(clip)).at(1), "recovered") << out;
    std::vector<Bytes> samples;
    std::string why;
    ASSERT_TRUE(readMovieSamples(clip + "/r_clip.mov", samples, why)) << why;
    EXPECT_EQ(samples, recording.frames);
    const std::string log = onlyLog(clip);
    ASSERT_NE(log, "");
    const Bytes logged = readFile(log);
    EXPECT_EQ(linuxSpelling(std::string(logged.begin(), logged.end()), clip),
              recording.successOutput());
  }
}

}  // namespace

namespace {

// The index is read through the Windows file layer, and the JSON summary
// published there (a named temporary, then a rename over the earlier one).
TEST(CardWindows, IntactClipsAreLeftAloneAndTheJsonIsPublishedWhole) {
  const ToolCommand tool = toolCommand();
  if (!tool.isWindowsBuild()) GTEST_SKIP() << "for a Windows build (ctest -L windows)";
  TempDir root;
  std::string movie;
  ASSERT_TRUE(writeIntactClip(root.file("card/\xe6\x92\xae\xe5\xbd\xb1 A002C001"), movie));
  ASSERT_FALSE(writeBrokenClip(root.file("card/A001C001")).frames.empty());
  const std::string before = treeSnapshot(root.file("card/\xe6\x92\xae\xe5\xbd\xb1 A002C001"));
  for (const char* pass : {"first", "over the earlier summary"}) {
    SCOPED_TRACE(pass);
    const ToolRun run = runCardExe(tool, root.path, {"--json", "summary.json", "card"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const Summary summary = readSummary(run.out);
    EXPECT_EQ(rowOf(summary, "card\\\xe6\x92\xae\xe5\xbd\xb1 A002C001"),
              (std::vector<std::string>{"card\\\xe6\x92\xae\xe5\xbd\xb1 A002C001",
                                        "intact, not touched", "8", "-", "-"}))
        << run.out;
    std::string verdict;
    ASSERT_TRUE(readJson(root.file("summary.json"),
                         "print(s['exitCode'], s['allComplete'])\n"
                         "for c in s['clips']: print(c['folder'], c['result'])\n",
                         verdict))
        << verdict;
    EXPECT_EQ(verdict,
              "0 True\ncard\\A001C001 recovered\n"
              "card\\\xe6\x92\xae\xe5\xbd\xb1 A002C001 intact, not touched\n");
    EXPECT_EQ(listNames(root.path), (std::vector<std::string>{"card", "summary.json"}));
  }
  EXPECT_EQ(treeSnapshot(root.file("card/\xe6\x92\xae\xe5\xbd\xb1 A002C001")), before);
}

}  // namespace
