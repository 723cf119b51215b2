// Helpers for bench/run.py, built beside the tool and not part of it (the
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
//   bench_tools strategy stream|spare|hybrid|fixed-N|doubling-N LIST FILE OUT DELAY_US MB_PER_S
//       what a scanner that knew where the frames lie would read, by one of
//       three strategies, with the frames put into OUT as its reads pass
//       them, as the tool puts them into its movie (runs of frames back to
//       back: whole blocks cloned, partial end blocks written), then OUT
//       flushed; prints "requests BYTES":
//         stream  everything, in 1 MiB reads the kernel reads ahead of;
//         spare   one read per frame, of the blocks from the end of the
//                 frame before to the end of this frame's header;
//         hybrid  per frame, whichever of the two costs less on a device of
//                 DELAY_US per request and MB_PER_S (consecutive streamed
//                 frames are read as one stretch);
//       and what a scanner that does not know where the frames lie can do
//       at best, learning each frame's size from its header:
//         fixed-N     from each frame's end (the file's start for the
//                     first), reads of N bytes until the next header is
//                     held;
//         doubling-N  the same, each read after the first twice as long as
//                     the last (up to 1 MiB);
//       each then reads the end of the file after the last frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool cloneWholeBlocks(int in, int out, uint64_t block, const Frame& frame) {
  const uint64_t from = (frame.offset + block - 1) / block * block;
  const uint64_t to = (frame.offset + frame.size) / block * block;
  loff_t inAt = static_cast<loff_t>(from);
  loff_t outAt = static_cast<loff_t>(from);
  for (uint64_t left = to > from ? to - from : 0; left > 0;) {
    const ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, left, 0);
    if (n <= 0) return false;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

// A run of frames back to back goes into OUT as the tool puts one into its
// movie: its whole blocks cloned in one call and its partial blocks written.
// In the movie the runs lie back to back, so that one run's partial last
// block is the next one's partial first block: a block is written per run.
bool putRun(int in, int out, uint64_t block, uint64_t from, uint64_t to) {
  static char partial[1 << 16];
  const uint64_t headEnd = std::min(to, (from + block - 1) / block * block);
  if (headEnd > from && ::pwrite(out, partial, headEnd - from, static_cast<off_t>(from)) < 0) {
    return false;
  }
  return to / block * block <= headEnd || cloneWholeBlocks(in, out, block, Frame{to - from, from});
}

// Reads [from, to) in reads of at most 1 MiB; counts them.
bool readStretch(int fd, uint64_t from, uint64_t to, uint64_t& requests, uint64_t& bytes) {
  static char buffer[1 << 20];
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, to - from));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(from));
    if (n <= 0) return false;
    ++requests;
    bytes += static_cast<uint64_t>(n);
    from += static_cast<uint64_t>(n);
  }
  return true;
}

// A search that does not know where the next header lies: from `from` (a
// block boundary) reads of `first` bytes, each next one as long or, when
// doubling, twice as long (up to 1 MiB), until [from, need) is held; heldTo
// is where the reads ended. Counts them.
bool searchReads(int fd, uint64_t from, uint64_t need, uint64_t size, uint64_t first,
                 bool doubling, uint64_t& heldTo, uint64_t& requests, uint64_t& bytes) {
  static char buffer[1 << 20];
  uint64_t read = std::min<uint64_t>(first, sizeof buffer);
  heldTo = from;
  while (heldTo < need && heldTo < size) {
    const size_t want = static_cast<size_t>(std::min(read, size - heldTo));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(heldTo));
    if (n <= 0) return false;
    ++requests;
    bytes += static_cast<uint64_t>(n);
    heldTo += static_cast<uint64_t>(n);
    if (doubling) read = std::min<uint64_t>(2 * read, sizeof buffer);
  }
  return true;
}

int strategy(const std::string& name, const char* list, const char* path, const char* outPath,
             double delayUs, double megabytesPerSecond) {
  const int in = ::open(path, O_RDONLY);
  const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct stat info;
  if (in < 0 || out < 0 || ::fstat(in, &info) != 0) return 1;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  constexpr uint64_t kBlock = 4096;
  const std::vector<Frame> frames = readList(list);
  // Per frame: stream through the stretch before it and the frame, or spare.
  const double bytesPerUs = megabytesPerSecond;  // MB/s is bytes per microsecond
  constexpr double kStreamRequest = 512 * 1024;  // what the device takes in one request
  std::vector<bool> streamed(frames.size(), name == "stream");
  if (name == "hybrid") {
    uint64_t stretchFrom = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const double gap = static_cast<double>(frames[i].offset - stretchFrom) + kBlock;
      const double spare = delayUs + gap / bytesPerUs;
      const double all = gap + static_cast<double>(frames[i].size);
      const double stream = all / bytesPerUs + delayUs * all / kStreamRequest;
      streamed[i] = stream < spare;
      stretchFrom = frames[i].offset + frames[i].size;
    }
  }
  ::posix_fadvise(in, 0, 0, name == "stream" ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  uint64_t requests = 0;
  uint64_t bytes = 0;
  // A search without the frames' places: fixed-N or doubling-N.
  const bool blind = name.rfind("fixed-", 0) == 0 || name.rfind("doubling-", 0) == 0;
  const uint64_t firstRead =
      blind ? std::strtoull(name.c_str() + name.find('-') + 1, nullptr, 10) : 0;
  if (blind && firstRead == 0) return 2;
  uint64_t heldFrom = 0;  // the bytes the blind search's last reads hold
  uint64_t heldTo = 0;
  uint64_t readTo = 0;  // what was read, block aligned
  constexpr size_t kMostFramesInRun = 128;
  uint64_t runFrom = 0;
  uint64_t runTo = 0;
  size_t runFrames = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    const uint64_t headerEnd = std::min(size, (frame.offset + 16 + kBlock - 1) / kBlock * kBlock);
    if (blind) {
      // From the end of the frame before, where the search goes on; what
      // the last reads hold is not read again.
      const uint64_t stretchFrom =
          i == 0 ? 0 : (frames[i - 1].offset + frames[i - 1].size) / kBlock * kBlock;
      const uint64_t need = std::min(size, frame.offset + 16);
      if (stretchFrom < heldFrom || stretchFrom > heldTo) heldFrom = heldTo = stretchFrom;
      if (!searchReads(in, heldTo, need, size, firstRead, name[0] == 'd', heldTo, requests,
                       bytes)) {
        return 1;
      }
      readTo = std::max(readTo, (frame.offset + frame.size) / kBlock * kBlock);
    } else if (streamed[i]) {
      const uint64_t frameEnd =
          std::min(size, (frame.offset + frame.size + kBlock - 1) / kBlock * kBlock);
      if (frameEnd > readTo && !readStretch(in, readTo, frameEnd, requests, bytes)) return 1;
      readTo = std::max(readTo, frameEnd);
    } else {
      const uint64_t from = std::max(readTo, frame.offset / kBlock * kBlock);
      const uint64_t stretchFrom = std::max(
          readTo, i == 0 ? 0 : (frames[i - 1].offset + frames[i - 1].size) / kBlock * kBlock);
      const uint64_t start = std::min(from, stretchFrom);
      if (headerEnd > start) {
        static char buffer[1 << 20];
        // One request for the stretch and the header, as one read would.
        std::vector<char> large;
        char* into = buffer;
        if (headerEnd - start > sizeof buffer) {
          large.resize(headerEnd - start);
          into = large.data();
        }
        const ssize_t n = ::pread(in, into, headerEnd - start, static_cast<off_t>(start));
        if (n <= 0) return 1;
        ++requests;
        bytes += static_cast<uint64_t>(n);
      }
      readTo = std::max(readTo, (frame.offset + frame.size) / kBlock * kBlock);
    }
    if (frame.offset != runTo || runFrames == kMostFramesInRun) {
      if (runTo > runFrom && !putRun(in, out, kBlock, runFrom, runTo)) return 1;
      runFrom = frame.offset;
      runFrames = 0;
    }
    runTo = frame.offset + frame.size;
    ++runFrames;
  }
  if (runTo > runFrom && !putRun(in, out, kBlock, runFrom, runTo)) return 1;
  if (blind) {
    if (readTo < heldFrom || readTo > heldTo) heldTo = readTo;
    if (!searchReads(in, heldTo, size, size, firstRead, name[0] == 'd', heldTo, requests, bytes)) {
      return 1;
    }
  } else if (size > readTo && !readStretch(in, readTo, size, requests, bytes)) {
    return 1;
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(requests),
              static_cast<unsigned long long>(bytes));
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
  if (mode == "strategy" && argc == 8) {
    const std::string name = argv[2];
    if (name == "stream" || name == "spare" || name == "hybrid" || name.rfind("fixed-", 0) == 0 ||
        name.rfind("doubling-", 0) == 0) {
      return strategy(name, argv[3], argv[4], argv[5], std::strtod(argv[6], nullptr),
                      std::strtod(argv[7], nullptr));
    }
  }
  std::fprintf(stderr,
               "usage: %s minimum LIST SIZE BLOCK | read-floor LIST FILE |"
               " clone-floor LIST FILE OUT |"
               " strategy stream|spare|hybrid|fixed-N|doubling-N LIST FILE OUT DELAY_US"
               " MB_PER_S\n",
               argv[0]);
  return 2;
}
