#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/mounted_image.h"
#include "tests/support.h"

namespace {

using testing_support::FsKind;
using testing_support::MountedImage;
using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::TempDir;

// A buffer aligned as uncached reads need it.
struct AlignedBytes {
  explicit AlignedBytes(size_t size) : raw(new uint8_t[size + kStorageReadAlignment]), size(size) {
    const auto at = reinterpret_cast<uintptr_t>(raw.get());
    bytes =
        raw.get() + (kStorageReadAlignment - at % kStorageReadAlignment) % kStorageReadAlignment;
  }
  std::unique_ptr<uint8_t[]> raw;
  uint8_t* bytes = nullptr;
  size_t size = 0;
};

std::vector<uint8_t> pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  return bytes;
}

bool writeAndFlush(File& file, const std::vector<uint8_t>& bytes) {
  return file.writeAt(0, bytes.data(), bytes.size()) && file.flush();
}

// Every byte of the file, read from the storage in aligned pieces.
bool readAllFromStorage(StorageReader& reader, std::vector<uint8_t>& out) {
  AlignedBytes buffer(3 * kStorageReadAlignment);
  out.clear();
  for (uint64_t offset = 0;; offset += buffer.size) {
    const ReadResult got = readFromStorage(reader, offset, buffer.bytes, buffer.size);
    if (got.failed) return false;
    out.insert(out.end(), buffer.bytes, buffer.bytes + got.count);
    if (got.count < buffer.size) return true;
  }
}

// Sizes at and beside the alignment, so that the last piece is whole,
// short, or empty.
TEST(StorageRead, ReadsBackEveryByteOfAWrittenFile) {
  TempDir dir;
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096, 3 * 4096 + 123, 1000000};
  for (const size_t size : sizes) {
    const std::string path = dir.file("f" + std::to_string(size));
    const std::vector<uint8_t> bytes = pattern(size);
    File written;
    ASSERT_EQ(written.createNew(path), CreateOutcome::Created);
    ASSERT_TRUE(writeAndFlush(written, bytes));
    // While the writer is open, then by name once it is closed.
    for (int round = 0; round < 2; ++round) {
      StorageReader reader;
      ASSERT_TRUE(openFromStorage(written, path, reader)) << size << " round " << round;
      std::vector<uint8_t> read;
      ASSERT_TRUE(readAllFromStorage(reader, read)) << size;
      EXPECT_TRUE(read == bytes) << size << " bytes, round " << round;
      ASSERT_TRUE(reader.file.close());
      if (round == 0) {
        ASSERT_TRUE(written.close());
      }
    }
  }
}

TEST(StorageRead, ReadsAFileWithoutANameThroughItsDescriptor) {
  TempDir dir;
  File written;
  if (!written.createNameless(dir.path)) GTEST_SKIP() << "no nameless files here";
  const std::vector<uint8_t> bytes = pattern(70000);
  ASSERT_TRUE(writeAndFlush(written, bytes));
  StorageReader reader;
  ASSERT_TRUE(openFromStorage(written, "", reader));
  std::vector<uint8_t> read;
  ASSERT_TRUE(readAllFromStorage(reader, read));
  EXPECT_TRUE(read == bytes);
}

TEST(StorageRead, RefusesWhatCannotProveTheWrittenFile) {
  TempDir dir;
  const std::string path = dir.file("written");
  const std::string other = dir.file("other");
  testing_support::writeText(other, "another file");
  File written;
  ASSERT_EQ(written.createNew(path), CreateOutcome::Created);
  ASSERT_TRUE(writeAndFlush(written, pattern(8192)));
  StorageReader reader;
  {
    testing_support::FaultPlanScope faults(FaultPlan{FaultOp::ReadBack, 1, false});
    EXPECT_FALSE(openFromStorage(written, path, reader));
    EXPECT_FALSE(reader.file.isOpen());
  }
  File closed;
  EXPECT_FALSE(openFromStorage(closed, "", reader));  // neither a file nor a name
  ASSERT_TRUE(openFromStorage(written, path, reader));
  // Misaligned reads are refused, not sent to a system that would fail them.
  AlignedBytes buffer(2 * kStorageReadAlignment);
  EXPECT_TRUE(readFromStorage(reader, 1, buffer.bytes, kStorageReadAlignment).failed);
  EXPECT_TRUE(readFromStorage(reader, 0, buffer.bytes, 100).failed);
  EXPECT_TRUE(readFromStorage(reader, 0, buffer.bytes + 1, kStorageReadAlignment).failed);
  {
    testing_support::FaultPlanScope faults(FaultPlan{FaultOp::Read, 1, false});
    EXPECT_TRUE(readFromStorage(reader, 0, buffer.bytes, buffer.size).failed);
  }
  EXPECT_EQ(readFromStorage(reader, 0, buffer.bytes, buffer.size).count, buffer.size);
  // A reader already open is not opened again over itself.
  EXPECT_FALSE(openFromStorage(written, path, reader));
  ASSERT_TRUE(reader.file.close());
  // Another file put at the name meanwhile: the open file is what is
  // read, never the file that now has its name.
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  ASSERT_TRUE(openFromStorage(written, path, reader));
  std::vector<uint8_t> read;
  ASSERT_TRUE(readAllFromStorage(reader, read));
  EXPECT_TRUE(read == pattern(8192));
}

// An offload's copy carries its source's time, to the nanosecond where the
// file system keeps them, before 1970 too.
TEST(ModifiedTime, IsSetAndReadInNanosecondsSince1970) {
  TempDir dir;
  File file;
  ASSERT_EQ(file.createNew(dir.file("copy")), CreateOutcome::Created);
  const int64_t times[] = {1797206987123456789, 0, -1500000000, 4102444799000000001};
  for (const int64_t time : times) {
    ASSERT_TRUE(file.setModified(time)) << time;
    FileIdentity identity;
    ASSERT_TRUE(file.identify(identity));
    EXPECT_EQ(modifiedSinceEpoch(identity), time);
    ASSERT_TRUE(identifyEntry(dir.file("copy"), identity));
    EXPECT_EQ(modifiedSinceEpoch(identity), time);
    struct stat info;
    ASSERT_EQ(::stat(dir.file("copy").c_str(), &info), 0);
    EXPECT_EQ(static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, time);
  }
  testing_support::FaultPlanScope faults(FaultPlan{FaultOp::Write, 1, false});
  EXPECT_FALSE(file.setModified(0));
}

// The sectors the loop device under a mount has read so far (the third
// field of its stat file), or -1.
int64_t sectorsRead(const std::string& device) {
  const std::string name = device.substr(device.rfind('/') + 1);
  std::ifstream stat("/sys/block/" + name + "/stat");
  int64_t readIos = 0, merges = 0, sectors = -1;
  if (!(stat >> readIos >> merges >> sectors)) return -1;
  return sectors;
}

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

class StorageReadOnDevice : public ::testing::TestWithParam<FsKind> {};

// A file written and flushed is read back from the device itself: the
// loop device under the mount reads at least the file's size, where a
// plain read of the same file reads nothing from it; and a byte changed on
// the device beneath the file system after the flush, which the page cache
// hides from a plain read, is what the read-back sees.
TEST_P(StorageReadOnDevice, ReachesTheDeviceAndSeesAByteChangedBeneathTheFileSystem) {
  MountedImage image(GetParam(), GetParam() == FsKind::Xfs ? 320 : 64);
  if (!image.mounted) GTEST_SKIP() << image.why;
  std::string device;
  ASSERT_EQ(runShell("findmnt -n -o SOURCE " + shellQuote(image.mountPoint), &device), 0);
  device = device.substr(0, device.find('\n'));
  if (device.compare(0, 9, "/dev/loop") != 0 || sectorsRead(device) < 0) {
    GTEST_SKIP() << "the image is not on a loop device with a read count here (" << device << ")";
  }
  const std::string path = image.mountPoint + "/clip.mov";
  const size_t size = 4 * 1024 * 1024 + 100;
  const std::vector<uint8_t> bytes = pattern(size);
  File written;
  ASSERT_EQ(written.createNew(path), CreateOutcome::Created);
  ASSERT_TRUE(writeAndFlush(written, bytes));

  int64_t before = sectorsRead(device);
  {
    File plain;
    ASSERT_TRUE(plain.openForReading(path));
    std::vector<uint8_t> read(size);
    ASSERT_EQ(plain.read(read.data(), size).count, size);
    EXPECT_TRUE(read == bytes);
  }
  const int64_t plainSectors = sectorsRead(device) - before;
  EXPECT_LT(plainSectors * 512, static_cast<int64_t>(size) / 4)
      << "a plain read of a file just written should come from the cache";

  // One byte changed in the image, beneath the file system, where the
  // file's first block lies.
  const int64_t physical = physicalOffset(path);
  ASSERT_GE(physical, 0) << "FIEMAP gave no extent for " << path;
  const int64_t changedAt = 1000;
  const uint8_t changed = static_cast<uint8_t>(bytes[changedAt] ^ 0xFF);
  {
    const int fd = ::open(image.image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &changed, 1, physical + changedAt), 1);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  {
    File plain;
    ASSERT_TRUE(plain.openForReading(path));
    uint8_t cached = 0;
    ASSERT_EQ(plain.readAt(changedAt, &cached, 1).count, 1u);
    EXPECT_EQ(cached, bytes[changedAt]) << "the page cache hides the change from a plain read";
  }

  before = sectorsRead(device);
  StorageReader reader;
  ASSERT_TRUE(openFromStorage(written, path, reader));
  std::vector<uint8_t> read;
  ASSERT_TRUE(readAllFromStorage(reader, read));
  const int64_t readBackSectors = sectorsRead(device) - before;
  EXPECT_GE(readBackSectors * 512, static_cast<int64_t>(size))
      << "the read-back must reach the device (" << (reader.direct ? "O_DIRECT" : "cache dropped")
      << ")";
  ASSERT_EQ(read.size(), size);
  EXPECT_EQ(read[changedAt], changed) << "the read-back must see the byte on the device";
  read[changedAt] = bytes[changedAt];
  EXPECT_TRUE(read == bytes) << "and every other byte as written";
  ASSERT_TRUE(reader.file.close());
  ASSERT_TRUE(written.close());
}

INSTANTIATE_TEST_SUITE_P(LoopImages, StorageReadOnDevice,
                         ::testing::Values(FsKind::Ext4, FsKind::Xfs),
                         testing_support::fileSystemTestName);

}  // namespace
