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
  return PRORESCUE_SOURCE_DIR;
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

bool hasPython() {
  return runShell("command -v python3 >/dev/null 2>&1") == 0;
}

// The benchmarks are Python of the standard library alone: each compiles,
// and imports nothing else but their shared helpers.
TEST(BenchScripts, CompileAndImportTheStandardLibraryAlone) {
  if (!hasPython()) GTEST_SKIP() << "python3 is missing";
  const std::string kCheck = R"(import ast, sys
path = sys.argv[1]
tree = ast.parse(open(path).read(), path)
compile(tree, path, "exec")
names = {a.name for n in ast.walk(tree) if isinstance(n, ast.Import) for a in n.names}
names |= {n.module for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) and n.module}
others = {name.split(".")[0] for name in names} - set(sys.stdlib_module_names) - {"benchlib"}
print(" ".join(sorted(others)))
sys.exit(1 if others else 0))";
  // What the check finds in a script that imports more.
  TempDir dir;
  writeText(dir.file("more.py"), "import os\nimport numpy.linalg\nfrom yaml import load\n");
  std::string out;
  EXPECT_EQ(
      runShell("python3 -c " + shellQuote(kCheck) + " " + shellQuote(dir.file("more.py")), &out),
      1);
  EXPECT_EQ(out, "numpy yaml\n");
  for (const char* script : {"run.py", "latency.py", "offload.py", "benchlib.py"}) {
    EXPECT_EQ(runShell("python3 -B -c " + shellQuote(kCheck) + " " +
                           shellQuote(sourceRoot() + "/bench/" + script) + " 2>&1",
                       &out),
              0)
        << script << ": " << out;
  }
}

struct BenchRefusal {
  const char* what;
  std::string settings;  // environment assignments
  std::string arguments;
  std::string message;
};

// A wrong setting stops the benchmark with 2 and its line before it makes,
// builds or measures anything. Each case also asks for more space than any
// disk has, so that a setting wrongly let through ends at once (with 1).
TEST(BenchScript, RefusesWrongSettingsBeforeMakingAnything) {
  if (!hasPython()) GTEST_SKIP() << "python3 is missing";
  const std::string root = sourceRoot();
  TempDir dir;
  const std::string usage =
      "usage: " + root + "/bench/run.py [rounds]   (rounds: a whole number, at least 1)\n";
  const BenchRefusal kCases[] = {
      {"no rounds", "", "0", usage},
      {"rounds spelt 00", "", "00", usage},
      {"negative rounds", "", "-1", usage},
      {"rounds not a number", "", "two", usage},
      {"rounds with a fraction", "", "1.5", usage},
      {"two arguments", "", "1 2", usage},
      {"a recording too small", "BENCH_GB=0.01", "1",
       "BENCH_GB=0.01 is too small: at least 0.02\n"},
      {"a size that is no number", "BENCH_GB=lots", "1",
       "BENCH_GB=lots is too small: at least 0.02\n"},
      {"a file system it does not know", "BENCH_SHARING='xfs ext4'", "1",
       "BENCH_SHARING: ext4 is not a file system this benchmark knows\n"},
  };
  const std::string treeBefore = snapshot(root);
  for (const BenchRefusal& c : kCases) {
    std::string out;
    const int code =
        runShell("cd " + shellQuote(dir.path) + " && BENCH_GB=1000000 BENCH_TMP=" +
                     shellQuote(dir.file("tmp")) + " " + c.settings + " python3 " +
                     shellQuote(root + "/bench/run.py") + " " + c.arguments + " 2>&1 >/dev/null",
                 &out);
    EXPECT_EQ(code, 2) << c.what << ": " << out;
    EXPECT_EQ(out, c.message) << c.what;
  }
  EXPECT_EQ(listNames(dir.path), std::vector<std::string>{});
  EXPECT_EQ(snapshot(root), treeBefore);
}

}  // namespace
