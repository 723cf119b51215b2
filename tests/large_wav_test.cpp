// Audio files of any size: the header's two 32-bit size fields at and
// around the sizes where they stop holding the truth, a copy streamed
// through the kernel and through the tool's buffer alike, and the built
// tool repairing WAV files past 2 GiB and past 4 GiB (sparse, on an XFS image
// so that the copies share blocks and cost neither time nor room) that
// ffprobe reads to their full length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "audio/wav.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "tests/mounted_image.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// For a command over gigabytes: below ctest's limit for the whole test.
constexpr unsigned kBigDataSeconds = 420;

constexpr uint64_t k4GiB = uint64_t{1} << 32;

struct SizeFields {
  uint64_t fileSize;
  uint32_t dataSize;
  uint32_t riffSize;
};

// Exact up to 4 GiB + 7 bytes; past that a field that cannot hold its size
// holds 0xFFFFFFFF, which readers take as "to the end of the file".
const SizeFields kSizeFields[] = {
    {(uint64_t{1} << 31) - 1, 0x7FFFFFD2, 0x7FFFFFF6},
    {uint64_t{1} << 31, 0x7FFFFFD4, 0x7FFFFFF8},
    {(uint64_t{1} << 31) + 44, 0x80000000, 0x80000024},
    {k4GiB - 1, 0xFFFFFFD2, 0xFFFFFFF6},
    {k4GiB + 7, 0xFFFFFFDA, 0xFFFFFFFE},  // the last size both fields hold exactly
    {k4GiB + 8, 0xFFFFFFDC, 0xFFFFFFFF},
    {k4GiB + 43, 0xFFFFFFFE, 0xFFFFFFFF},  // the last size the data field holds exactly
    {k4GiB + 44, 0xFFFFFFFF, 0xFFFFFFFF},
    {k4GiB + 45, 0xFFFFFFFF, 0xFFFFFFFF},
    {uint64_t{1} << 40, 0xFFFFFFFF, 0xFFFFFFFF},
};

TEST(LargeWav, SizeFieldsAreExactWhileTheyCanBeAndSaturatedAfter) {
  for (const SizeFields& c : kSizeFields) {
    SCOPED_TRACE(c.fileSize);
    uint8_t header[kWavHeaderSize];
    fillCanonicalWavHeader(header, c.fileSize);
    EXPECT_EQ(get32le(header + 40), c.dataSize);
    EXPECT_EQ(get32le(header + 4), c.riffSize);
  }
}

Bytes patternBytes(size_t count, uint8_t seed) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) % 253);
  return bytes;
}

// Several of the copy's buffers and more, with an odd tail: the same copy
// whichever road the bytes take.
TEST(LargeWav, ACopyStreamedThroughTheKernelOrTheBufferIsTheInputFromByte44On) {
  const Bytes input = patternBytes((size_t{5} << 20) + 777, 3);
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel copy" : "through the buffer");
    TempDir dir;
    ScopedChdir inDir(dir.path);
    writeFile(dir.file("in.wav"), input);
    setKernelCopyAllowed(kernel);
    const WavOutcome outcome = repairWav("in.wav");
    setKernelCopyAllowed(true);
    EXPECT_EQ(outcome, WavOutcome::Repaired);
    Bytes expected = input;
    fillCanonicalWavHeader(expected.data(), expected.size());
    EXPECT_TRUE(readFile(dir.file("r_in.wav")) == expected);
  }
}

double probedDuration(const std::string& path) {
  std::string out;
  if (runShell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(path),
               &out) != 0) {
    return -1;
  }
  return std::atof(out.c_str());
}

TEST(LargeWav, TheToolRepairsWavsPast2And4GiBThatPlayToTheirEnd) {
  if (runShell("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is needed";
  // Sparse: the image holds a few megabytes, the rest of the audio being
  // holes and blocks shared; 16 GiB taken up front would crowd the disk.
  MountedImage xfs(FsKind::Xfs, 16384, ImageSpace::Sparse);
  if (!xfs.mounted) {
    GTEST_SKIP() << xfs.why << " (without block sharing, copying 6 GiB of audio would take long)";
  }
  const std::string dir = xfs.mountPoint;
  writeFile(dir + "/0.mt", goodMeta());
  writeFile(dir + "/clip.mov", Bytes(70000, 0));
  struct BigWav {
    const char* name;
    uint64_t size;
  };
  // Past each mark by a whole number of samples, and an odd byte past the
  // second, which the copy keeps but the header does not declare.
  const BigWav wavs[] = {{"a.wav", (uint64_t{1} << 31) + 44 + 96000 * 3},
                         {"b.wav", k4GiB + 44 + 96000 * 7 + 1}};
  for (const BigWav& wav : wavs) {
    const std::string path = dir + "/" + wav.name;
    writeFile(path, patternBytes(1 << 20, 9));
    ASSERT_EQ(runShell("truncate -s " + std::to_string(wav.size) + " " + shellQuote(path)), 0);
    // A stretch of audio at the very end, so that a copy cut short shows.
    ASSERT_EQ(runShell("printf 'tail of the audio' | dd of=" + shellQuote(path) +
                       " bs=1 seek=" + std::to_string(wav.size - 17) + " conv=notrunc status=none"),
              0);
  }
  ASSERT_EQ(runShell("sync", nullptr, kBigDataSeconds),
            0);  // the inputs' blocks must exist before they can be shared

  const ToolRun run = runTool(dir);

  // The movie holds no frame, so none is written; the audio is repaired all the same.
  EXPECT_EQ(run.exitCode, 6) << run.out;
  EXPECT_EQ(run.out,
            "max frame number = 100\n1920x1080@25.000000\nreach end of file!\n"
            "no frame was found in clip.mov: no movie was written.\n");
  for (const BigWav& wav : wavs) {
    SCOPED_TRACE(wav.name);
    const std::string input = dir + "/" + wav.name;
    const std::string copy = dir + "/r_" + wav.name;
    // Reading two files past 4 GiB is minutes of disk on a busy machine, not
    // a hang: it took 211 s beside other work, past the usual limit.
    EXPECT_EQ(runShell("cmp " + shellQuote(input) + " " + shellQuote(copy) + " --ignore-initial=44",
                       nullptr, kBigDataSeconds),
              0);
    uint8_t header[kWavHeaderSize];
    fillCanonicalWavHeader(header, wav.size);
    char head[kWavHeaderSize] = {};
    std::ifstream(copy, std::ios::binary).read(head, sizeof head);
    EXPECT_EQ(std::memcmp(header, head, sizeof head), 0);
    // Mono 16-bit at 48 kHz: 96,000 bytes a second, every sample heard.
    const double seconds = static_cast<double>((wav.size - 44) & ~uint64_t{1}) / 96000.0;
    EXPECT_NEAR(probedDuration(copy), seconds, 0.001);
  }
}

}  // namespace
