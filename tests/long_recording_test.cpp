// Recordings long enough that their durations pass 2^31 and 2^32 ticks of a
// 59.94 time base (60000 per second): 10.5 and 24 hours of tiny frames, built
// straight through the run's context from memory. Every reader must see the
// true, positive length, including one that takes QuickTime's 32-bit time
// values as signed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "movie/movie_test_util.h"
#include "movie/recovery_context.h"
#include "tests/atom_reader.h"
#include "tests/ffprobe.h"
#include "tests/readers.h"
#include "tests/support.h"

namespace {

using namespace movie_testing;
using namespace testing_support;

// The smallest frame the scanner would take: a header, its unread bytes zero.
const Bytes kTinyFrame = makeFrame({});

struct LongCase {
  double hours;
  uint64_t frames;  // whole frames of 1001/60000 s in that time
};
const LongCase kLongCases[] = {{10.5, 2265734}, {24.0, 5178821}};

constexpr uint64_t kFrameTicks = 1001;
constexpr double kTicksPerSecond = 60000.0;

bool buildLongMovie(const std::string& path, uint64_t frames, std::string& why) {
  RecoveryContext context;
  ShotValues shot;
  shot.width = 64;
  shot.height = 32;
  shot.frameRate = 59.94f;
  shot.reportedRate = 59.94f;
  setShot(context, shot);
  const Printed created = createMovieCapturing(context, path);
  if (!created.ok) return why = "createMovie: " + created.text, false;
  for (uint64_t i = 0; i < frames; ++i) {
    if (!isAdded(context.appendFrame(sampleInMemory(kTinyFrame.data()),
                                     static_cast<int32_t>(kTinyFrame.size())))) {
      return why = "appendFrame failed at frame " + std::to_string(i), false;
    }
  }
  if (context.finishMovie() != MovieFinish::Finished) return why = "finishMovie", false;
  return true;
}

// Each duration field as a reader of signed time values sees it.
int64_t signedDuration(const MovieFile& movie, const DurationField& field) {
  const Atom* atom = findAtom(movie.atoms, field.path);
  if (atom == nullptr) return -1;
  return movie_testing::signedDuration(movie.bytes.data() + atom->bodyOffset(), field);
}

std::string containerComplaints(const std::string& errors) {
  std::istringstream lines(errors);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (line.rfind("[prores @", 0) != 0) kept += line + "\n";
  }
  return kept;
}

double secondsIn(const std::string& text) {
  return text.empty() ? -1.0 : std::strtod(text.c_str(), nullptr);
}

TEST(LongRecording, DurationsPast2To31TicksReadPositiveEverywhere) {
  PRORESCUE_REQUIRE_READERS();
  for (const LongCase& c : kLongCases) {
    SCOPED_TRACE(std::to_string(c.hours) + " hours");
    const uint64_t ticks = c.frames * kFrameTicks;
    const double seconds = static_cast<double>(ticks) / kTicksPerSecond;
    ASSERT_GT(ticks, uint64_t{INT32_MAX});
    ASSERT_NEAR(seconds, c.hours * 3600, 0.02);
    TempDir dir;
    const std::string path = dir.file("r_long.mov");
    std::string why;
    ASSERT_TRUE(buildLongMovie(path, c.frames, why)) << why;

    {
      MovieFile movie;
      ASSERT_TRUE(readMovieFile(path, movie)) << movie.error;
      for (const DurationField& field : kDurationFields) {
        EXPECT_EQ(signedDuration(movie, field), static_cast<int64_t>(ticks)) << field.path;
      }
    }

    // The frames are not pictures: only the decoder, probing the first one,
    // may complain; the container must read cleanly.
    const ProbeResult probe = probeMovie(path);
    EXPECT_EQ(containerComplaints(probe.errors), "");
    ASSERT_EQ(probe.streams.size(), 1u) << probe.json;
    EXPECT_EQ(probe.streams[0].packets, static_cast<long long>(c.frames));
    EXPECT_EQ(probe.streams[0].durationTs, static_cast<long long>(ticks));
    EXPECT_NEAR(secondsIn(probe.streams[0].duration), seconds, 0.001);

    ReaderReport mp4box = readMovieWith("mp4box", path);
    EXPECT_TRUE(mp4box.ran);
    EXPECT_TRUE(mp4box.errors.empty()) << mp4box.errors.front();
    EXPECT_EQ(mp4box.track["samples"], std::to_string(c.frames));
    EXPECT_NEAR(secondsIn(mp4box.track["seconds"]), seconds, 0.001);
    EXPECT_NEAR(secondsIn(mp4box.track["movie_seconds"]), seconds, 0.001);

    ReaderReport mkvmerge = readMovieWith("mkvmerge", path);
    EXPECT_TRUE(mkvmerge.ran);
    EXPECT_TRUE(mkvmerge.errors.empty()) << mkvmerge.errors.front();
    EXPECT_EQ(mkvmerge.tracks, 1);
    // mkvmerge takes its timing from the media; it does not read a version 1
    // movie header (ffmpeg's long movies have one too).
    EXPECT_NEAR(secondsIn(mkvmerge.track["seconds"]), seconds, 0.001);
  }
}

}  // namespace
