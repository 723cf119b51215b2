// The scripts that write into folders a user names: each refuses a folder it
// did not make (the source tree, a real card's recording) before it builds
// or writes anything, and in a folder of its own removes only what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support.h"

using namespace testing_support;

namespace {

std::string sourceRoot() {
  const std::string source = __FILE__;
  return source.substr(0, source.rfind("/tests/"));
}

// Runs a script with arguments (already quoted) from folder; its exit code.
int runScript(const std::string& script, const std::string& arguments, const std::string& folder,
              std::string& out) {
  return runShell("cd " + shellQuote(folder) + " && RELEASE_STOP_BEFORE_BUILD=1 bash " +
                      shellQuote(sourceRoot() + "/scripts/" + script) + " " + arguments + " 2>&1",
                  &out);
}

// Every name under folder with its bytes, to tell that nothing changed.
std::string snapshot(const std::string& folder) {
  std::string listing;
  runShell("cd " + shellQuote(folder) +
               " && find . -path ./.git -prune -o -path './build*' -prune -o -print0 | sort -z | "
               "xargs -0 -r ls -ld --time-style=+%s.%N",
           &listing);
  return listing;
}

struct RefusalCase {
  const char* what;
  std::string argument;  // relative to the working folder
  std::string workingFolder;
};

TEST(ReleaseScript, RefusesTheSourceTreeAndEveryFolderItDidNotMake) {
  const std::string root = sourceRoot();
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("user").c_str(), 0755), 0);
  writeText(dir.file("user/notes.txt"), "keep me");
  writeText(dir.file("file"), "a file");
  ASSERT_EQ(::symlink(root.c_str(), dir.file("tree-link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("marked").c_str(), 0755), 0);
  writeText(dir.file("marked/.prorescue-release"), "../outside\n");
  writeText(dir.file("outside"), "not the release's");
  const RefusalCase kCases[] = {
      {"the source tree", ".", root},
      {"the source tree, spelt another way", "scripts/..", root},
      {"the source tree with a trailing slash", shellQuote(root + "/"), dir.path},
      {"a link to the source tree", "tree-link", dir.path},
      {"an empty folder", "empty", dir.path},
      {"a folder with a user's file", "user", dir.path},
      {"a file", "file", dir.path},
      {"a marker that names a file outside", "marked", dir.path},
  };
  const std::string treeBefore = snapshot(root);
  const std::string dirBefore = snapshot(dir.path);
  for (const RefusalCase& c : kCases) {
    std::string out;
    EXPECT_EQ(runScript("release.sh", c.argument, c.workingFolder, out), 2)
        << c.what << ": " << out;
    EXPECT_NE(out.find("nothing was changed"), std::string::npos) << c.what << ": " << out;
  }
  EXPECT_EQ(snapshot(root), treeBefore);
  EXPECT_EQ(snapshot(dir.path), dirBefore);
}

TEST(ReleaseScript, MakesItsFolderAndInItRemovesOnlyWhatItListed) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runScript("release.sh", "new/artifacts", dir.path, out), 0) << out;
  EXPECT_EQ(listNames(dir.file("new/artifacts")), std::vector<std::string>{".prorescue-release"});

  // As an earlier run would leave it: two artifacts listed, and a file of
  // the user's that came in since.
  writeText(dir.file("new/artifacts/.prorescue-release"), "a.deb\nSHA256SUMS\n");
  writeText(dir.file("new/artifacts/a.deb"), "old");
  writeText(dir.file("new/artifacts/SHA256SUMS"), "old");
  writeText(dir.file("new/artifacts/notes.txt"), "keep me");
  ASSERT_EQ(runScript("release.sh", shellQuote(dir.file("new/artifacts")), "/", out), 0) << out;
  EXPECT_EQ(listNames(dir.file("new/artifacts")),
            (std::vector<std::string>{".prorescue-release", "notes.txt"}));
  EXPECT_EQ(readFile(dir.file("new/artifacts/notes.txt")),
            Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(MakeSampleScript, RefusesARecordingAndEveryFolderItDidNotMake) {
  TempDir dir;
  const Bytes meta = goodMeta();
  ASSERT_EQ(::mkdir(dir.file("card").c_str(), 0755), 0);
  writeFile(dir.file("card/0.mt"), meta);
  writeText(dir.file("card/A001C001.MOV"), "the camera's movie");
  ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("sample-with-movie").c_str(), 0755), 0);
  writeText(dir.file("sample-with-movie/.prorescue-sample"), "");
  writeText(dir.file("sample-with-movie/Take.Mov"), "a movie");
  ASSERT_EQ(::mkdir(dir.file("sample-with-meta").c_str(), 0755), 0);
  writeText(dir.file("sample-with-meta/.prorescue-sample"), "");
  writeFile(dir.file("sample-with-meta/0.mt"), meta);
  ASSERT_EQ(::symlink(dir.file("sample-with-meta").c_str(), dir.file("link").c_str()), 0);
  const RefusalCase kCases[] = {
      {"a card's recording", "card", dir.path},
      {"an empty folder it did not make", "empty", dir.path},
      {"its own folder, holding a movie", "sample-with-movie", dir.path},
      {"its own folder, holding a 0.mt", "sample-with-meta", dir.path},
      {"a link to its own folder", "link", dir.path},
  };
  const std::string before = snapshot(dir.path);
  for (const RefusalCase& c : kCases) {
    std::string out;
    EXPECT_EQ(runScript("make-sample.sh", c.argument, c.workingFolder, out), 2)
        << c.what << ": " << out;
    EXPECT_NE(out.find("nothing was changed"), std::string::npos) << c.what << ": " << out;
  }
  EXPECT_EQ(snapshot(dir.path), before);
}

}  // namespace
