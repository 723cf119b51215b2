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

// One command line and what it must give; the fields after outcome are only compared when the
// outcome is Run, and problem is always compared.
struct Case {
  std::vector<std::string> args;
  ArgumentsOutcome outcome;
  std::vector<std::string> dests;
  const char* json;
  bool all;
  HashKind hash;
  std::vector<std::string> paths;
  const char* problem;
};

TEST(CardArguments, AreReadAsTheySayAndNothingElse) {
  const HashKind xxh64 = HashKind::Xxh64;
  // Covers both ways of giving a value, repeated --to kept in order, "--" ending the options,
  // --help after a path, and the exact text of each usage problem.
  const Case cases[] = {
      {{"card"}, ArgumentsOutcome::Run, {}, "", false, xxh64, {"card"}, ""},
      {{"--to", "out", "a", "--all", "b"},
       ArgumentsOutcome::Run,
       {"out"},
       "",
       true,
       xxh64,
       {"a", "b"},
       ""},
      {{"--to=out", "--json=-", "a"}, ArgumentsOutcome::Run, {"out"}, "-", false, xxh64, {"a"}, ""},
      {{"--to", "one", "a", "--to=two"},
       ArgumentsOutcome::Run,
       {"one", "two"},
       "",
       false,
       xxh64,
       {"a"},
       ""},
      {{"--hash", "xxh128", "a"},
       ArgumentsOutcome::Run,
       {},
       "",
       false,
       HashKind::Xxh128,
       {"a"},
       ""},
      {{"--hash=xxh3", "a"}, ArgumentsOutcome::Run, {}, "", false, HashKind::Xxh3, {"a"}, ""},
      {{"--", "--all", "-"}, ArgumentsOutcome::Run, {}, "", false, xxh64, {"--all", "-"}, ""},
      {{"a", "--help"}, ArgumentsOutcome::Help, {}, "", false, xxh64, {"a"}, ""},
      {{"--version"}, ArgumentsOutcome::Version, {}, "", false, xxh64, {}, ""},
      {{}, ArgumentsOutcome::Usage, {}, "", false, xxh64, {}, "no PATH given"},
      {{"--to"}, ArgumentsOutcome::Usage, {}, "", false, xxh64, {}, "--to needs a value"},
      {{"--json=", "a"}, ArgumentsOutcome::Usage, {}, "", false, xxh64, {}, "--json needs a value"},
      {{"--hash", "md5", "a"},
       ArgumentsOutcome::Usage,
       {},
       "",
       false,
       xxh64,
       {},
       "--hash md5: not a hash prorescue-card offers (xxh64, xxh3, xxh128)"},
      {{"-x", "a"}, ArgumentsOutcome::Usage, {}, "", false, xxh64, {}, "unknown option -x"},
  };
  for (const Case& c : cases) {
    const Arguments read = parseArguments(c.args);
    // Labels a failure with the case's first argument, or "(none)" for the empty line.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.problem, c.problem);
    // A parse that stops with Help, Version or Usage returns options that are not checked.
    if (c.outcome != ArgumentsOutcome::Run) continue;
    EXPECT_EQ(read.options.dests, c.dests);
    EXPECT_EQ(read.options.json, c.json);
    EXPECT_EQ(read.options.all, c.all);
    EXPECT_EQ(read.options.hash, c.hash);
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
    // Rows that expect a problem stop here; the rest must run and keep the report name whole, its
    // space included.
    if (*c.second != '\0') continue;
    EXPECT_EQ(read.outcome, ArgumentsOutcome::Run);
    // The row whose first argument is "card" is the one that uses the '=' form with "day 1.html".
    EXPECT_EQ(read.options.report, c.first[0] == "card" ? "day 1.html" : "r.html");
    EXPECT_EQ(read.options.paths, std::vector<std::string>{"card"});
  }
}

TEST(CardArguments, SoundOptionsAreReadInAnyPlace) {
  // The sound options can sit between paths without taking them: "a" and "b" both stay paths, and
  // only "ref.mov" is taken as a value.
  const Arguments read = parseArguments({"a", "--with-sound", "--sound-like", "ref.mov", "b"});
  EXPECT_EQ(read.outcome, ArgumentsOutcome::Run);
  EXPECT_TRUE(read.options.withSound);
  EXPECT_EQ(read.options.soundLike, "ref.mov");
  EXPECT_EQ(read.options.paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parseArguments({"--sound-like=x.mov", "a"}).options.soundLike, "x.mov");
  EXPECT_FALSE(parseArguments({"a"}).options.withSound);
  // A valued option at the end of the line is reported as missing its value, not as unknown.
  EXPECT_EQ(parseArguments({"a", "--sound-like"}).problem, "--sound-like needs a value");
}

// Reading names of files to write must create none of them: the temporary directory, made current,
// stays empty.
TEST(CardArguments, ReadingThemMakesNothing) {
  TempDir dir;
  ScopedChdir inside(dir.path);
  parseArguments({"--to", "rescue", "--json", "summary.json", "--report", "r.html", "card"});
  EXPECT_EQ(listNames(dir.path), std::vector<std::string>{});
}

}  // namespace
