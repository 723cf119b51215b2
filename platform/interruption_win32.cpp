// The console on Windows: the events that interrupt a run, the code page
// names are shown in, and the standard handles a process may have been
// started without.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/interruption.h"
#include "platform/testing.h"

namespace {

std::atomic<int> gInterruption{0};

// Runs on a thread of its own. Ctrl-C and Ctrl-Break are only recorded. A
// closed console, a logoff or a shutdown ends the process as soon as this
// returns, so it never does: the main thread cleans up at its next safe
// point and exits, which ends this thread too (Windows itself ends the
// process after a few seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      int none = 0;
      gInterruption.compare_exchange_strong(none, 130);
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      int none = 0;
      gInterruption.compare_exchange_strong(none, 129);
      Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Names are printed as UTF-8 bytes; a console shows them as such only while
// its output code page is UTF-8, so it is switched for the run and put back.
struct ConsoleCodePage {
  ConsoleCodePage() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return;  // a pipe or a file takes the bytes as they are
    saved = GetConsoleOutputCP();
    if (saved == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) saved = 0;
  }
  ~ConsoleCodePage() {
    if (saved == 0) return;
    std::fflush(stdout);
    SetConsoleOutputCP(saved);
  }
  UINT saved = 0;
};
const ConsoleCodePage gConsoleCodePage;

}  // namespace

// A process started without a standard handle (a service, a launcher that
// passes none) has C runtime descriptors 0 to 2 that lead nowhere; the
// run's files, which are descriptors too, must never take their place.
void claimStandardStreams() {
  for (int standard = 0; standard <= 2; ++standard) {
    const intptr_t handle = ::_get_osfhandle(standard);
    if (handle != -1 && handle != -2) continue;  // -2: the runtime's "no console"
    const int opened = ::_wopen(L"NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (opened < 0 || opened == standard) continue;
    ::_dup2(opened, standard);
    ::_close(opened);
  }
}

void watchForInterruptions() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int pendingInterruption() {
  const int code = gInterruption.load();
  return code == 0 ? testInterruption() : code;
}
