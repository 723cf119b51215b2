// What the POSIX halves of the file door share: how errors are read and
// what "on the disk" takes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interruption.h"

// A call that a signal broke off is made again, unless that signal
// interrupts the run: then the run must get to its next safe point.
inline bool retryAfter(int error) {
  return error == EINTR && pendingInterruption() == 0;
}

// The file system will not hold the name: too long for it, or bytes it
// cannot store.
inline bool refusesName(int error) {
  return error == ENAMETOOLONG || error == EILSEQ;
}

// The one place that knows what "on the disk" takes on each system.
inline bool flushDescriptor(int descriptor) {
#ifdef __APPLE__
  // macOS's fsync leaves the data in the drive's own cache; F_FULLFSYNC
  // empties it. File systems that do not support it (some network and FAT
  // drivers) refuse it, and there fsync is the strongest flush there is.
  if (::fcntl(descriptor, F_FULLFSYNC) == 0) return true;
#endif
  for (;;) {
    if (::fsync(descriptor) == 0) return true;
    if (!retryAfter(errno)) return false;
  }
}
