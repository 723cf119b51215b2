// The switches and hooks tests turn in the product, all in one place: each
// forces a road that the machine running the tests would not take on its
// own, or a failure or a moment it would not meet. A built tool takes the
// roads from its environment once, at the start of main (readTestSwitches);
// a test binary sets them directly. A user's run has no reason to set any.
//
// A build configured with -DPRORESCUE_TEST_SWITCHES=OFF (the release
// builds) has none of them: each is fixed at its default, the product
// reads no environment, and no fault can be injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef PRORESCUE_TEST_SWITCHES
#define PRORESCUE_TEST_SWITCHES 1
#endif

// Which temporary files beginOutput makes. Nameless is the tool's own
// choice (a named file where the system has no nameless ones);
// NamelessUnlinkable is a system whose nameless files cannot be named, as
// without /proc, where none is made; Named skips nameless files, as on
// exFAT, FAT and NTFS.
enum class TemporaryRoad { Nameless, NamelessUnlinkable, Named };

// Fault injection: the nth operation of a kind fails, once or from then on.
// Counting starts when a plan is set. List counts a listing's open, each
// read of an entry (the one that finds the end included) and its close.
enum class FaultOp {
  Read,
  Write,
  Seek,
  Rename,
  Close,
  Create,
  Truncate,
  Flush,
  Copy,
  Open,
  List,
  Link,
  Lock,
  Identify,
  Remove,
  Inspect,
  Probe,      // what the file system can do for a file (sharing blocks, their size)
  ReadBack,   // opening a written file to read it back from the storage
  Start,      // the front door starting the tool as a child (process.h)
  ChildRead,  // the front door reading the child's output
  Run,        // the front door running a helper program to its end (runProgram)
  Examine,    // a file's facts for a later run (examineEntry)
};
constexpr FaultOp kFaultOps[] = {
    FaultOp::Read,    FaultOp::Write,    FaultOp::Seek,     FaultOp::Rename,   FaultOp::Close,
    FaultOp::Create,  FaultOp::Truncate, FaultOp::Flush,    FaultOp::Copy,     FaultOp::Open,
    FaultOp::List,    FaultOp::Link,     FaultOp::Lock,     FaultOp::Identify, FaultOp::Remove,
    FaultOp::Inspect, FaultOp::Probe,    FaultOp::ReadBack, FaultOp::Start,    FaultOp::ChildRead,
    FaultOp::Run,     FaultOp::Examine};
constexpr size_t kFaultOpCount = sizeof kFaultOps / sizeof kFaultOps[0];
struct FaultPlan {
  FaultOp op = FaultOp::Write;
  uint64_t nth = 0;  // 1 is the first operation of that kind; 0 disables the plan
  bool persistent = false;
};

#if PRORESCUE_TEST_SWITCHES

// What the product asks. Sets the roads from the environment:
// PRORESCUE_TEST_BUFFERED_ROAD turns the kernel copy off,
// PRORESCUE_TEST_ASSUME_SHARING assumes a file system that shares blocks,
// and PRORESCUE_TEST_READ_DELAYS sets the read delays (see
// setReadDelays). Called once, before the run opens a file.
void readTestSwitches();
// Whether a kernel copy may be tried; off, every one answers Unsupported,
// as on systems without one.
bool kernelCopyAllowed();
// Whether every file system is taken to share blocks, so that the road taken
// where blocks are shared runs where no such file system can be had (its
// copies are then plain kernel copies).
bool sharingAssumed();
TemporaryRoad temporaryRoad();
// The cost of a read the sparing road takes instead of timing its reads, in
// nanoseconds a request and a byte; false where its reads are timed.
bool assumedReadCost(double& requestNanos, double& byteNanos);
// An interruption's exit code, as if one had come; 0 for none.
int testInterruption();
// The time the sparing road's next read takes, as the road times it, from
// what it measured (nanos): as measured, or, by the read delays set, longer
// (a burst of other work early in a run) or as a recorded run's read took
// (a replay). Counts the read.
double readTimeNanos(double measured);
// True when the fault plan says this operation must fail; counts it.
bool faultHits(FaultOp op);

// What tests set.
void setKernelCopyAllowed(bool allowed);
void setSharingAssumed(bool assumed);
void setTemporaryRoad(TemporaryRoad road);
// Both zero: the sparing road times its reads again.
void setAssumedReadCost(double requestNanos, double byteNanos);
// As if an interruption with that exit code had come; 0 clears it.
void setPendingInterruption(int exitCode);
// The sparing road's reads, from the first on, in groups of `count` reads
// that each take `micros` longer than measured: "2*0,20*3000" leaves two
// reads as they are and makes the next 20 take 3 ms longer. Starting with
// '=', each group's reads take `micros` whatever was measured: a recorded
// run replayed. Reads past the groups are as measured. False (and none
// set) for text that is not of that form; empty text clears them.
bool setReadDelays(const char* text);
// also, when given, is a second plan in force at the same time, for a
// failure whose recovery fails too.
void setFaultPlan(const FaultPlan& plan, const FaultPlan& also = FaultPlan{});
void clearFaultPlan();
// How many operations of a kind were counted since the plan was set.
uint64_t faultCount(FaultOp op);
// Holds each read-back of a written file (openFromStorage) until a test has
// changed what lies beneath it on the disk: the nth read-back (from 1)
// writes the file's name into <folder>/paused-<n>, then waits until
// <folder>/go-<n> exists or an interruption comes, for a minute at most.
// Set from PRORESCUE_TEST_HOLD_READ_BACK; "" (the default) holds nothing.
void setReadBackHold(const char* folder);
void holdReadBack(const std::string& name);

#else

inline void readTestSwitches() {}
inline bool kernelCopyAllowed() {
  return true;
}
inline bool sharingAssumed() {
  return false;
}
inline TemporaryRoad temporaryRoad() {
  return TemporaryRoad::Nameless;
}
inline bool assumedReadCost(double&, double&) {
  return false;
}
inline int testInterruption() {
  return 0;
}
inline double readTimeNanos(double measured) {
  return measured;
}
inline bool faultHits(FaultOp) {
  return false;
}
inline void holdReadBack(const std::string&) {}

#endif
