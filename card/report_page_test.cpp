// The report page from a record filled by hand: every name as text, the
// figures in words, the --to copies with their hashes, and what the page
// says when there are no pictures. The page in a browser is
// tests/card_report_test.cpp's.
#include "card/report_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "card/pictures.h"

namespace {

// The base64 cases cover each remainder length, 0, 1 and 2 bytes after full groups, plus bytes
// with the high bit set.
TEST(ReportPage, TextsAndFiguresAreWrittenAsTheyShouldRead) {
  EXPECT_EQ(htmlEscaped("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  const std::pair<const char*, const char*> encoded[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x00", "//4A"}};
  for (const auto& c : encoded) {
    // strlen would stop at the embedded zero byte, so the one case whose first byte is 0xff is
    // given its length of 3. The empty string's first char is the terminator, so it takes the
    // strlen branch.
    EXPECT_EQ(base64(std::string(c.first, c.first[0] == '\xff' ? 3 : std::strlen(c.first))),
              c.second);
  }
  EXPECT_EQ(codecName("apch"), "ProRes 422 HQ (apch)");
  EXPECT_EQ(codecName("avc1"), "avc1");
  // An escape byte in a four-character code comes back from visibleText as an octal escape in
  // plain text.
  EXPECT_EQ(codecName(std::string("a\x1b[2", 4)), "a\\033[2");
  struct Rate {
    uint32_t scale;
    uint64_t duration;
    const char* text;
  };
  // The case 2397/100 shows that only trailing zeros are trimmed: "23.970" becomes "23.97". The
  // case with duration 0 gives "unknown".
  for (const Rate& r :
       {Rate{2500, 100, "25"}, Rate{24000, 1001, "23.976"}, Rate{30000, 1001, "29.97"},
        Rate{2397, 100, "23.97"}, Rate{1, 0, "unknown"}}) {
    EXPECT_EQ(rateText(r.scale, r.duration), r.text);
  }
  EXPECT_EQ(durationText(0, 25), "0:00:00.00");
  // 3661 whole seconds and 1250/2500 of a second add up to 1 hour, 1 minute, 1 second and 50
  // hundredths.
  EXPECT_EQ(durationText(2500 * 3661 + 1250, 2500), "1:01:01.50");
  EXPECT_EQ(durationText(1, 0), "unknown");
}

TEST(ReportPictures, TakeTheFirstMiddleAndLastFrameAtTheirStart) {
  // thumbnailFrames must give no frames for an empty movie and no duplicates for short ones. For
  // 101 frames the middle is 50 and the last is 100.
  EXPECT_EQ(thumbnailFrames(0), std::vector<uint64_t>{});
  EXPECT_EQ(thumbnailFrames(1), std::vector<uint64_t>{0});
  EXPECT_EQ(thumbnailFrames(2), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(thumbnailFrames(101), (std::vector<uint64_t>{0, 50, 100}));
  // Rounded down: a decoder seeking there lands on the frame, not the next.
  EXPECT_EQ(frameTime(0, 1001, 24000), "0.000000");
  // 1001/24000 of a second is 0.0417083…, cut to six decimals as 0.041708.
  EXPECT_EQ(frameTime(1, 1001, 24000), "0.041708");
  EXPECT_EQ(frameTime(90000, 100, 2500), "3600.000000");
  // Ten hours of 60p in a 600-unit scale stays exact in 64 bits.
  EXPECT_EQ(frameTime(2160000, 10, 600), "36000.000000");
  // A name that looks like a URL is a file to the decoder.
  const std::vector<std::string> args = thumbnailArguments("http://x/clip.mov", "1.5");
  EXPECT_NE(std::find(args.begin(), args.end(), "file:http://x/clip.mov"), args.end());
  const std::vector<std::string> wave = waveformArguments("-i");
  EXPECT_NE(std::find(wave.begin(), wave.end(), "file:-i"), wave.end());
}

// The names hold markup, a newline, quotes, ampersands and a byte that is not UTF-8, so the page
// test can see each shown as text. The second destination has NotGiven and no hash list, so only
// the first adds those rows.
ReportFacts sampleFacts() {
  ReportFacts facts;
  facts.version = "9.9";
  facts.made = "2024-05-01 18:42:07 +02:00";
  facts.host = "dit-cart";
  facts.paths = {"/media/CARD\n<b>"};
  DestinationFacts dest;
  dest.path = "/mnt/raid/&shoot";
  dest.words = "every file copied, verified and recorded.";
  dest.verification = Verification::Differs;
  dest.hashList = "/mnt/raid/&shoot/ascmhl/0001_shoot.mhl";
  // The braced destination is path, words, a value-initialised verification (NotGiven) and an
  // empty hash list.
  facts.destinations = {dest, {"/mnt/second", "nothing recorded here yet.", {}, ""}};
  ClipFacts clip;
  clip.folder = "card/<script>alert(1)</script>\xff";
  clip.result = "recovered";
  clip.complete = true;
  clip.moviePath = "card/x/r_A.MOV";
  clip.movieName = "r_A.MOV";
  clip.framesKnown = true;
  clip.frames = 240;
  clip.cameraFrames = 250;
  // The expected "23.976 frames/s" and "0:00:10.01" below come from 24000/1001 and from 240240
  // units at 24000.
  clip.movie = {true, "apcn", 1920, 1080, 24000, 1001, 240, 240240};
  clip.audioShown = true;
  clip.wavsRepaired = 1;
  clip.wavs = {{"a\".wav", true, "card/x/r_a\".wav", {}}, {"b.wav", false, "card/x/b.wav", {}}};
  CopyCheck copy;
  copy.where = "/mnt/raid/&shoot/x";
  copy.verification = Verification::Differs;
  copy.words = "a byte differs";
  // One file for each verification state, so each table cell wording can be checked, including
  // "not recorded" for NotGiven.
  copy.files = {{"A.MOV", 1234, "xxh64", "0123456789abcdef", Verification::Matches},
                {"a\".wav", 99, "xxh64", "fedcba9876543210", Verification::Differs},
                {"b.wav", 98, "xxh64", "00000000000000aa", Verification::NotReadBack},
                {"0.mt", 7, "xxh64", "00000000000000bb", Verification::NotGiven}};
  clip.copies = {copy};
  clip.log = "card/x/l_prorescue-card-1.log";
  clip.notes = {"not repaired: b.wav (prorescue repairs two WAV files per clip)."};
  clip.advice = {"run prorescue-card again to finish what was not done."};
  Picture thumb;
  thumb.state = PictureState::Made;
  thumb.mimeType = "image/jpeg";
  thumb.bytes = "\xff\xd8\xff";
  thumb.alt = "first frame (1 of 240) of r_A.MOV";
  thumb.caption = "first, frame 1";
  clip.thumbnails = {thumb};
  facts.clips = {clip};
  facts.attention = {"card/x: not repaired: b.wav"};
  facts.advice = {"card/x: run prorescue-card again to finish what was not done."};
  facts.verdict = "Not complete: 1 folder needs attention (of 1); see below.";
  // NoDecoder makes picturesWords print the decoder line with the install advice, which the test
  // looks for.
  facts.pictures = PicturesOutcome::NoDecoder;
  facts.decoder = "ffmpeg was not found, beside prorescue-card or on the search path";
  return facts;
}

TEST(ReportPage, ShowsEveryFactAsTextWithTheCopiesHashesAndNoMarkupFromNames) {
  const std::string page = reportPage(sampleFacts());
  EXPECT_EQ(page.compare(0, std::strlen(kReportOpening), kReportOpening), 0);
  // The folder name's script tag must appear only escaped, so the raw opening must not appear
  // anywhere.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  for (const char* shown :
       {"card/&lt;script&gt;alert(1)&lt;/script&gt;\\377",
        "/media/CARD\\n&lt;b&gt;",
        "<dt>Frames</dt><dd>240 of 250 counted by the camera</dd>",
        "<dt>Codec</dt><dd>ProRes 422 (apcn)</dd>",
        "<dd>1920 &times; 1080</dd>",
        "<dd>23.976 frames/s</dd>",
        "<dd>0:00:10.01</dd>",
        "1 of 2 WAV files repaired",
        "a&quot;.wav: repaired",
        "b.wav: not repaired",
        "/mnt/raid/&amp;shoot: every file copied, verified and recorded.",
        "<td>xxh64 0123456789abcdef</td><td>matches</td>",
        "<td>xxh64 fedcba9876543210</td><td><strong>does not match</strong></td>",
        "<td>xxh64 00000000000000aa</td><td><strong>not read back</strong></td>",
        "<td>xxh64 00000000000000bb</td><td><span class=\"none\">not recorded</span></td>",
        "<dt>Read back</dt><dd><strong>does not match</strong></dd>",
        "<dt>Hash list</dt><dd>/mnt/raid/&amp;shoot/ascmhl/0001_shoot.mhl</dd>",
        "/mnt/second: nothing recorded here yet.",
        "data:image/jpeg;base64,/9j/",
        "alt=\"first frame (1 of 240) of r_A.MOV\"",
        "log: card/x/l_prorescue-card-1.log",
        "<span class=\"mark\">complete</span>",
        "<th scope=\"col\">Folder</th>",
        "<th scope=\"row\">",
        "ffmpeg was not found, beside prorescue-card or on the search path",
        "What to do: run prorescue-card again",
        "Content-Security-Policy"}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
  // A destination that recorded no verification says nothing of it.
  EXPECT_EQ(page.find("Read back</dt>", page.find("Read back</dt>") + 1), std::string::npos);
  EXPECT_EQ(page.find("Hash list</dt>", page.find("Hash list</dt>") + 1), std::string::npos);
  // The page is strict UTF-8 whatever the names' bytes.
  EXPECT_EQ(page.find('\xff'), std::string::npos);
}

}  // namespace
