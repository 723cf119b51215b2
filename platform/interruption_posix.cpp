// The signals that interrupt a run on POSIX systems, and the standard
// descriptors a process may have been started without.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/interruption.h"
#include "platform/testing.h"

namespace {

volatile sig_atomic_t gInterruption = 0;

extern "C" void recordInterruption(int signal) {
  if (gInterruption == 0) gInterruption = signal;
}

}  // namespace

void claimStandardStreams() {
  for (int standard = 0; standard <= 2; ++standard) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // Where there is no /dev (a bare chroot), the root folder holds the
    // number just as well: nothing can be written to it either.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened < 0) opened = ::open("/", O_RDONLY);
    if (opened < 0 || opened == standard) continue;
    ::dup2(opened, standard);
    ::close(opened);
  }
}

// Without SA_RESTART a signal would break off a write of our own lines to a
// pipe or terminal, and stdio would lose them.
void watchForInterruptions() {
  // A reader that goes away (`prorescue | head`) costs the run its lines,
  // not its rescue: the write fails with EPIPE, the run goes on to publish
  // its outputs, and its exit code says that lines were lost, as for any
  // other standard output that cannot be written. Windows has no such
  // signal, so the rule is the same everywhere.
  ::signal(SIGPIPE, SIG_IGN);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = recordInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

int pendingInterruption() {
  const int signal = gInterruption;
  return signal == 0 ? testInterruption() : 128 + signal;
}
