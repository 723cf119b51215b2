// How the source is read next: the run's plan, made from what its reads
// cost and the stretches it met between frames. It knows neither the file
// nor the buffer: the view (source_view.h) reads, times each read and
// tells the plan; the plan says how much to read, whether the kernel's
// read-ahead should be on, and how far ahead of the scan to ask for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/read_cost.h"
#include "platform/storage.h"

struct ReadPlan {
  // Sparing reads start on these boundaries (the movie's shared block).
  uint32_t align = 4096;
  // The last sparing read's size while no header turns up, 0 when the next
  // read is the first after one did (or after the held bytes were dropped).
  size_t lastRead = 0;
  // Whether the kernel reads ahead of the source's reads.
  bool readingAhead = true;
  // Window road: how much the next window read asks for.
  size_t windowRead = 65536;
  // What the sparing reads cost, the stretches between frames met, where
  // the search after the last header began (UINT64_MAX before one), and
  // the start of the range last asked to be fetched ahead (its read is not
  // timed: it may come from memory).
  ReadTimes times;
  bool localDisk = false;  // once its storage's class or its reads said so
  Stretches stretches;
  uint64_t stretchFrom = UINT64_MAX;
  uint64_t prefetched = UINT64_MAX;
  // The bytes the searches read, and those they could not have done without.
  uint64_t bytesRead = 0;
  uint64_t bytesNeeded = 0;
  // The way of reading taken, the time the current frame's search has
  // waited on reads so far, and how far ahead was asked for.
  ReadingWays ways;
  double frameNanos = 0;
  uint64_t readOnTo = 0;
  // From one header to the next, smoothed; where the last one was.
  double frameSpan = 0;
  uint64_t lastHeader = UINT64_MAX;
};

// What holds the source, told before any read is timed. A disk in the
// machine is a local disk from the first read on: other work on a busy
// machine (programs waiting for the processors, another program's writes
// flushed to the same disk) makes its reads wait now and then, for long
// stretches early in a run too, and must not make it look like storage a
// network away, whose reads may grow and be read on ahead. Elsewhere the
// reads' times tell.
void knowStorage(ReadPlan& plan, StorageClass storage);

// What the plan's reads have cost so far. A disk does not turn into a
// network halfway through a run: once its reads were answered as a local
// disk answers them, a stall of other work (the movie's own writes, another
// program) does not make it slow storage, whose reads may grow.
ReadCost costSoFar(ReadPlan& plan);

// The first read after a header, from readFrom on (a block boundary), for
// a search from `from`: at least the block or two holding a header there.
size_t firstRead(ReadPlan& plan, uint64_t readFrom, uint64_t from);

// How much the next sparing read asks for, onto the held bytes
// [heldFrom, heldEnd), for a search from `from`: the first after a header
// (sized by firstRead), or twice the last one.
size_t nextRead(ReadPlan& plan, uint64_t from, uint64_t heldFrom, uint64_t heldEnd);

// Whether the read about to be made at `at` was fetched ahead, for it or by
// reading on; it is not timed then.
bool takeFetchedAhead(ReadPlan& plan, uint64_t at);

// A sparing read of count bytes (asked as want) came back whole in nanos.
// True when the kernel's read-ahead should come back on: the stretch is
// long and is read in large reads.
bool noteRead(ReadPlan& plan, size_t want, size_t count, double nanos, bool fetchedAhead);

// The sparing road, where the scan's next read, at `from`, is known before
// it is made: the start of the range the system may fetch ahead for it
// (the block holding from), and its size; false while reading on, which
// fetches ahead anyway.
bool fetchAheadFor(ReadPlan& plan, uint64_t from, uint64_t& start, size_t& count);

// What the view does after a header: whether to read on ahead of it (see
// readOnUntil), and whether to turn the kernel's read-ahead off again.
struct AfterHeader {
  bool readOn = false;
  bool scattered = false;
};
// After a header was found the next one is usually near: a window is read,
// not more. On the sparing road the stretch before it, the frame's span and
// what its reads cost are noted, and the way of reading chosen. `at` is
// where the header lies.
AfterHeader noteHeader(ReadPlan& plan, uint64_t at, bool sparing);

// A window held no header: more is read at once across the stretch.
void noteWindowWithoutHeader(ReadPlan& plan);

// Reading on: the storage is kept reading every byte up to this far past
// the header at `at` (size: the source's), asked for in kReadOnStep steps
// from plan.readOnTo; plan.readOnTo itself when nothing more is asked.
uint64_t readOnUntil(ReadPlan& plan, uint64_t at, uint64_t size);
