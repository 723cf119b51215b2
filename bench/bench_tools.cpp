// Helpers for bench/run.sh, built beside the tool and not part of it:
//
//   bench_tools layout A|B|C BYTES OUT FRAME...
//       writes a recording of about BYTES to OUT from the given frame files,
//       repeated in turn: a camera's opening atoms, the frames (A and C with
//       a stretch of 2 to 62 KB of random bytes, like an audio chunk, after
//       every other frame; B back to back) and a 128 KiB tail; prints each
//       frame's "size offset" on stdout.
//   bench_tools minimum LIST SIZE BLOCK
//       the bytes a scanner cannot avoid reading in a file of SIZE bytes
//       whose frames LIST gives: the block holding each frame's header and
//       the blocks of the stretches between frames (and before the first and
//       after the last), each block once.
//   bench_tools read-floor LIST FILE
//       one 4 KiB read of the block holding each frame's start, in order,
//       with the kernel's read-ahead off: the reads no scanner can do without.
//   bench_tools clone-floor LIST FILE OUT
//       one kernel copy per frame of the frame's whole blocks into OUT, at
//       the same offsets, then a flush of OUT: what sharing every frame and
//       having it on the disk costs at the least.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Frame {
  uint64_t size;
  uint64_t offset;
};

std::vector<Frame> readList(const char* path) {
  std::vector<Frame> frames;
  std::ifstream in(path);
  Frame frame{};
  while (in >> frame.size >> frame.offset) frames.push_back(frame);
  return frames;
}

std::vector<char> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A fixed sequence, so that every run of the benchmark meets the same layout.
uint64_t gState = 0x9E3779B97F4A7C15ull;
uint64_t nextRandom() {
  gState ^= gState << 13;
  gState ^= gState >> 7;
  gState ^= gState << 17;
  return gState;
}

// Random bytes that hold no frame identifier, so that only frames are found.
std::vector<char> stretch(size_t size) {
  std::vector<char> bytes(size);
  for (;;) {
    for (char& byte : bytes) byte = static_cast<char>(nextRandom() >> 56);
    if (std::string(bytes.begin(), bytes.end()).find("icpf") == std::string::npos) return bytes;
  }
}

int layout(char kind, uint64_t target, const char* outPath, int frameCount, char** framePaths) {
  std::vector<std::vector<char>> frames;
  for (int i = 0; i < frameCount; ++i) frames.push_back(readWhole(framePaths[i]));
  std::ofstream out(outPath, std::ios::binary);
  // The container's opening atoms as a camera writes them, the mdat size never set.
  static const char kStart[] =
      "\x00\x00\x00\x14"
      "ftypqt  \x00\x00\x02\x00qt  "
      "\x00\x00\x00\x08wide"
      "\x00\x00\x00\x00mdat";
  out.write(kStart, sizeof kStart - 1);
  uint64_t at = sizeof kStart - 1;
  for (uint64_t index = 0; at < target; ++index) {
    const std::vector<char>& frame = frames[index % frames.size()];
    std::printf("%zu %llu\n", frame.size(), static_cast<unsigned long long>(at));
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    at += frame.size();
    if (kind != 'B' && index % 2 == 1) {
      const std::vector<char> chunk = stretch(2048 + nextRandom() % 60000);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      at += chunk.size();
    }
  }
  // A tail past the last frame: the scan reads whole windows only.
  const std::vector<char> tail = stretch(128 * 1024);
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  return out ? 0 : 1;
}

int minimum(const char* list, uint64_t size, uint64_t block) {
  uint64_t blocks = 0;
  uint64_t lastCounted = UINT64_MAX;  // blocks are met in order; each is counted once
  auto count = [&](uint64_t from, uint64_t to) {
    if (to <= from) return;
    for (uint64_t b = from / block; b <= (to - 1) / block; ++b) {
      if (b != lastCounted) ++blocks;
      lastCounted = b;
    }
  };
  uint64_t stretchFrom = 0;
  for (const Frame& frame : readList(list)) {
    count(stretchFrom, frame.offset);
    count(frame.offset, frame.offset + 16);
    stretchFrom = frame.offset + frame.size;
  }
  count(stretchFrom, size);
  std::printf("%llu\n", static_cast<unsigned long long>(blocks * block));
  return 0;
}

int readFloor(const char* list, const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  static char block[4096];
  unsigned long long got = 0;
  for (const Frame& frame : readList(list)) {
    const ssize_t n = ::pread(fd, block, sizeof block, static_cast<off_t>(frame.offset & ~4095ull));
    if (n <= 0) return 1;
    got += static_cast<unsigned long long>(n);
  }
  std::printf("%llu\n", got);
  return ::close(fd) == 0 ? 0 : 1;
}

int cloneFloor(const char* list, const char* path, const char* outPath) {
  const int in = ::open(path, O_RDONLY);
  const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) return 1;
  struct stat info;
  if (::fstat(out, &info) != 0) return 1;
  const uint64_t block = static_cast<uint64_t>(info.st_blksize);
  for (const Frame& frame : readList(list)) {
    const uint64_t from = (frame.offset + block - 1) / block * block;
    const uint64_t to = (frame.offset + frame.size) / block * block;
    if (to <= from) continue;
    loff_t inAt = static_cast<loff_t>(from);
    loff_t outAt = static_cast<loff_t>(from);
    for (uint64_t left = to - from; left > 0;) {
      const ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, left, 0);
      if (n <= 0) return 1;
      left -= static_cast<uint64_t>(n);
    }
  }
  return ::fsync(out) == 0 && ::close(out) == 0 && ::close(in) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "layout" && argc > 5) {
    return layout(argv[2][0], std::strtoull(argv[3], nullptr, 10), argv[4], argc - 5, argv + 5);
  }
  if (mode == "minimum" && argc == 5) {
    return minimum(argv[2], std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
  }
  if (mode == "read-floor" && argc == 4) return readFloor(argv[2], argv[3]);
  if (mode == "clone-floor" && argc == 5) return cloneFloor(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: %s layout A|B|C BYTES OUT FRAME... | minimum LIST SIZE BLOCK |"
               " read-floor LIST FILE | clone-floor LIST FILE OUT\n",
               argv[0]);
  return 2;
}
