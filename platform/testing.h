// The switches tests turn in the product: each one forces a road that the
// machine running the tests would not take on its own. A built tool takes
// them from its environment once, at the start of main, through
// readTestSwitches; a test binary sets them directly. A user's run has no
// reason to set any and leaves every one at its default.
#pragma once

#include <string>

// Sets the switches from the environment: PRORESCUE_TEST_BUFFERED_ROAD
// turns the kernel copy off, PRORESCUE_TEST_ASSUME_SHARING assumes a file
// system that shares blocks. Called once, before the run opens a file.
void readTestSwitches();

// Makes every kernel copy answer Unsupported, as on systems without one.
void setKernelCopyAllowed(bool allowed);
bool kernelCopyAllowed();
// Makes every file system say it shares blocks, so that the road taken
// where blocks are shared runs where no such file system can be had (its
// copies are then plain kernel copies).
void setSharingAssumed(bool assumed);

// Which temporary files beginOutput makes. Nameless is the tool's own
// choice (a named file where the system has no nameless ones);
// NamelessUnlinkable is a system whose nameless files cannot be named, as
// without /proc, where none is made; Named skips nameless files, as on
// exFAT, FAT and NTFS.
enum class TemporaryRoad { Nameless, NamelessUnlinkable, Named };
void setTemporaryRoad(TemporaryRoad road);

// Holds each read-back of a written file (openFromStorage) until a test has
// changed what lies beneath it on the disk: the nth read-back (from 1)
// writes the file's name into <folder>/paused-<n>, then waits until
// <folder>/go-<n> exists or an interruption comes, for a minute at most.
// Set from PRORESCUE_TEST_HOLD_READ_BACK; "" (the default) holds nothing.
void setReadBackHold(const char* folder);
void holdReadBack(const std::string& name);
