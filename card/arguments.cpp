// Options may come before, between or after the paths; "--" ends them.
#include "card/arguments.h"

const char kUsage[] =
    "usage: prorescue-card [--to DEST]... [--hash KIND] [--all] [--json FILE|-]\n"
    "                      [--report FILE.html] [--sound-like FILE] [--with-sound]\n"
    "                      PATH...\n"
    "With --to, copies every file under each PATH into DEST/<name of PATH>/, each\n"
    "read once from the card, read back from DEST's disk and compared before it is\n"
    "named, and recorded in an ASC MHL history there (--hash: xxh64, the default,\n"
    "xxh3 or xxh128); a rerun finishes what is not done. Then it rescues, inside\n"
    "each copy, every clip folder (a 0.mt and a .mov) whose movie is broken, by\n"
    "running prorescue there: the card is never written. Without --to it rescues\n"
    "in place, on the card. --all rescues intact clips too; --json writes the\n"
    "summary as JSON to FILE, or to standard output with '-'; --report writes a\n"
    "page with pictures (by ffmpeg) to FILE.html. The sound inside each rescued\n"
    "movie is written beside it as r_NAME.sound.wav, its shape learned from the\n"
    "first intact clip with sound (or --sound-like FILE); --with-sound also writes\n"
    "a movie of picture and sound beside it. --version prints the version.\n"
    "Exits with 0 only when every file is copied, verified and recorded and every\n"
    "clip is intact or recovered whole. See prorescue-card(1).\n";

namespace {

// Builds a Usage result that carries the problem text and default options, so a caller must not
// act on the options unless the outcome is Run.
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
    // A bare name as the last argument has no value: matched stays true and false comes back,
    // which the caller reports as "needs a value".
    if (i + 1 >= args.size()) return false;
    // ++i consumes the value, so the caller's loop moves past it; a value starting with '-' is
    // taken as it is, so "--to --all" makes "--all" the destination.
    value = args[++i];
    return !value.empty();
  }
  // Comparing name.size() + 1 characters checks for the prefix "name=", so "--tox" does not match
  // "--to", while "--to=out" yields "out".
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    matched = true;
    value = arg.substr(name.size() + 1);
    return !value.empty();
  }
  // Not this option: returning true lets the caller try the next name.
  return true;
}

}  // namespace

Arguments parseArguments(const std::vector<std::string>& args) {
  Arguments arguments;
  Options& options = arguments.options;
  bool onlyPaths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Empty arguments and a lone "-" are paths, and so is everything after "--"; {"--", "--all",
    // "-"} gives the paths "--all" and "-".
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
    // Help and Version return at once, so anything after them, even an unknown option, is never
    // looked at.
    if (arg == "--help" || arg == "-h") {
      arguments.outcome = ArgumentsOutcome::Help;
      return arguments;
    }
    if (arg == "--version") {
      arguments.outcome = ArgumentsOutcome::Version;
      return arguments;
    }
    bool matched = false;
    std::string value;
    // Tries each option that takes a value in turn; optionValue may advance i past the value, and
    // the first match ends the search. Each --to adds a destination, while a repeated --json,
    // --report or --sound-like keeps the last one.
    for (const std::string option : {"--to", "--json", "--report", "--sound-like", "--hash"}) {
      if (!optionValue(args, i, option, value, matched)) return usage(option + " needs a value");
      if (!matched) continue;
      if (option == "--to") {
        options.dests.push_back(value);
      } else if (option == "--json") {
        options.json = value;
      } else if (option == "--report") {
        options.report = value;
      } else if (option == "--sound-like") {
        options.soundLike = value;
      } else if (!hashKindFromName(value, options.hash)) {
        return usage("--hash " + value +
                     ": not a hash prorescue-card offers (xxh64, xxh3, xxh128)");
      }
      break;
    }
    // Starts with '-' but is none of the known options, e.g. "-x".
    if (!matched) return usage("unknown option " + arg);
  }
  // Checked after the loop, so an option problem found earlier is reported first; a line of
  // options alone, such as "--to out", is a usage error.
  if (options.paths.empty()) return usage("no PATH given");
  // "-" means standard output only for --json; for --report it is refused.
  if (options.report == "-") return usage("--report writes a file: give its name");
  return arguments;
}
