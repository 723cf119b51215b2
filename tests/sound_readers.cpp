// MediaInfo and GStreamer as the sound tests run them; see sound_readers.h.
#include "tests/sound_readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support.h"

namespace testing_support {

namespace {

// "0:00:01.600000000" in seconds.
double clockSeconds(const std::string& text) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  // Returns -1 unless all three fields parse; "0:00:01.600000000" gives 0*3600 + 0*60 + 1.6 = 1.6.
  if (std::sscanf(text.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

long numberAfter(const std::string& line, const std::string& key) {
  // Callers pass only a line that begins with key; strtol stops at the first non-digit, so "Sample
  // rate: 48000" gives 48000.
  return std::strtol(line.c_str() + line.find(key) + key.size(), nullptr, 10);
}

}  // namespace

bool commandAvailable(const std::string& command, std::string& why) {
  if (runShell("command -v " + shellQuote(command) + " >/dev/null 2>&1") == 0) return true;
  // The install hint names both readers, whichever command was asked for.
  why = command +
        " is not installed (MediaInfo: apt-get install mediainfo; gst-discoverer-1.0: "
        "apt-get install gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good)";
  return false;
}

bool soundReaderHere(const std::string& command) {
  std::string why;
  if (commandAvailable(command, why)) return true;
  // Any value of the variable turns a missing reader into a test failure; either way the caller
  // gets false and skips the check.
  if (std::getenv("PRORESCUE_REQUIRE_READERS") != nullptr) {
    ADD_FAILURE() << why;
  } else {
    std::printf("not checked with %s: %s\n", command.c_str(), why.c_str());
  }
  return false;
}

std::string mediaInfo(const std::string& path, const std::string& kind, const std::string& fields) {
  std::string out;
  // The exit status is ignored; the trailing newline and carriage-return trim lets callers compare
  // against strings such as "1000|2".
  runShell("mediainfo " + shellQuote("--Inform=" + kind + ";" + fields) + " " + shellQuote(path),
           &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Discovered discover(const std::string& path) {
  Discovered found;
  // ran is true only on exit 0; stderr goes into text for failure messages, and parsing goes on
  // even when the run failed.
  found.ran = runShell("gst-discoverer-1.0 " + shellQuote(path) + " 2>&1", &found.text) == 0;
  std::istringstream lines(found.text);
  std::string line;
  bool inAudio = false;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string item = line.substr(start);
    // Only the first Duration that parses is kept: a failed parse leaves -1, so a later Duration
    // line is still tried.
    if (item.rfind("Duration: ", 0) == 0 && found.seconds < 0) {
      found.seconds = clockSeconds(item.substr(10));
    } else if (item.rfind("audio #", 0) == 0) {
      // Only the first audio stream sets inAudio, so a second audio stream's Channels, Sample rate
      // and Depth lines are ignored; a video stream also ends the audio section.
      inAudio = ++found.audioStreams == 1;
    } else if (item.rfind("video #", 0) == 0) {
      ++found.videoStreams;
      inAudio = false;
    } else if (inAudio && item.rfind("Channels: ", 0) == 0) {
      found.channels = numberAfter(item, "Channels: ");
    } else if (inAudio && item.rfind("Sample rate: ", 0) == 0) {
      found.sampleRate = numberAfter(item, "Sample rate: ");
    } else if (inAudio && item.rfind("Depth: ", 0) == 0) {
      found.depth = numberAfter(item, "Depth: ");
    }
  }
  return found;
}

}  // namespace testing_support
