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
