// The shot-derived values: time base, track size and the codec table.
#include "movie/movie_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "movie/movie_test_util.h"

namespace {

struct RateCase {
  float rate;
  int32_t timeScale;
  int32_t frameDuration;
};

// The three 1001-based rates match only by exact float compare, so 29.971f falls through to
// truncation: 2997.1 truncates to 2997 over 100; 23.98f is stored just below 23.98, so its
// 2397.99… truncates to 2397.
TEST(TimeBase, FollowsTheRateTable) {
  const RateCase kRates[] = {
      {29.97f, 30000, 1001}, {23.976f, 24000, 1001}, {59.94f, 60000, 1001}, {29.971f, 2997, 100},
      {25.0f, 2500, 100},    {23.98f, 2397, 100},    {50.0f, 5000, 100},    {0.5f, 50, 100},
  };
  for (const RateCase& c : kRates) {
    const TimeBase base = chooseTimeBase(c.rate);
    EXPECT_EQ(base.timeScale, c.timeScale) << c.rate;
    EXPECT_EQ(base.frameDuration, c.frameDuration) << c.rate;
  }
}

// Each rate must give a scale of 0 or less: NaN, the infinities and ±3e7 (±3e9 once scaled, past
// int32) fail the range check and give 0, 0.004 scales to 0.4 and truncates to 0, and -1 gives
// -100.
TEST(TimeBase, RatesWithoutAUsableScaleGiveNone) {
  const float kRates[] = {0.0f, -1.0f, std::nanf(""), 3e7f, -3e7f, INFINITY, 0.004f};
  for (float rate : kRates) EXPECT_LE(chooseTimeBase(rate).timeScale, 0) << rate;
}

TEST(TrackSize, DoublesHeightAndTakesTwoThirdsWidthWithBit0x10) {
  struct SizeCase {
    int32_t width, height;
    uint8_t flags;
    int64_t trackWidth, trackHeight;
  };
  // Only bit 0x10 counts: 0xEF lacks it and keeps the size, 0xFF has it, so 1920 becomes 3840/3 =
  // 1280 and 540 becomes 1080; -1000 gives -2000/3, truncated toward zero to -666.
  const SizeCase kSizes[] = {
      {1000, 540, 0x10, 666, 1080},
      {1000, 540, 0x00, 1000, 540},
      {1000, 540, 0xEF, 1000, 540},
      {1920, 540, 0xFF, 1280, 1080},
      {-1000, 540, 0x10, -666, 1080},
      // Doubling must not wrap around 32 bits.
      {INT32_MAX, INT32_MAX, 0x10, int64_t{INT32_MAX} * 2 / 3, int64_t{INT32_MAX} * 2},
  };
  for (const SizeCase& c : kSizes) {
    const TrackSize size = chooseTrackSize(c.width, c.height, c.flags);
    EXPECT_EQ(size.width, c.trackWidth) << c.width << " flags " << int{c.flags};
    EXPECT_EQ(size.height, c.trackHeight) << c.height << " flags " << int{c.flags};
  }
}

// What a reader of the movie meets: the flavour's type and compressor name
// in the sample description of a movie written for each id the camera
// writes, and no movie begun for an id it does not.
TEST(CodecTable, EachFlavourIsNamedInTheMoviesSampleDescription) {
  struct CodecCase {
    int8_t id;
    const char* type;
    const char* name;
  };
  const CodecCase kFlavours[] = {
      {16, "apco", "Apple ProRes 422 Proxy"}, {17, "apcs", "Apple ProRes 422 LT"},
      {18, "apcn", "Apple ProRes 422"},       {19, "apch", "Apple ProRes 422"},
      {20, "ap4h", "Apple ProRes 4444"},      {21, "ap4x", "Apple ProRes 4444 XQ"},
  };
  // A video sample description: its type at byte 4, and its compressor
  // name as a counted string at byte 50.
  constexpr size_t kTypeAt = 4;
  // The name field is 32 bytes from byte 50, a length byte then the characters, so the size check
  // below needs the whole field inside the description.
  constexpr size_t kNameAt = 50;
  for (const CodecCase& c : kFlavours) {
    SCOPED_TRACE(int{c.id});
    testing_support::TempDir dir;
    const std::string path = dir.file("r_clip.mov");
    {
      RecoveryContext context;
      testing_support::ShotValues shot;
      shot.codecId = c.id;
      movie_testing::setShot(context, shot);
      const movie_testing::Printed created = movie_testing::createMovieCapturing(context, path);
      ASSERT_TRUE(created.ok) << created.text;
      ASSERT_EQ(context.finishMovie(), MovieFinish::Finished);
    }
    movie_testing::ReadBack back;
    ASSERT_TRUE(movie_testing::readBack(path, back));
    // A movie made with no samples must still carry exactly one sample description.
    ASSERT_EQ(back.track.descriptions.size(), 1u);
    const Bytes& description = back.track.descriptions[0];
    ASSERT_GT(description.size(), kNameAt + 32);
    EXPECT_EQ(std::string(description.begin() + kTypeAt, description.begin() + kTypeAt + 4),
              c.type);
    const size_t length = description[kNameAt];
    EXPECT_EQ(std::string(description.begin() + kNameAt + 1,
                          description.begin() + kNameAt + 1 + static_cast<long>(length)),
              c.name);
  }
  // Ids just outside the table's 16 to 21, plus zero and a negative one, must each refuse to begin
  // a movie and print exactly this message.
  for (int8_t unknown : {int8_t{15}, int8_t{22}, int8_t{0}, int8_t{-56}}) {
    SCOPED_TRACE(int{unknown});
    testing_support::TempDir dir;
    RecoveryContext context;
    testing_support::ShotValues shot;
    shot.codecId = unknown;
    movie_testing::setShot(context, shot);
    const movie_testing::Printed created =
        movie_testing::createMovieCapturing(context, dir.file("r_clip.mov"));
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.text, "unsupported codec " + std::to_string(int{unknown}) + "\n");
  }
}

}  // namespace
