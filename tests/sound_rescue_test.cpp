// The .mov's own sound rescued beside the built prorescue's picture: a
// recording ffmpeg writes with sound, broken as a power cut leaves it, is
// rebuilt by the tool as a process; the sound is then found from the
// tool's lines and a sibling's shape, and written as a WAV and as a movie
// of picture and sound, which must hold the intact movie's sound and open
// in ffprobe, MediaInfo, GStreamer and mkvmerge with both tracks in step.
#include <gtest/gtest.h>

#include <cmath>

#include "card/sound_finder.h"
#include "card/sound_movie.h"
#include "card/sound_shape.h"
#include "card/sound_wav.h"
#include "tests/atom_reader.h"
#include "tests/ffprobe.h"
#include "tests/prores_fixtures.h"
#include "tests/readers.h"
#include "tests/sound_readers.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

constexpr int kClipFrames = 40;
constexpr char kMovieName[] = "A001C001.MOV";

enum class Break { PowerCut, ReservedRoom, DamagedStretch, FrameLost };

struct Rescue {
  SoundClip clip;
  Recording broken;
  TempDir folder;     // the clip's folder, as the camera left it
  TempDir reference;  // where the intact sibling is
  ToolRun run;
  Bytes toolMovie;  // r_ + the movie, as prorescue wrote it
  std::vector<PictureFrame> frames;
  SoundShape shape;
  FoundSound found;
  SoundWavCounts wavCounts;
  SoundMovieCounts movieCounts;
  std::string wav;
  std::string movie;
};

Recording breakAs(const SoundClip& clip, Break how) {
  const Recording cut = withIndexLost(clip.picture);
  switch (how) {
    case Break::PowerCut:
      return cut;
    case Break::ReservedRoom:
      return withTail(cut, 70000, 0);
    case Break::DamagedStretch:
      return withStretchReplaced(withTail(cut, 70000, 0), 17, Bytes(5000, 0x33));
    case Break::FrameLost:
      return withFrameLost(withTail(cut, 70000, 0), 25);
  }
  return cut;
}

// The tool rebuilds the folder; the sound is found from its lines and
// written beside its movie.
void rescue(const SoundFlavour& flavour, Break how, Rescue& r) {
  SoundClip sibling;
  ASSERT_TRUE(makeSoundClip(flavour, kClipFrames, 440, r.clip));
  ASSERT_TRUE(makeSoundClip(flavour, 23, 300, sibling));
  r.broken = breakAs(r.clip, how);
  writeFile(r.folder.file(kMovieName), r.broken.bytes);
  writeFile(r.folder.file("0.mt"),
            goodMeta(shotFor(r.clip.picture), static_cast<int32_t>(r.broken.frames.size())));
  writeFile(r.reference.file("sibling.mov"), sibling.picture.movie);

  r.run = runTool(r.folder.path);
  ASSERT_EQ(r.run.exitCode, 0) << r.run.out;
  r.toolMovie = readFile(r.folder.file(std::string("r_") + kMovieName));
  std::vector<ByteRange> unreadable;
  ASSERT_TRUE(readToolFrames(r.run.out, r.broken.bytes.size(), r.frames, unreadable));
  ASSERT_EQ(learnSoundShape(r.reference.file("sibling.mov"), r.shape), ShapeOutcome::Learned);
  File source;
  ASSERT_TRUE(source.openForReading(r.folder.file(kMovieName)));
  ASSERT_EQ(
      findSound(r.shape, r.frames, r.broken.bytes.size(), unreadable, gapReaderOf(source), r.found),
      SoundSearch::Found);
  r.wav = r.folder.file(soundWavName(kMovieName));
  r.movie = r.folder.file(soundMovieName(kMovieName));
  ASSERT_EQ(publishSoundWav(r.wav, source, r.shape.format, r.found, r.wavCounts),
            SoundWavPublished::Published);
  const Bytes shot = shotPayload(shotFor(r.clip.picture));
  ShotInfo info;
  std::memcpy(info.bytes, shot.data(), sizeof info.bytes);
  ASSERT_EQ(publishSoundMovie(r.movie, source, movieSetupFor(info), r.frames, r.shape.format,
                              r.found, r.movieCounts),
            SoundMovieOutcome::Published);
  // The tool's movie is as the tool left it, and the sound's outputs are
  // the only new names.
  EXPECT_EQ(readFile(r.folder.file(std::string("r_") + kMovieName)), r.toolMovie);
  EXPECT_EQ(listNames(r.folder.path),
            (std::vector<std::string>{"0.mt", kMovieName, "r_A001C001.MOV", "r_A001C001.sound.wav",
                                      "r_A001C001.with-sound.MOV"}));
}

Bytes wavData(const std::string& path, const SoundFormat& format) {
  const Bytes wav = readFile(path);
  const size_t header = soundWavHeader(format, 0).size();
  return Bytes(wav.begin() + static_cast<std::ptrdiff_t>(header), wav.end());
}

// The movie's video track is the tool's, frame for frame and description
// for description.
void expectTheToolsPicture(const Rescue& r) {
  MovieFile tool;
  MovieFile both;
  ASSERT_TRUE(readMovieFile(r.folder.file("r_A001C001.MOV"), tool)) << tool.error;
  ASSERT_TRUE(readMovieFile(r.movie, both)) << both.error;
  TrackSamples toolVideo;
  TrackSamples video;
  ASSERT_TRUE(readTrackSamples(tool, toolVideo, "vide"));
  ASSERT_TRUE(readTrackSamples(both, video, "vide"));
  EXPECT_EQ(video.descriptions, toolVideo.descriptions);
  EXPECT_EQ(video.mediaTimeScale, toolVideo.mediaTimeScale);
  EXPECT_EQ(video.mediaDuration, toolVideo.mediaDuration);
  std::vector<Bytes> toolFrames;
  std::vector<Bytes> frames;
  ASSERT_TRUE(readSampleBytes(tool, toolVideo, toolFrames));
  ASSERT_TRUE(readSampleBytes(both, video, frames));
  EXPECT_EQ(frames, toolFrames);
}

// Both tracks start at the movie's start and end within one frame of each
// other, for ffprobe, MediaInfo and GStreamer alike.
void expectInStepForEveryReader(const Rescue& r) {
  const double frameSeconds = static_cast<double>(r.shape.frameDuration) / r.shape.frameTimeScale;
  const double pictureSeconds = r.frames.size() * frameSeconds;
  const double soundSeconds = static_cast<double>(r.found.sampleFrames) / r.shape.format.sampleRate;
  EXPECT_LT(std::fabs(pictureSeconds - soundSeconds), frameSeconds);

  const ProbeResult probed = probeMovie(r.movie);
  ASSERT_EQ(probed.streams.size(), 2u) << probed.json;
  EXPECT_EQ(probed.errors, "");
  EXPECT_EQ(probed.streams[0].codecType, "video");
  EXPECT_EQ(probed.streams[0].packets, static_cast<long long>(r.frames.size()));
  EXPECT_EQ(probed.streams[1].codecType, "audio");
  EXPECT_EQ(probed.streams[1].durationTs, static_cast<long long>(r.found.sampleFrames));
  std::string starts;
  ASSERT_EQ(runShell("ffprobe -v error -show_entries stream=start_time -of csv=p=0 " +
                         shellQuote(r.movie),
                     &starts),
            0);
  EXPECT_EQ(starts, "0.000000\n0.000000\n");
  EXPECT_NEAR(std::stod(probed.streams[0].duration), pictureSeconds, 1e-6);
  EXPECT_NEAR(std::stod(probed.streams[1].duration), soundSeconds, 1e-6);
  // The sound decoded from the movie is the WAV's.
  EXPECT_EQ(decodedSoundMd5(r.movie), decodedSoundMd5(r.wav));

  if (soundReaderHere("mediainfo")) {
    const std::string video = mediaInfo(r.movie, "Video", "%FrameCount%|%Duration%|%Delay%");
    const std::string audio = mediaInfo(
        r.movie, "Audio", "%Format%|%Channels%|%SamplingRate%|%BitDepth%|%Duration%|%Delay%");
    const auto milliseconds = [](double seconds) {
      return std::to_string(std::lround(seconds * 1000));
    };
    EXPECT_EQ(video, std::to_string(r.frames.size()) + "|" + milliseconds(pictureSeconds) + "|");
    EXPECT_EQ(audio, "PCM|" + std::to_string(r.clip.flavour.channels) + "|" +
                         std::to_string(r.clip.flavour.sampleRate) + "|" +
                         std::to_string(r.clip.flavour.bits) + "|" + milliseconds(soundSeconds) +
                         "|");
  }
  if (soundReaderHere("node") && soundReaderHere("mkvmerge")) {
    const ReaderReport mkv = readMovieWith("mkvmerge", r.movie);
    EXPECT_TRUE(mkv.errors.empty()) << mkv.errors.front();
    EXPECT_EQ(mkv.tracks, 2);
    ASSERT_EQ(mkv.track.count("seconds"), 1u);
    EXPECT_NEAR(std::stod(mkv.track.at("seconds")), pictureSeconds, 1e-6);
  }
  if (soundReaderHere("gst-discoverer-1.0")) {
    // Without a ProRes decoder it says so, and still describes both streams.
    const Discovered seen = discover(r.movie);
    EXPECT_EQ(seen.videoStreams, 1) << seen.text;
    EXPECT_EQ(seen.audioStreams, 1) << seen.text;
    EXPECT_EQ(seen.channels, r.clip.flavour.channels) << seen.text;
    EXPECT_EQ(seen.sampleRate, static_cast<long>(r.clip.flavour.sampleRate)) << seen.text;
    EXPECT_EQ(seen.depth, static_cast<long>(r.clip.flavour.bits)) << seen.text;
    EXPECT_NEAR(seen.seconds, std::max(pictureSeconds, soundSeconds), 1e-6) << seen.text;
  }
}

void rescuesTheRecordingsSound(const SoundFlavour& flavour) {
  SCOPED_TRACE(flavour.name);
  Rescue r;
  ASSERT_NO_FATAL_FAILURE(rescue(flavour, Break::ReservedRoom, r));
  ASSERT_EQ(r.frames.size(), static_cast<size_t>(kClipFrames)) << r.run.out;
  EXPECT_EQ(r.found.missingFrames + r.found.doubtfulFrames, 0u);
  EXPECT_EQ(decodedSoundMd5(r.wav), r.clip.decodedMd5);
  EXPECT_EQ(wavData(r.wav, r.shape.format), littleEndianSamples(r.clip));
  // The sound was read once, and no byte of a frame with it.
  EXPECT_EQ(r.wavCounts.bytesRead, r.clip.samples.size());
  EXPECT_LE(r.found.bytesRead, 64u);
  expectTheToolsPicture(r);
  expectInStepForEveryReader(r);
}

TEST(SoundRescue, EachEncodingChannelCountAndRateIsRescuedWhole) {
  for (const SoundFlavour& flavour : kSoundFlavourSample) rescuesTheRecordingsSound(flavour);
}

// After a power cut the movie ends with the last bytes written, and the
// tool takes no frame from its last window: the sound is the picture's.
TEST(SoundRescue, AfterAPowerCutTheSoundIsAsLongAsThePicture) {
  const SoundFlavour& flavour = kSoundFlavourSample[1];
  Rescue r;
  ASSERT_NO_FATAL_FAILURE(rescue(flavour, Break::PowerCut, r));
  ASSERT_LT(r.frames.size(), static_cast<size_t>(kClipFrames));
  const uint64_t frames = pictureSampleFrames(r.shape, r.frames.size());
  const Bytes whole = littleEndianSamples(r.clip);
  EXPECT_EQ(wavData(r.wav, r.shape.format),
            Bytes(whole.begin(), whole.begin() + frames * bytesPerFrame(r.shape.format)));
  EXPECT_EQ(r.found.missingFrames + r.found.doubtfulFrames, 0u);
  expectTheToolsPicture(r);
  expectInStepForEveryReader(r);
}

// Damage between frames, or a frame lost with its header, costs that
// frame's time of sound, said, and the rest stays with its frames.
TEST(SoundRescue, DamageCostsItsOwnTimeAndTheRestStaysInStep) {
  for (Break how : {Break::DamagedStretch, Break::FrameLost}) {
    SCOPED_TRACE(how == Break::DamagedStretch ? "damaged stretch" : "frame lost");
    Rescue r;
    ASSERT_NO_FATAL_FAILURE(rescue(kSoundFlavourSample[1], how, r));
    ASSERT_EQ(r.found.notes.size(), 1u);
    EXPECT_EQ(r.found.notes[0].kind, NoteKind::Missing);
    EXPECT_LE(r.found.missingFrames, 1602u);
    EXPECT_EQ(r.found.missingFrames, r.found.notes[0].sampleFrames);
    EXPECT_EQ(r.found.sampleFrames, pictureSampleFrames(r.shape, r.frames.size()));
    // The sound after the damage is the recording's, to its last sample:
    // nothing shifted.
    const Bytes whole = littleEndianSamples(r.clip);
    const Bytes rescued = wavData(r.wav, r.shape.format);
    const uint64_t after = 14400 * bytesPerFrame(r.shape.format);  // 0.3 s from frame 31
    ASSERT_GT(rescued.size(), after);
    EXPECT_EQ(Bytes(rescued.end() - after, rescued.end()), Bytes(whole.end() - after, whole.end()));
    expectTheToolsPicture(r);
    expectInStepForEveryReader(r);
  }
}

class SoundRescueEveryFlavour : public ::testing::TestWithParam<SoundFlavour> {};

TEST_P(SoundRescueEveryFlavour, IsRescuedWholeAndOpensInEveryReader) {
  rescuesTheRecordingsSound(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Flavours, SoundRescueEveryFlavour, ::testing::ValuesIn(kSoundFlavours),
                         [](const ::testing::TestParamInfo<SoundFlavour>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
