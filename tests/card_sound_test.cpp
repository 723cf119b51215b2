// prorescue-card rescues the sound inside a broken movie, as a process: a
// card of an intact sibling (ffmpeg's movie with sound, index and all) and
// a clip broken as a power cut leaves it. The WAV beside the rebuilt movie
// must hold the recording's own samples, byte for byte; the movie of
// picture and sound must last as long in ffprobe as in MediaInfo; damage
// must cost its own time and no more; and the tool's movie and lines stay
// what the tool alone makes of the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "card/hashing.h"
#include "card/mhl.h"
#include "tests/card_support.h"
#include "tests/ffprobe.h"
#include "tests/maker/recording_maker.h"
#include "tests/prores_fixtures.h"
#include "tests/sound_readers.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr int kClipFrames = 40;
constexpr char kMovie[] = "A001C002.MOV";
constexpr char kWav[] = "r_A001C002.sound.wav";
constexpr char kBoth[] = "r_A001C002.with-sound.MOV";

struct SoundCard {
  TempDir root;
  SoundClip clip;
  Recording broken;
  std::string card;     // root/card
  std::string clipDir;  // card/A002, the broken clip
};

// card/A001 holds the intact sibling (another recording of the same
// camera), card/A002 the broken clip; damage replaces the stretch after
// frame 17, when asked, with bytes of another length.
void makeCard(const SoundFlavour& flavour, bool sibling, bool damaged, SoundCard& c) {
  SoundClip other;
  ASSERT_TRUE(makeSoundClip(flavour, kClipFrames, 440, c.clip));
  c.card = c.root.file("card");
  c.clipDir = c.card + "/A002";
  ASSERT_EQ(runShell("mkdir -p " + shellQuote(c.clipDir)), 0);
  c.broken = withTail(withIndexLost(c.clip.picture), 70000, 0);
  if (damaged) c.broken = withStretchReplaced(c.broken, 17, Bytes(5000, 0x33));
  writeFile(c.clipDir + "/" + kMovie, c.broken.bytes);
  writeFile(c.clipDir + "/0.mt",
            goodMeta(shotFor(c.clip.picture), static_cast<int32_t>(c.broken.frames.size())));
  if (!sibling) return;
  ASSERT_TRUE(makeSoundClip(flavour, 23, 300, other));
  ASSERT_EQ(runShell("mkdir -p " + shellQuote(c.card + "/A001")), 0);
  writeFile(c.card + "/A001/A001C001.MOV", other.picture.movie);
  writeFile(c.card + "/A001/0.mt", goodMeta(shotFor(other.picture), 23));
}

Bytes wavSamples(const std::string& path) {
  // A header of a fixed length for the format: RIFF, fmt (16 or 40 bytes
  // of fields), JUNK and data. Found by its "data" chunk.
  const Bytes wav = readFile(path);
  for (size_t at = 12; at + 8 <= wav.size();) {
    const uint32_t size = get32le(wav.data() + at + 4);
    if (std::string(wav.begin() + static_cast<std::ptrdiff_t>(at),
                    wav.begin() + static_cast<std::ptrdiff_t>(at) + 4) == "data") {
      return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(at) + 8, wav.end());
    }
    at += 8 + size + (size % 2);
  }
  ADD_FAILURE() << path << " has no data chunk";
  return {};
}

std::string jsonOf(const std::string& path, const std::string& program) {
  std::string out;
  EXPECT_TRUE(readJson(path, program, out)) << out;
  return out;
}

// The tool alone, in a copy of the clip as it was: its movie and lines.
void expectTheToolsOwnRun(const SoundCard& c) {
  TempDir alone;
  writeFile(alone.file(kMovie), c.broken.bytes);
  writeFile(alone.file("0.mt"), readFile(c.clipDir + "/0.mt"));
  const ToolRun run = runTool(alone.path);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(c.clipDir + "/r_" + kMovie), readFile(alone.file(std::string("r_") + kMovie)));
  EXPECT_EQ(readFile(onlyLog(c.clipDir)), Bytes(run.out.begin(), run.out.end()));
}

void expectDurationsAgree(const SoundCard& c, uint64_t sampleFrames) {
  const std::string both = c.clipDir + "/" + kBoth;
  const ProbeResult probed = probeMovie(both);
  ASSERT_EQ(probed.streams.size(), 2u) << probed.json;
  EXPECT_EQ(probed.errors, "");
  EXPECT_EQ(probed.streams[0].packets, static_cast<long long>(c.broken.frames.size()));
  EXPECT_EQ(probed.streams[1].durationTs, static_cast<long long>(sampleFrames));
  const double picture = std::stod(probed.streams[0].duration);
  const double sound = std::stod(probed.streams[1].duration);
  EXPECT_NEAR(sound, static_cast<double>(sampleFrames) / c.clip.flavour.sampleRate, 1e-6);
  // In step: the two tracks end within one sample frame's rounding.
  EXPECT_NEAR(picture, sound, 1.0 / c.clip.flavour.sampleRate);
  EXPECT_EQ(decodedSoundMd5(both), decodedSoundMd5(c.clipDir + "/" + kWav));
  if (soundReaderHere("mediainfo")) {
    const auto ms = [](double seconds) { return std::to_string(std::lround(seconds * 1000)); };
    EXPECT_EQ(mediaInfo(both, "Video", "%Duration%"), ms(picture));
    EXPECT_EQ(mediaInfo(both, "Audio", "%Duration%|%Channels%|%BitDepth%"),
              ms(sound) + "|" + std::to_string(c.clip.flavour.channels) + "|" +
                  std::to_string(c.clip.flavour.bits));
  }
}

// 16 and 24 bits, 2 and 4 channels, at 25, 29.97 and 23.976.
TEST(CardSound, AnIntactSiblingGivesTheBrokenClipItsOwnSoundByteForByte) {
  for (const char* name : {"s16le-2ch-25", "s24le-2ch-2997", "s24le-4ch-23976", "s16le-4ch-2997"}) {
    SCOPED_TRACE(name);
    SoundCard c;
    ASSERT_NO_FATAL_FAILURE(makeCard(soundFlavourNamed(name), true, false, c));
    const CardRun run = runCard({"--with-sound", "--json", "summary.json", "card"}, c.root.path);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string wav = c.clipDir + "/" + kWav;
    EXPECT_EQ(decodedSoundMd5(wav), c.clip.decodedMd5);
    EXPECT_EQ(wavSamples(wav), littleEndianSamples(c.clip));
    const uint64_t sampleFrames =
        c.clip.samples.size() / (c.clip.flavour.channels * c.clip.flavour.bits / 8);
    EXPECT_NE(run.out.find("card/A002: r_A001C002.sound.wav: " + std::to_string(sampleFrames) +
                           " sample frames"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("all the recording's own"), std::string::npos) << run.out;
    EXPECT_EQ(jsonOf(c.root.file("summary.json"),
                     "m = s['clips'][1]['movieSound']\n"
                     "print(m['result'], m['sampleFrames'], m['missingFrames'], "
                     "m['doubtfulFrames'], m['reference'], m['wav'], m['movie'])\n"),
              "rescued " + std::to_string(sampleFrames) +
                  " 0 0 card/A001/A001C001.MOV r_A001C002.sound.wav " + kBoth + "\n");
    expectTheToolsOwnRun(c);
    expectDurationsAgree(c, sampleFrames);
    // The sibling is read, never written.
    EXPECT_EQ(listNames(c.card + "/A001"), (std::vector<std::string>{"0.mt", "A001C001.MOV"}));
  }
}

// Damage between two frames costs that stretch's sound, said with where
// and how much, and everything after it is still the recording's.
TEST(CardSound, DamageBetweenFramesIsASaidBoundedLoss) {
  SoundCard c;
  ASSERT_NO_FATAL_FAILURE(makeCard(soundFlavourNamed("s24le-2ch-2997"), true, true, c));
  const CardRun run = runCard({"--with-sound", "--json", "summary.json", "card"}, c.root.path);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string gap =
      jsonOf(c.root.file("summary.json"),
             "m = s['clips'][1]['movieSound']\n"
             "g = m['gaps']\n"
             "print(m['result'], m['missingFrames'], len(g), g[0]['afterFrame'],"
             " g[0]['sampleFrames'], g[0]['missing'])\n");
  unsigned long missing = 0;
  unsigned long after = 0;
  unsigned long said = 0;
  char result[16] = "";
  char gaps[8] = "";
  ASSERT_EQ(std::sscanf(gap.c_str(), "%15s %lu %7s %lu %lu", result, &missing, gaps, &after, &said),
            5)
      << gap;
  EXPECT_STREQ(result, "rescued");
  EXPECT_STREQ(gaps, "1");
  EXPECT_EQ(after, 18u);  // the stretch after the 18th frame (17 from 0)
  EXPECT_EQ(said, missing);
  EXPECT_GT(missing, 0u);
  EXPECT_LE(missing, 1602u);  // one frame's time at 29.97
  const Summary summary = readSummary(run.out);
  const std::string note = "card/A002: sound: " + std::to_string(missing) +
                           " sample frames (0.033 s) after frame 18 are missing: silence in "
                           "their place, the rest stays in step.";
  EXPECT_NE(std::find(summary.attention.begin(), summary.attention.end(), note),
            summary.attention.end())
      << run.out;
  // Nothing shifted: the last 0.3 s are the recording's own, to the sample.
  const Bytes whole = littleEndianSamples(c.clip);
  const Bytes rescued = wavSamples(c.clipDir + "/" + kWav);
  ASSERT_EQ(rescued.size(), whole.size());
  const size_t tail = 14400 * 6;
  EXPECT_EQ(Bytes(rescued.end() - tail, rescued.end()), Bytes(whole.end() - tail, whole.end()));
  expectDurationsAgree(c, whole.size() / 6);
}

// Without an intact movie with sound, the picture is rescued as before and
// one line says why there is no sound file.
TEST(CardSound, WithoutAReferenceThePictureIsRescuedAloneAndALineSaysWhy) {
  SoundCard c;
  ASSERT_NO_FATAL_FAILURE(makeCard(soundFlavourNamed("s16le-2ch-25"), false, false, c));
  std::string intact;
  ASSERT_TRUE(writeIntactClip(c.card + "/A003", intact));  // a picture without sound
  const CardRun run = runCard({"--with-sound", "--json", "summary.json", "card"}, c.root.path);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(listNames(c.clipDir).size(), 4u);  // 0.mt, the movie, r_ movie, the log
  EXPECT_TRUE(fileExists(c.clipDir + "/r_" + kMovie));
  EXPECT_NE(run.out.find("\nsound inside the movies:\ncard/A002: not looked for: no intact clip "
                         "here has a movie with a sound track to learn its shape from (name one "
                         "with --sound-like FILE); the picture is rescued alone.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(jsonOf(c.root.file("summary.json"),
                   "print(s['clips'][0]['movieSound']['result'], s['clips'][0]['complete'], "
                   "s['clips'][1]['movieSound'])\n"),
            "no-reference True None\n");
  expectTheToolsOwnRun(c);
}

// A clip recorded without sound, beside a sibling with sound at its rate,
// has none found; beside one at another rate, none is looked for. Either
// way the picture is rescued as before, and no sound file is made.
TEST(CardSound, NoSoundRecordedOrAReferenceAtAnotherRateLeavesThePictureAlone) {
  const struct {
    const char* sibling;
    const char* says;
    const char* result;
  } kCases[] = {
      {"s24le-4ch-23976",
       "none found: nothing between the frames is sound shaped as in "
       "card/A001/A001C001.MOV (no sound recorded, or other settings).",
       "none-found"},
      {"s16le-2ch-25",
       "not looked for: no movie with sound at this clip's frame rate to learn "
       "its shape from (name one with --sound-like FILE); the picture is "
       "rescued alone.",
       "no-reference-at-this-rate"},
  };
  ProresClip silent;
  ASSERT_TRUE(makeProresClip(kProresFlavours[2], 8, 160, 90, silent));  // 23.976, no sound
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sibling);
    TempDir root;
    SoundClip sibling;
    ASSERT_TRUE(makeSoundClip(soundFlavourNamed(c.sibling), 23, 300, sibling));
    ASSERT_EQ(runShell("mkdir -p " + shellQuote(root.file("card/A001")) + " " +
                       shellQuote(root.file("card/A002"))),
              0);
    writeFile(root.file("card/A001/A001C001.MOV"), sibling.picture.movie);
    const Recording broken = withTail(withIndexLost(silent), 70000, 0);
    writeFile(root.file("card/A002/") + kMovie, broken.bytes);
    writeFile(root.file("card/A002/0.mt"), goodMeta(shotFor(silent), 8));
    const CardRun run = runCard({"--with-sound", "--json", "summary.json", "card"}, root.path);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("\ncard/A002: ") + c.says + "\n"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fileExists(root.file("card/A002/") + kWav));
    EXPECT_FALSE(fileExists(root.file("card/A002/") + kBoth));
    EXPECT_EQ(jsonOf(root.file("summary.json"),
                     "print(s['clips'][1]['movieSound']['result'], s['clips'][1]['frames'])\n"),
              std::string(c.result) + " 8\n");
  }
}

// Under --to the sound is written beside the rebuilt movie in the copy,
// learned from the copy of the intact sibling, and recorded in the copy's
// history with the rescue's outputs; the card, the reference included,
// stays as it was. The report shows each copied file's hash and read-back.
TEST(CardSound, UnderToTheSoundIsWrittenInTheCopyAndTheCardIsNot) {
  SoundCard c;
  ASSERT_NO_FATAL_FAILURE(makeCard(soundFlavourNamed("s16le-4ch-25"), true, false, c));
  const std::string before = treeSnapshot(c.card);
  const CardRun run =
      runCard({"--to", "out", "--with-sound", "--report", "r.html", "card"}, c.root.path);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(c.card), before);
  const std::string copy = c.root.file("out/card/A002/");
  EXPECT_EQ(wavSamples(copy + kWav), littleEndianSamples(c.clip));
  EXPECT_EQ(decodedSoundMd5(copy + kBoth), c.clip.decodedMd5);
  EXPECT_FALSE(fileExists(c.clipDir + "/" + kWav));
  EXPECT_FALSE(fileExists(c.clipDir + "/" + kBoth));
  EXPECT_NE(run.out.find("shape from out/card/A001/A001C001.MOV."), std::string::npos) << run.out;

  // Both sound files are in the copy's record, and every record holds.
  MhlHistory history;
  ASSERT_EQ(readHistory(c.root.file("out/card"), history), MhlRead::Read);
  std::set<std::string> recorded;
  for (const MhlGeneration& generation : history.generations) {
    for (const MhlFile& file : generation.files) recorded.insert(file.path);
  }
  EXPECT_EQ(recorded.count(std::string("A002/") + kWav), 1u);
  EXPECT_EQ(recorded.count(std::string("A002/") + kBoth), 1u);
  std::string why;
  EXPECT_TRUE(historyHolds(c.root.file("out/card"), why)) << why;

  // The page: each file of each clip's copy with the card's own hash, read
  // back equal; the copy as a whole, and where its history lies.
  const Bytes page = readFile(c.root.file("r.html"));
  const std::string text(page.begin(), page.end());
  for (const std::string& name : {std::string("A002/") + kMovie, std::string("A002/0.mt"),
                                  std::string("A001/A001C001.MOV"), std::string("A001/0.mt")}) {
    SCOPED_TRACE(name);
    const Bytes bytes = readFile(c.card + "/" + name);
    const std::string row = "<tr><th scope=\"row\">" + name.substr(5) + "</th><td>" +
                            std::to_string(bytes.size()) + "</td><td>xxh64 " +
                            hashOf(HashKind::Xxh64, bytes.data(), bytes.size()) +
                            "</td><td>matches</td></tr>";
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
  EXPECT_NE(text.find("<dt>Copy</dt><dd>out/card/A002: copied; every byte read back from the "
                      "disk and compared with the card</dd>"),
            std::string::npos);
  EXPECT_NE(text.find("<dt>Read back</dt><dd>matches</dd>"), std::string::npos);
  EXPECT_NE(text.find("<dt>Hash list</dt><dd>" + c.root.file("out/card/ascmhl") + "</dd>"),
            std::string::npos);
}

// --sound-like names a reference off the card; a file that cannot serve
// is a usage error before anything is done.
TEST(CardSound, SoundLikeNamesTheReferenceAndMustBeAMovieWithSound) {
  SoundCard c;
  ASSERT_NO_FATAL_FAILURE(makeCard(soundFlavourNamed("s24le-4ch-23976"), false, false, c));
  SoundClip other;
  ASSERT_TRUE(makeSoundClip(c.clip.flavour, 23, 300, other));
  writeFile(c.root.file("like.mov"), other.picture.movie);
  std::string intact;
  ASSERT_TRUE(writeIntactClip(c.root.file("silent"), intact));
  writeText(c.root.file("notes.txt"), "not a movie\n");
  const std::string before = treeSnapshot(c.card);
  const struct {
    const char* file;
    const char* says;
  } kRefused[] = {
      {"missing.mov", "prorescue-card: missing.mov: no such file\n"},
      {"notes.txt",
       "prorescue-card: notes.txt cannot serve as --sound-like: it is not an intact "
       "movie (no whole index)\n"},
      {"silent/A002C001.MOV",
       "prorescue-card: silent/A002C001.MOV cannot serve as --sound-like: it has no sound track\n"},
      {"card/A002/A001C002.MOV",
       "prorescue-card: card/A002/A001C002.MOV cannot serve as "
       "--sound-like: it is not an intact movie (no whole index)\n"},
  };
  for (const auto& refused : kRefused) {
    SCOPED_TRACE(refused.file);
    const CardRun run = runCard({"--sound-like", refused.file, "card"}, c.root.path);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(refused.says, 0), 0u) << run.err;
    EXPECT_EQ(treeSnapshot(c.card), before);
  }
  const CardRun run =
      runCard({"--sound-like=like.mov", "--json", "summary.json", "card"}, c.root.path);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(wavSamples(c.clipDir + "/" + kWav), littleEndianSamples(c.clip));
  EXPECT_FALSE(fileExists(c.clipDir + "/" + kBoth));  // only with --with-sound
  EXPECT_EQ(jsonOf(c.root.file("summary.json"),
                   "m = s['clips'][0]['movieSound']\nprint(m['result'], m['reference'], "
                   "m['movie'])\n"),
            "rescued like.mov None\n");
}

}  // namespace
