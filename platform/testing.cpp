// The switchboard's state, and the only place the product reads the
// environment, only when main asks: never while static objects are being
// made. With no plan set (the tool's normal state) every fault check is a
// comparison or two.
#include "platform/testing.h"

#if PRORESCUE_TEST_SWITCHES

#include <cstdlib>
#include <initializer_list>

namespace {

struct Switches {
  bool kernelCopyAllowed = true;
  bool sharingAssumed = false;
  TemporaryRoad temporaryRoad = TemporaryRoad::Nameless;
  double requestNanos = 0;
  double byteNanos = 0;
  int interruption = 0;
  FaultPlan plan;
  FaultPlan also;
  uint64_t counts[kFaultOpCount] = {};
};
Switches gSwitches;

// Every kind has its own counter; a kind missing from kFaultOps has none.
size_t counterOf(FaultOp op) {
  for (size_t i = 0; i < kFaultOpCount; ++i) {
    if (kFaultOps[i] == op) return i;
  }
  return kFaultOpCount;
}

}  // namespace

void readTestSwitches() {
  gSwitches.kernelCopyAllowed = std::getenv("PRORESCUE_TEST_BUFFERED_ROAD") == nullptr;
  gSwitches.sharingAssumed = std::getenv("PRORESCUE_TEST_ASSUME_SHARING") != nullptr;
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
  if (gSwitches.requestNanos <= 0 && gSwitches.byteNanos <= 0) return false;
  requestNanos = gSwitches.requestNanos;
  byteNanos = gSwitches.byteNanos;
  return true;
}

int testInterruption() {
  return gSwitches.interruption;
}

bool faultHits(FaultOp op) {
  const size_t counter = counterOf(op);
  if (counter == kFaultOpCount) return false;
  uint64_t& count = gSwitches.counts[counter];
  ++count;
  for (const FaultPlan* plan : {&gSwitches.plan, &gSwitches.also}) {
    if (plan->nth == 0 || plan->op != op) continue;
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

void setFaultPlan(const FaultPlan& plan, const FaultPlan& also) {
  gSwitches.plan = plan;
  gSwitches.also = also;
  for (uint64_t& count : gSwitches.counts) count = 0;
}

void clearFaultPlan() {
  setFaultPlan(FaultPlan{});
}

uint64_t faultCount(FaultOp op) {
  const size_t counter = counterOf(op);
  return counter == kFaultOpCount ? 0 : gSwitches.counts[counter];
}

#endif
