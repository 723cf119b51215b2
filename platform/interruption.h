// Interruptions of a run (Ctrl-C, a closed terminal, a polite kill): the
// handler only records one; the run looks at safe points, then removes its
// temporary files and says so through stdio, in order with its other lines.
#pragma once

// Opens the null device on each of the standard descriptors (0, 1, 2) that
// the process was started without, before any file of the run is opened:
// otherwise the run's first files would take those numbers, and its lines
// would be written into its movie. They are opened for reading only, so that
// a line written to one fails as it would have on the closed descriptor, and
// the run notices.
void claimStandardStreams();
// Installs the handlers for the tool's own process. An interruption the
// process was started to ignore (nohup, a background job) stays ignored.
void watchForInterruptions();
// 0 while the run may go on; else the exit code an interrupted run ends
// with: 128 + the signal's number (130 for Ctrl-C, 143 for SIGTERM, 129 for
// SIGHUP); on Windows 130 for Ctrl-C and Ctrl-Break, 129 for a closed
// console, a logoff or a shutdown. Tests make one come through testing.h.
int pendingInterruption();
