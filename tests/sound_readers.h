// Reading rescued sound back with readers that share no code with ours or
// with each other: MediaInfo and GStreamer (its qtdemux and wavparse,
// through gst-discoverer), beside ffprobe.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Whether a command is installed; why not otherwise.
bool commandAvailable(const std::string& command, std::string& why);
// Whether the sound tests can read with command: when it is missing, the
// check is left out with a line that says so, or fails the test where the
// test command promised every reader (PRORESCUE_REQUIRE_READERS).
bool soundReaderHere(const std::string& command);

// MediaInfo's values for one kind of stream ("General", "Video", "Audio"),
// by its --Inform template: "%Duration%|%Channels%" gives "1000|2".
std::string mediaInfo(const std::string& path, const std::string& kind, const std::string& fields);

// What gst-discoverer-1.0 says about the first audio stream and the whole.
struct Discovered {
  bool ran = false;
  std::string text;     // all of it, for a failure's message
  double seconds = -1;  // the file's duration
  long audioStreams = 0;
  long videoStreams = 0;
  long channels = -1;  // of the first audio stream
  long sampleRate = -1;
  long depth = -1;
};
Discovered discover(const std::string& path);

}  // namespace testing_support
