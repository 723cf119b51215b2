// The run's read plan: the bookkeeping of headers and stretches, the first
// read's size, and reading on, from what the view tells of its reads.
#include "driver/read_plan.h"

#include <algorithm>
#ifdef PRORESCUE_READ_TRACE
#include <cstdio>
#endif

#include "driver/frame_marker.h"
#include "platform/testing.h"

namespace {

// Across a stretch without frames the window road reads this much at once:
// far fewer calls than one per window, which keeps such a stretch at the
// speed of reading it.
constexpr size_t kReadAhead = size_t{1} << 18;

// A benchmark's build (PRORESCUE_READ_TRACE) tells each choice and what it
// was made of on standard error; the tool's users never see it.
template <typename... Values>
void trace(const char* format, Values... values) {
#ifdef PRORESCUE_READ_TRACE
  std::fprintf(stderr, format, values...);
#else
  (void)format;
  ((void)values, ...);
#endif
}

}  // namespace

void knowStorage(ReadPlan& plan, StorageClass storage) {
  switch (storage) {
    case StorageClass::LocalDisk:
      plan.localDisk = true;
      return;
    case StorageClass::RemovableDisk:
    case StorageClass::NetworkOrFuse:
    case StorageClass::Unknown:
      return;
  }
}

ReadCost costSoFar(ReadPlan& plan) {
  ReadCost cost = readCost(plan.times);
  plan.localDisk = plan.localDisk || cost.quick;
  cost.quick = plan.localDisk;
  return cost;
}

size_t firstRead(ReadPlan& plan, uint64_t readFrom, uint64_t from) {
  const size_t least = static_cast<size_t>(roundUp(from + kHeaderSpan, kPage) - readFrom);
  ReadCost cost;
  if (!assumedReadCost(cost.requestNanos, cost.byteNanos)) cost = costSoFar(plan);
  const double allowed = kByteBudget * static_cast<double>(plan.bytesNeeded);
  const double spare = std::max(0.0, allowed - static_cast<double>(plan.bytesRead));
  const size_t chosen = firstSparingRead(cost, plan.stretches, readFrom, from, least, spare);
  trace("first read at %llu: %zu bytes (least %zu), request %.0f ns, byte %.3f ns, %s\n",
        static_cast<unsigned long long>(readFrom), chosen, least, cost.requestNanos, cost.byteNanos,
        cost.quick ? "quick" : "slow");
  return chosen;
}

size_t nextRead(ReadPlan& plan, uint64_t from, uint64_t heldFrom, uint64_t heldEnd) {
  if (plan.lastRead != 0) return followingRead(plan.lastRead, heldEnd - heldFrom);
  if (plan.stretchFrom == UINT64_MAX) plan.stretchFrom = from;
  return firstRead(plan, heldEnd, from);
}

bool takeFetchedAhead(ReadPlan& plan, uint64_t at) {
  // After a trial of reading on, the sparing reads of what it asked for come
  // from memory: timed, they would make slow storage look like a local disk
  // for the rest of the run.
  const bool fetchedAhead = plan.prefetched == at || at < plan.readOnTo;
  plan.prefetched = UINT64_MAX;
  return fetchedAhead;
}

bool noteRead(ReadPlan& plan, size_t want, size_t count, double nanos, bool fetchedAhead) {
  plan.frameNanos += nanos;
  if (!fetchedAhead && !plan.ways.readingOn) noteReadTime(plan.times, count, nanos);
  trace("read %zu bytes in %.0f ns%s\n", count, nanos, fetchedAhead ? " (fetched ahead)" : "");
  plan.bytesRead += count;
  plan.lastRead = want;
  if (want < kLongStretchRead || plan.readingAhead) return false;
  plan.readingAhead = true;
  return true;
}

bool fetchAheadFor(ReadPlan& plan, uint64_t from, uint64_t& start, size_t& count) {
  if (plan.ways.readingOn) return false;
  start = from - from % plan.align;
  count = firstRead(plan, start, from);
  plan.prefetched = start;
  return true;
}

AfterHeader noteHeader(ReadPlan& plan, uint64_t at, bool sparing) {
  plan.windowRead = kScanWindowSize;
  plan.lastRead = 0;
  if (plan.stretchFrom <= at) {
    noteStretch(plan.stretches, at - plan.stretchFrom);
    // The blocks no search could have done without: from the one holding
    // the stretch's start to the one holding the header's end.
    plan.bytesNeeded += roundUp(at + kHeaderSpan, kPage) - plan.stretchFrom / kPage * kPage;
  }
  plan.stretchFrom = UINT64_MAX;
  AfterHeader after;
  if (!sparing) return after;
  const bool wasReadingOn = plan.ways.readingOn;
  // Sparing reads of what reading on fetched come from memory: not timed.
  const bool counted = plan.ways.readingOn || at >= plan.readOnTo;
  if (plan.lastHeader < at) {
    const double span = static_cast<double>(at - plan.lastHeader);
    plan.frameSpan =
        plan.frameSpan == 0 ? span : plan.frameSpan + kWaySmoothing * (span - plan.frameSpan);
  }
  plan.lastHeader = at;
  const ReadCost cost = costSoFar(plan);
  chooseWay(plan.ways, plan.frameNanos, cost.quick, counted, plan.frameSpan * cost.byteNanos);
  plan.frameNanos = 0;
  if (plan.ways.readingOn != wasReadingOn) {
    trace("way at %llu: %s; a frame sparing %.3f ms, reading on %.3f ms\n",
          static_cast<unsigned long long>(at), plan.ways.readingOn ? "reading on" : "sparing",
          plan.ways.sparingNanos / 1e6, plan.ways.readingOnNanos / 1e6);
  }
  after.readOn = plan.ways.readingOn;
  after.scattered = plan.readingAhead;
  plan.readingAhead = false;
  return after;
}

void noteWindowWithoutHeader(ReadPlan& plan) {
  plan.windowRead = kReadAhead;
}

uint64_t readOnUntil(ReadPlan& plan, uint64_t at, uint64_t size) {
  if (plan.readOnTo < at) plan.readOnTo = at - at % plan.align;
  const uint64_t ahead = plan.readOnTo > at ? plan.readOnTo - at : 0;
  // A trial asks for less: where it does not pay, what it asked for still
  // holds the storage up after it.
  const uint64_t most = plan.ways.framesThisWay <= kTrialFrames ? kTrialReadOnAhead : kReadOnAhead;
  if (ahead >= most / 2 || plan.readOnTo >= size) return plan.readOnTo;
  return std::min(at + most, size);
}
