// The front door's command line, read without effects: nothing is looked
// at, made or printed here, so the same words always mean the same run.
#pragma once

#include <string>
#include <vector>

#include "card/hashing.h"

struct Options {
  std::vector<std::string> dests;  // each --to, in order
  std::string json;                // --json: a file, or "-" for standard output
  std::string report;              // --report: an HTML file
  bool all = false;
  HashKind hash = kDefaultHash;  // --hash
  bool withSound = false;        // --with-sound: also the movie of picture and sound
  std::string soundLike;         // --sound-like: the movie whose sound shape is learned
  std::vector<std::string> paths;
};

enum class ArgumentsOutcome { Run, Help, Version, Usage };
struct Arguments {
  ArgumentsOutcome outcome = ArgumentsOutcome::Run;
  Options options;
  std::string problem;  // Usage: what is wrong, in words
};

Arguments parseArguments(const std::vector<std::string>& args);

extern const char kUsage[];
