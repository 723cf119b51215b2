// Options may come before, between or after the paths; "--" ends them.
#include "card/arguments.h"

#include <utility>

const char kUsage[] =
    "usage: prorescue-card [--to DEST] [--all] [--json FILE|-] [--report FILE.html]\n"
    "                      [--sound-like FILE] [--with-sound] PATH...\n"
    "Rescues every clip folder (a 0.mt and a .mov) under each PATH whose movie is\n"
    "broken, by running prorescue there, and accounts for every folder that holds a\n"
    "camera file; --to copies each such clip to DEST first and leaves the card\n"
    "unwritten; --all rescues intact clips too; --json writes the summary as JSON\n"
    "to FILE, or to standard output with '-'; --report writes a page with pictures\n"
    "(by ffmpeg) to FILE.html. The sound inside each rescued movie is written\n"
    "beside it as r_NAME.sound.wav, its shape learned from the first intact clip\n"
    "with sound (or --sound-like FILE); --with-sound also writes a movie of\n"
    "picture and sound beside it. --version prints the version.\n"
    "Exits with 0 only when every clip is intact or recovered whole. See\n"
    "prorescue-card(1).\n";

namespace {

Arguments usage(const std::string& problem) {
  Arguments arguments;
  arguments.outcome = ArgumentsOutcome::Usage;
  arguments.problem = problem;
  return arguments;
}

// A value of an option, either the next argument or after '='. matched
// tells whether arg is the option at all; false when its value is missing.
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                 std::string& value, bool& matched) {
  const std::string& arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return !value.empty();
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    matched = true;
    value = arg.substr(name.size() + 1);
    return !value.empty();
  }
  return true;
}

}  // namespace

Arguments parseArguments(const std::vector<std::string>& args) {
  Arguments arguments;
  Options& options = arguments.options;
  bool onlyPaths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPaths = true;
      continue;
    }
    if (arg == "--all") {
      options.all = true;
      continue;
    }
    if (arg == "--with-sound") {
      options.withSound = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      arguments.outcome = ArgumentsOutcome::Help;
      return arguments;
    }
    if (arg == "--version") {
      arguments.outcome = ArgumentsOutcome::Version;
      return arguments;
    }
    bool matched = false;
    for (const auto& option :
         {std::make_pair("--to", &options.dest), std::make_pair("--json", &options.json),
          std::make_pair("--report", &options.report),
          std::make_pair("--sound-like", &options.soundLike)}) {
      if (!optionValue(args, i, option.first, *option.second, matched)) {
        return usage(std::string(option.first) + " needs a value");
      }
      if (matched) break;
    }
    if (!matched) return usage("unknown option " + arg);
  }
  if (options.paths.empty()) return usage("no PATH given");
  if (options.report == "-") return usage("--report writes a file: give its name");
  return arguments;
}
