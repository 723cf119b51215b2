// prorescue-card --to onto destinations that fail it, in loop-mounted
// images: a disk that changes a byte of a copy after it was written and
// flushed (the read-back from the device sees what the page cache hides),
// and a disk too small for the card. Nothing unverified is ever called
// copied or left under a real name, the room of a failed copy is given
// back, and a rerun onto a sound disk finishes. Needs root and loop
// devices; skips with a message where they cannot be had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "card/progress.h"
#include "tests/card_support.h"
#include "tests/mounted_image.h"

using namespace testing_support;

namespace {

// Where the file's first byte lies on its device (FIEMAP), or -1.
int64_t physicalOffset(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  alignas(fiemap) uint8_t space[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(space);
  map->fm_start = 0;
  map->fm_length = ~0ULL;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (result != 0 || map->fm_mapped_extents < 1) return -1;
  return static_cast<int64_t>(map->fm_extents[0].fe_physical);
}

int64_t sizeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// The plain files under folder, as paths from it.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> files;
  for (const std::string& path : treeNames(folder)) {
    struct stat info;
    if (::lstat((folder + "/" + path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files.push_back(path);
    }
  }
  return files;
}

std::string jsonComplete(const std::string& path) {
  std::string out;
  if (!readJson(path,
                "print(s['allComplete'], s['exitCode'],"
                " [d['complete'] for o in s['offloads'] for d in o['destinations']])\n",
                out)) {
    return "no JSON: " + out;
  }
  return out;
}

// The first copy is held at its read-back while one of its bytes is
// changed in the image, beneath the file system: the run reads the change
// back from the device, never names that copy, and says which file is not
// copied; a rerun makes it again.
TEST(CardOffloadDisk, AByteChangedOnTheDiskAfterWritingIsNeverCalledCopied) {
  MountedImage image(FsKind::Ext4, 64);
  if (!image.mounted) GTEST_SKIP() << image.why;
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("CARD/A001C001")).frames.empty());
  const std::string before = treeSnapshot(root.file("CARD"));
  const std::vector<std::string> cardFiles = filesUnder(root.file("CARD"));
  ASSERT_EQ(runShell("mkdir " + shellQuote(root.file("hold"))), 0);
  const std::string dest = image.mountPoint + "/rescue";
  CardProcess process;
  startCard(process, {"--to", dest, "--json", "summary.json", "CARD"}, root.path,
            {"PRORESCUE_TEST_HOLD_READ_BACK=" + root.file("hold")});
  ASSERT_TRUE(waitForText(root.file("hold/paused-1"), "\n", 60));
  const Bytes said = readFile(root.file("hold/paused-1"));
  const std::string temporary(said.begin(), said.end() - 1);
  const int64_t size = sizeOf(temporary);
  const int64_t physical = physicalOffset(temporary);
  ASSERT_GT(size, 0) << temporary;
  ASSERT_GE(physical, 0) << "FIEMAP gave no extent for " << temporary;
  {
    const int64_t at = physical + size / 2;
    const int fd = ::open(image.image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte = static_cast<uint8_t>(byte ^ 0xFF);
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  writeText(root.file("hold/go-1"), "");
  for (size_t n = 2; n <= cardFiles.size(); ++n) {
    const std::string paused = root.file("hold/paused-" + std::to_string(n));
    if (!waitForText(paused, "\n", 20)) break;
    writeText(root.file("hold/go-" + std::to_string(n)), "");
  }
  const CardRun run = process.finish();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before) << "the card was written";
  // The file held is the one file of the card without a copy.
  const std::string copy = dest + "/CARD";
  std::vector<std::string> missing;
  for (const std::string& path : cardFiles) {
    if (sizeOf(root.file("CARD/" + path)) == size && !fileExists(copy + "/" + path)) {
      missing.push_back(path);
    }
  }
  ASSERT_EQ(missing.size(), 1u) << run.out;
  const std::string held = missing[0];
  EXPECT_FALSE(fileExists(temporary)) << "the mismatched copy is left behind";
  std::string why;
  EXPECT_TRUE(copyHoldsOnlyTheCards(root.file("CARD"), copy, why)) << why;
  EXPECT_TRUE(historyHolds(copy, why)) << why;
  EXPECT_NE(run.out.find("CARD/" + held + ": not copied: read back from the disk, it differs"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("verdict: NOT every file of CARD"), std::string::npos) << run.out;
  EXPECT_EQ(jsonComplete(root.file("summary.json")), "False 1 [False]\n");

  const CardRun rerun = runCard({"--to", dest, "--json", "summary.json", "CARD"}, root.path);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(copyIsTheCards(root.file("CARD"), copy, why)) << why;
  EXPECT_TRUE(historyHolds(copy, why)) << why;
  if (whyNoAscmhl().empty()) {
    std::string out;
    EXPECT_EQ(runAscmhl("create -h xxh64 " + shellQuote(copy), out), 0) << out;
  }
  EXPECT_EQ(jsonComplete(root.file("summary.json")), "True 0 [True]\n");
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before);
}

// A file larger than the whole destination fails alone: its partial copy
// is removed, so the clip after it still fits and is copied, verified and
// rescued; nothing of the large file is left.
TEST(CardOffloadDisk, AFullDestinationCopiesWhatFitsAndKeepsNothingUnverified) {
  MountedImage image(FsKind::Tmpfs, 6);
  if (!image.mounted) GTEST_SKIP() << image.why;
  TempDir root;
  ASSERT_FALSE(writeBrokenClip(root.file("CARD/B001C001")).frames.empty());
  std::string large(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  writeText(root.file("CARD/A000.BIN"), large);
  const std::string before = treeSnapshot(root.file("CARD"));
  const std::string dest = image.mountPoint + "/rescue";
  const CardRun run = runCard({"--to", dest, "--json", "summary.json", "CARD"}, root.path);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(treeSnapshot(root.file("CARD")), before) << "the card was written";
  const std::string copy = dest + "/CARD";
  EXPECT_EQ(listNames(copy), (std::vector<std::string>{"B001C001", "ascmhl"}));
  EXPECT_NE(run.out.find("CARD/A000.BIN: not copied: the disk is full"), std::string::npos)
      << run.out;
  EXPECT_EQ(rowOf(readSummary(run.out), "CARD/B001C001").at(1), "recovered") << run.out;
  std::string why;
  EXPECT_TRUE(copyHoldsOnlyTheCards(root.file("CARD"), copy, why)) << why;
  EXPECT_TRUE(historyHolds(copy, why)) << why;
  EXPECT_NE(run.out.find("verdict: NOT every file of CARD"), std::string::npos) << run.out;
  EXPECT_EQ(jsonComplete(root.file("summary.json")), "False 1 [False]\n");
}

// The card pulled part-way: unmounted (lazily, as a reader that goes away
// leaves it) while the run holds its first read-back. What was read is
// said as read, never the whole card; the card is said to have gone away,
// not to be failing; and once it is put back a rerun finishes the copy.
constexpr size_t kFileBytes = 3 * 1024 * 1024;

TEST(CardOffloadDisk, ACardThatGoesAwayIsSaidToHaveGoneAwayAndARerunFinishes) {
  MountedImage image(FsKind::Ext4, 64);
  if (!image.mounted) GTEST_SKIP() << image.why;
  TempDir root;
  const std::string card = image.mountPoint + "/CARD";
  ASSERT_FALSE(writeBrokenClip(card + "/B001C001").frames.empty());
  uint64_t cardBytes = 0;
  for (const char* name : {"A001.BIN", "A002.BIN", "A003.BIN", "A004.BIN"}) {
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 7919 + name[3]) >> 5);
    }
    writeText(card + "/" + name, bytes);
  }
  for (const std::string& path : filesUnder(card)) {
    cardBytes += static_cast<uint64_t>(sizeOf(card + "/" + path));
  }
  ASSERT_EQ(runShell("sync && mkdir " + shellQuote(root.file("hold"))), 0);
  CardProcess process;
  startCard(process, {"--to", "rescue", card}, root.path,
            {"PRORESCUE_TEST_HOLD_READ_BACK=" + root.file("hold")});
  ASSERT_TRUE(waitForText(root.file("hold/paused-1"), "\n", 60)) << "the copy never began";
  std::string out;
  ASSERT_EQ(runShell("umount -l " + shellQuote(image.mountPoint) + " 2>&1", &out), 0) << out;
  for (int n = 1; n <= 64; ++n) writeText(root.file("hold/go-" + std::to_string(n)), "");
  const CardRun run = process.finish();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;

  // Read indeed: the files whose copies were verified before the card
  // went, and the one after them, open already (its name gone, it is not
  // taken as the card's).
  const std::string copy = root.file("rescue/CARD");
  uint64_t copied = 0;
  for (const std::string& path : filesUnder(copy)) {
    if (path.compare(0, 7, "ascmhl/") != 0) {
      copied += static_cast<uint64_t>(sizeOf(copy + "/" + path));
    }
  }
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, cardBytes);
  const std::string stopped = "copy stopped, the card went away: ";
  EXPECT_TRUE(run.err.find(stopped + humanSize(static_cast<double>(copied)) + " read") !=
                  std::string::npos ||
              run.err.find(stopped + humanSize(static_cast<double>(copied + kFileBytes)) +
                           " read") != std::string::npos)
      << copied << " bytes copied:\n"
      << run.err;
  EXPECT_EQ(run.err.find("copy done"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(card + ": the card went away while it was copied: "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("B001C001: not copied to rescue: the card went away while it was "
                         "copied, so the clip was not rescued there."),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(": put the card back where it was and run prorescue-card again: what is "
                         "verified is kept, and the rest is copied."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("ddrescue"), std::string::npos) << run.out;
  std::string why;
  EXPECT_TRUE(historyHolds(copy, why)) << why;

  // Put back, the card is copied whole by a rerun.
  ASSERT_EQ(runShell("mount -o loop " + shellQuote(image.image) + " " +
                         shellQuote(image.mountPoint) + " 2>&1",
                     &out),
            0)
      << out;
  const CardRun rerun = runCard({"--to", "rescue", card}, root.path);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(copyIsTheCards(card, copy, why)) << why;
  EXPECT_TRUE(historyHolds(copy, why)) << why;
}

}  // namespace
