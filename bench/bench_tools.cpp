// Helpers for bench/run.sh, built beside the tool and not part of it (the
// recordings themselves come from the recording maker, make_recording):
//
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
  if (mode == "minimum" && argc == 5) {
    return minimum(argv[2], std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
  }
  if (mode == "read-floor" && argc == 4) return readFloor(argv[2], argv[3]);
  if (mode == "clone-floor" && argc == 5) return cloneFloor(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: %s minimum LIST SIZE BLOCK | read-floor LIST FILE |"
               " clone-floor LIST FILE OUT\n",
               argv[0]);
  return 2;
}
