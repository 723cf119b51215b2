// A slow storage device for the latency benchmark: a FUSE file system that
// serves one file, "disk", whose bytes are those of a backing file, and
// makes every request pay a set delay and a share of a bandwidth cap. Put a
// loop device with direct I/O on "disk" and a file system on the loop
// device: every read the file system cannot serve from its cache becomes a
// request here, so a reader pays round trips as it would on a spinning
// disk, a card reader or network storage.
//
//   slow_device BACKING MOUNTPOINT DELAY_US MB_PER_S serial|overlap
//
// serial: requests are served one at a time, as a disk's head serves them.
// overlap: requests run together, each waiting its own delay, and share the
//          bandwidth, as requests to network storage do.
// A flush costs one delay. The file "counters" in the mount tells what was
// served so far: one line "reads N read_bytes N writes N write_bytes N
// flushes N largest_read N"; reading it is not counted. The program stays in
// the foreground until the mount is unmounted (umount MOUNTPOINT).
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Device {
  int backing = -1;
  uint64_t size = 0;
  std::chrono::nanoseconds delay{0};
  double bytesPerNs = 0;  // 0: no cap
  bool serial = true;
  std::mutex servingOne;  // serial: held through a whole request
  std::mutex link;        // overlap: guards linkFreeAt
  Clock::time_point linkFreeAt{};
  std::atomic<uint64_t> reads{0}, readBytes{0}, writes{0}, writeBytes{0}, flushes{0},
      largestRead{0};
};

Device gDevice;

constexpr char kDisk[] = "/disk";
constexpr char kCounters[] = "/counters";

std::chrono::nanoseconds transferTime(uint64_t bytes) {
  if (gDevice.bytesPerNs <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(bytes) / gDevice.bytesPerNs));
}

// Runs work (the backing file's part, which costs next to nothing) inside
// the time a request of `bytes` costs on the emulated device.
// Sleeping wakes a little late (about 0.1 ms, more on a busy machine); the
// benchmark's check of the device shows what a request really costs.
void waitUntil(Clock::time_point done) {
  std::this_thread::sleep_until(done);
}

template <typename Work>
void serve(uint64_t bytes, Work work) {
  const Clock::time_point arrived = Clock::now();
  if (gDevice.serial) {
    std::lock_guard<std::mutex> one(gDevice.servingOne);
    const Clock::time_point done = Clock::now() + gDevice.delay + transferTime(bytes);
    work();
    waitUntil(done);
    return;
  }
  // Each request waits its own delay; the bytes then take their turn on the
  // one link.
  Clock::time_point done;
  {
    std::lock_guard<std::mutex> guard(gDevice.link);
    const Clock::time_point start = std::max(arrived + gDevice.delay, gDevice.linkFreeAt);
    done = start + transferTime(bytes);
    gDevice.linkFreeAt = done;
  }
  work();
  waitUntil(done);
}

std::string countersText() {
  char text[256];
  std::snprintf(text, sizeof text,
                "reads %llu read_bytes %llu writes %llu write_bytes %llu flushes %llu "
                "largest_read %llu\n",
                static_cast<unsigned long long>(gDevice.reads.load()),
                static_cast<unsigned long long>(gDevice.readBytes.load()),
                static_cast<unsigned long long>(gDevice.writes.load()),
                static_cast<unsigned long long>(gDevice.writeBytes.load()),
                static_cast<unsigned long long>(gDevice.flushes.load()),
                static_cast<unsigned long long>(gDevice.largestRead.load()));
  return text;
}

void* deviceInit(fuse_conn_info* conn, fuse_config* config) {
  // Requests up to 1 MiB, as a disk's queue takes them; the kernel would
  // otherwise cut every large read into 128 KiB requests.
  conn->max_write = 1 << 20;
  conn->max_read = 1 << 20;
  conn->max_readahead = 0;
  config->direct_io = 1;
  config->attr_timeout = 3600;
  config->entry_timeout = 3600;
  return nullptr;
}

int deviceGetattr(const char* path, struct stat* info, fuse_file_info*) {
  std::memset(info, 0, sizeof *info);
  if (std::strcmp(path, "/") == 0) {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kDisk) == 0) {
    info->st_mode = S_IFREG | 0644;
    info->st_nlink = 1;
    info->st_size = static_cast<off_t>(gDevice.size);
    info->st_blksize = 4096;
    return 0;
  }
  if (std::strcmp(path, kCounters) == 0) {
    info->st_mode = S_IFREG | 0444;
    info->st_nlink = 1;
    info->st_size = 4096;
    return 0;
  }
  return -ENOENT;
}

int deviceReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                  fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, kDisk + 1, nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, kCounters + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int deviceOpen(const char* path, fuse_file_info* info) {
  if (std::strcmp(path, kDisk) != 0 && std::strcmp(path, kCounters) != 0) return -ENOENT;
  info->direct_io = 1;
  info->keep_cache = 0;
  return 0;
}

int deviceRead(const char* path, char* into, size_t count, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kCounters) == 0) {
    const std::string text = countersText();
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t n = std::min(count, text.size() - static_cast<size_t>(offset));
    std::memcpy(into, text.data() + offset, n);
    return static_cast<int>(n);
  }
  if (offset < 0 || static_cast<uint64_t>(offset) >= gDevice.size) return 0;
  count =
      static_cast<size_t>(std::min<uint64_t>(count, gDevice.size - static_cast<uint64_t>(offset)));
  ssize_t got = 0;
  serve(count, [&] { got = ::pread(gDevice.backing, into, count, offset); });
  if (got < 0) return -errno;
  gDevice.reads++;
  gDevice.readBytes += static_cast<uint64_t>(got);
  uint64_t largest = gDevice.largestRead.load();
  while (static_cast<uint64_t>(got) > largest &&
         !gDevice.largestRead.compare_exchange_weak(largest, static_cast<uint64_t>(got))) {
  }
  return static_cast<int>(got);
}

int deviceWrite(const char* path, const char* data, size_t count, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kDisk) != 0) return -EACCES;
  if (offset < 0 || static_cast<uint64_t>(offset) + count > gDevice.size) return -ENOSPC;
  ssize_t put = 0;
  serve(count, [&] { put = ::pwrite(gDevice.backing, data, count, offset); });
  if (put < 0) return -errno;
  gDevice.writes++;
  gDevice.writeBytes += static_cast<uint64_t>(put);
  return static_cast<int>(put);
}

// The backing file itself is not flushed: the emulated device's flush is
// what is measured, not the host disk's.
int deviceFsync(const char*, int, fuse_file_info*) {
  serve(0, [] {});
  gDevice.flushes++;
  return 0;
}

int deviceFlush(const char*, fuse_file_info*) {
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[5], "serial") != 0 && std::strcmp(argv[5], "overlap") != 0)) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT DELAY_US MB_PER_S serial|overlap\n",
                 argv[0]);
    return 2;
  }
  gDevice.backing = ::open(argv[1], O_RDWR);
  struct stat info;
  if (gDevice.backing < 0 || ::fstat(gDevice.backing, &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  gDevice.size = static_cast<uint64_t>(info.st_size);
  gDevice.delay = std::chrono::microseconds(std::strtoll(argv[3], nullptr, 10));
  gDevice.bytesPerNs = std::strtod(argv[4], nullptr) * 1e6 / 1e9;
  gDevice.serial = std::strcmp(argv[5], "serial") == 0;

  fuse_operations operations{};
  operations.init = deviceInit;
  operations.getattr = deviceGetattr;
  operations.readdir = deviceReaddir;
  operations.open = deviceOpen;
  operations.read = deviceRead;
  operations.write = deviceWrite;
  operations.fsync = deviceFsync;
  operations.flush = deviceFlush;
  // Foreground, many threads (serial mode serialises them itself), requests
  // of up to 1 MiB.
  std::string mountpoint = argv[2];
  char* fuseArgs[] = {argv[0],
                      const_cast<char*>("-f"),
                      const_cast<char*>("-o"),
                      const_cast<char*>("max_read=1048576,max_threads=32,default_permissions"),
                      const_cast<char*>(mountpoint.c_str()),
                      nullptr};
  return fuse_main(5, fuseArgs, &operations, nullptr);
}
