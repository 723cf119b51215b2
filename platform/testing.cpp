// The switchboard's state, and the only place the product reads the
// environment, only when main asks: never while static objects are being
// made. With no plan set (the tool's normal state) every fault check is a
// comparison or two.
#include "platform/testing.h"

#if PRORESCUE_TEST_SWITCHES

#include <cstdlib>
#include <initializer_list>

namespace {

// The groups of reads delayed or replayed.
constexpr size_t kReadDelayGroups = 8192;
// The groups setReadDelays parses: read count[i] of group i gets nanos[i], added to what was
// measured or, with replay, in its place; group and readInGroup are the cursor that readTimeNanos
// moves on.
struct ReadDelays {
  bool replay = false;
  size_t groups = 0;
  uint32_t count[kReadDelayGroups] = {};
  double nanos[kReadDelayGroups] = {};
  size_t group = 0;  // the next read's
  uint32_t readInGroup = 0;
};

// Its defaults match the fixed answers of a build without the switches: kernel copy allowed, no
// sharing assumed, Nameless temporaries, reads timed, no interruption.
struct Switches {
  bool kernelCopyAllowed = true;
  bool sharingAssumed = false;
  TemporaryRoad temporaryRoad = TemporaryRoad::Nameless;
  double requestNanos = 0;
  double byteNanos = 0;
  int interruption = 0;
  ReadDelays delays;
  FaultPlan plan;
  FaultPlan also;
  // One counter per entry of kFaultOps, at that entry's index; setFaultPlan zeroes them all.
  uint64_t counts[kFaultOpCount] = {};
};
Switches gSwitches;

// Every kind has its own counter; a kind missing from kFaultOps has none.
size_t counterOf(FaultOp op) {
  for (size_t i = 0; i < kFaultOpCount; ++i) {
    if (kFaultOps[i] == op) return i;
  }
  // kFaultOpCount means no counter: faultHits then never fails the operation, and faultCount
  // reports 0.
  return kFaultOpCount;
}

}  // namespace

void readTestSwitches() {
  // Only whether a variable is set counts, not its value: even an empty one turns its switch.
  gSwitches.kernelCopyAllowed = std::getenv("PRORESCUE_TEST_BUFFERED_ROAD") == nullptr;
  gSwitches.sharingAssumed = std::getenv("PRORESCUE_TEST_ASSUME_SHARING") != nullptr;
  const char* delays = std::getenv("PRORESCUE_TEST_READ_DELAYS");
  // A missing variable clears the delays; text that does not parse leaves none set.
  setReadDelays(delays == nullptr ? "" : delays);
  setReadBackHold(std::getenv("PRORESCUE_TEST_HOLD_READ_BACK"));
}

bool kernelCopyAllowed() {
  return gSwitches.kernelCopyAllowed;
}

bool sharingAssumed() {
  return gSwitches.sharingAssumed;
}

TemporaryRoad temporaryRoad() {
  return gSwitches.temporaryRoad;
}

bool assumedReadCost(double& requestNanos, double& byteNanos) {
  // Either cost above zero makes both be used as given.
  if (gSwitches.requestNanos <= 0 && gSwitches.byteNanos <= 0) return false;
  requestNanos = gSwitches.requestNanos;
  byteNanos = gSwitches.byteNanos;
  return true;
}

int testInterruption() {
  return gSwitches.interruption;
}

double readTimeNanos(double measured) {
  ReadDelays& delays = gSwitches.delays;
  // Past the last group, or with none, reads stay as measured and the cursor stops.
  if (delays.group >= delays.groups) return measured;
  const double nanos = delays.nanos[delays.group];
  // For "2*0,20*3000": reads 1 and 2 get 0 added, reads 3 to 22 get 3,000,000 ns, and read 23 on
  // is as measured.
  if (++delays.readInGroup >= delays.count[delays.group]) {
    ++delays.group;
    delays.readInGroup = 0;
  }
  return delays.replay ? nanos : measured + nanos;
}

bool faultHits(FaultOp op) {
  const size_t counter = counterOf(op);
  if (counter == kFaultOpCount) return false;
  uint64_t& count = gSwitches.counts[counter];
  // Counted before any plan is checked, so the first operation is 1, as nth counts; both plans
  // read the same counter.
  ++count;
  for (const FaultPlan* plan : {&gSwitches.plan, &gSwitches.also}) {
    if (plan->nth == 0 || plan->op != op) continue;
    // Persistent fails every operation from the nth on; otherwise only the nth.
    if (plan->persistent ? count >= plan->nth : count == plan->nth) return true;
  }
  return false;
}

void setKernelCopyAllowed(bool allowed) {
  gSwitches.kernelCopyAllowed = allowed;
}

void setSharingAssumed(bool assumed) {
  gSwitches.sharingAssumed = assumed;
}

void setTemporaryRoad(TemporaryRoad road) {
  gSwitches.temporaryRoad = road;
}

void setAssumedReadCost(double requestNanos, double byteNanos) {
  gSwitches.requestNanos = requestNanos;
  gSwitches.byteNanos = byteNanos;
}

void setPendingInterruption(int exitCode) {
  gSwitches.interruption = exitCode;
}

bool setReadDelays(const char* text) {
  ReadDelays& delays = gSwitches.delays;
  // Cleared first, so that text failing partway leaves nothing set.
  delays = ReadDelays{};
  const char* at = text;
  delays.replay = *at == '=';
  if (delays.replay) ++at;
  while (*at != '\0') {
    char* end = nullptr;
    const unsigned long count = std::strtoul(at, &end, 10);
    if (end == at || *end != '*' || count == 0 || count > UINT32_MAX) break;
    at = end + 1;
    const double micros = std::strtod(at, &end);
    // !(micros >= 0) also refuses NaN; a group past kReadDelayGroups stops the parse, which then
    // fails.
    if (end == at || !(micros >= 0) || delays.groups == kReadDelayGroups) break;
    delays.count[delays.groups] = static_cast<uint32_t>(count);
    delays.nanos[delays.groups] = micros * 1e3;
    ++delays.groups;
    at = end;
    // A trailing comma is not skipped, so the text fails.
    if (*at == ',' && at[1] != '\0') ++at;
  }
  if (*at == '\0') return true;
  delays = ReadDelays{};
  return false;
}

void setFaultPlan(const FaultPlan& plan, const FaultPlan& also) {
  gSwitches.plan = plan;
  gSwitches.also = also;
  for (uint64_t& count : gSwitches.counts) count = 0;
}

void clearFaultPlan() {
  // Both plans get nth 0, which disables them.
  setFaultPlan(FaultPlan{});
}

uint64_t faultCount(FaultOp op) {
  const size_t counter = counterOf(op);
  return counter == kFaultOpCount ? 0 : gSwitches.counts[counter];
}

#endif
