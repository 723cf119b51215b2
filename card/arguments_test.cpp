// The command line read without effects: the same words always give the
// same run, and nothing on the disk changes for reading them.
#include "card/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

using namespace testing_support;

namespace {

struct Case {
  std::vector<std::string> args;
  ArgumentsOutcome outcome;
  const char* dest;
  const char* json;
  bool all;
  std::vector<std::string> paths;
  const char* problem;
};

TEST(CardArguments, AreReadAsTheySayAndNothingElse) {
  const Case cases[] = {
      {{"card"}, ArgumentsOutcome::Run, "", "", false, {"card"}, ""},
      {{"--to", "out", "a", "--all", "b"}, ArgumentsOutcome::Run, "out", "", true, {"a", "b"}, ""},
      {{"--to=out", "--json=-", "a"}, ArgumentsOutcome::Run, "out", "-", false, {"a"}, ""},
      {{"--", "--all", "-"}, ArgumentsOutcome::Run, "", "", false, {"--all", "-"}, ""},
      {{"a", "--help"}, ArgumentsOutcome::Help, "", "", false, {"a"}, ""},
      {{"--version"}, ArgumentsOutcome::Version, "", "", false, {}, ""},
      {{}, ArgumentsOutcome::Usage, "", "", false, {}, "no PATH given"},
      {{"--to"}, ArgumentsOutcome::Usage, "", "", false, {}, "--to needs a value"},
      {{"--json=", "a"}, ArgumentsOutcome::Usage, "", "", false, {}, "--json needs a value"},
      {{"-x", "a"}, ArgumentsOutcome::Usage, "", "", false, {}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    const Arguments read = parseArguments(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.problem, c.problem);
    if (c.outcome != ArgumentsOutcome::Run) continue;
    EXPECT_EQ(read.options.dest, c.dest);
    EXPECT_EQ(read.options.json, c.json);
    EXPECT_EQ(read.options.all, c.all);
    EXPECT_EQ(read.options.paths, c.paths);
  }
}

TEST(CardArguments, ReportTakesAFileAndOnlyAFile) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--report", "r.html", "card"}, ""},
      {{"card", "--report=day 1.html"}, ""},
      {{"--report", "-", "card"}, "--report writes a file: give its name"},
      {{"--report="}, "--report needs a value"},
      {{"card", "--report"}, "--report needs a value"},
  };
  for (const auto& c : cases) {
    const Arguments read = parseArguments(c.first);
    SCOPED_TRACE(c.first[0]);
    EXPECT_EQ(read.problem, c.second);
    if (*c.second != '\0') continue;
    EXPECT_EQ(read.outcome, ArgumentsOutcome::Run);
    EXPECT_EQ(read.options.report, c.first[0] == "card" ? "day 1.html" : "r.html");
    EXPECT_EQ(read.options.paths, std::vector<std::string>{"card"});
  }
}

TEST(CardArguments, SoundOptionsAreReadInAnyPlace) {
  const Arguments read = parseArguments({"a", "--with-sound", "--sound-like", "ref.mov", "b"});
  EXPECT_EQ(read.outcome, ArgumentsOutcome::Run);
  EXPECT_TRUE(read.options.withSound);
  EXPECT_EQ(read.options.soundLike, "ref.mov");
  EXPECT_EQ(read.options.paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseArguments({"--sound-like=x.mov", "a"}).options.soundLike, "x.mov");
  EXPECT_FALSE(parseArguments({"a"}).options.withSound);
  EXPECT_EQ(parseArguments({"a", "--sound-like"}).problem, "--sound-like needs a value");
}

TEST(CardArguments, ReadingThemMakesNothing) {
  TempDir dir;
  ScopedChdir inside(dir.path);
  parseArguments({"--to", "rescue", "--json", "summary.json", "--report", "r.html", "card"});
  EXPECT_EQ(listNames(dir.path), std::vector<std::string>{});
}

}  // namespace
