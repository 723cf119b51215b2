// The source bytes the frame scanner holds in its buffer, and the two ways
// it reads more of them: whole windows that the kernel reads ahead of, where
// every byte of the source passes through memory or the kernel's copy anyway;
// or, where the movie shares the source's blocks and the frames themselves
// are never read, only the blocks the header search and the movie's partial
// blocks need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/read_cost.h"
#include "platform/file.h"

struct SourceView {
  File* file = nullptr;
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
  // The sparing road: reads sized to need, without the kernel's read-ahead.
  bool sparing = false;
  uint64_t size = 0;      // the file's, asked once for the sparing road
  uint32_t align = 4096;  // sparing reads start on these boundaries
  // Source bytes [heldFrom, heldEnd) lie at the buffer's start.
  uint64_t heldFrom = 0;
  uint64_t heldEnd = 0;
  // Sparing road: the last read's size while no header turns up, 0 when
  // the next read is the first after one did.
  size_t lastRead = 0;
  bool readingAhead = true;
  // Window road: how much the next window read asks for.
  size_t windowRead = 65536;
  // Sparing road: what its reads cost, the stretches between frames met,
  // where the search after the last header began (kNoStretch before one),
  // and the start of the range last asked to be fetched ahead (its read is
  // not timed: it may come from memory).
  ReadTimes times;
  bool localDisk = false;  // once its reads said so
  Stretches stretches;
  uint64_t stretchFrom = UINT64_MAX;
  uint64_t prefetched = UINT64_MAX;
  // Sparing road: the bytes its searches read, and those they could not
  // have done without.
  uint64_t bytesRead = 0;
  uint64_t bytesNeeded = 0;
  // Sparing road: the way of reading taken, the time the current frame's
  // search has waited on reads so far, and how far ahead was asked for.
  ReadingWays ways;
  double frameNanos = 0;
  uint64_t readOnTo = 0;
  // From one header to the next, smoothed; where the last one was.
  double frameSpan = 0;
  uint64_t lastHeader = UINT64_MAX;
};

// What the view's reads have cost so far. A disk does not turn into a
// network halfway through a run: once its reads were answered as a local
// disk answers them, a stall of other work (the movie's own writes, another
// program) does not make it slow storage, whose reads may grow.
ReadCost costSoFar(SourceView& view);

// What loading a window met, in the scan's terms.
enum class WindowLoad { Loaded, End, Unreadable, SeekFailed };

// Makes view hold the whole scan window at position, reading it (or more,
// across a stretch without frames) after a seek when it does not. A read
// that fails is told from the end of the source by whether a whole window
// still fits before the end.
WindowLoad loadWindow(SourceView& view, uint64_t position);

// The sparing road: holds more bytes from `from` on, without a seek. The
// first read after a header was found covers a header starting at from
// (a block, or two where the header would straddle them); each later one is
// twice as long, by steps that stay small across the first window and grow
// past it, so that a stretch between frames costs few reads and little more
// than its own length. False when the read failed or came back short.
bool readOn(SourceView& view, uint64_t from);

// The sparing road: has the system start reading what the first read at
// `from` will ask for, while the scan does other work.
void prefetchFrom(SourceView& view, uint64_t from);

// Turns the sparing road on (asking the file's size once) where it can be
// had; the kernel's read-ahead is then off for the source.
void spareReads(SourceView& view, uint32_t align);
// Leaves the sparing road for good: every byte is read, with the kernel's
// read-ahead.
void readEverything(SourceView& view);
// After a header was found the next one is usually near: a window is read,
// not more, and a stretch's read-ahead, if it was given back, is taken away
// again.
// `at` is where the header lies.
void headerFound(SourceView& view, uint64_t at);
// A window held no header: more is read at once across the stretch.
void windowWithoutHeader(SourceView& view);

// The source's bytes [from, to), read when not held; null when they cannot
// be read. The pointer holds until the view reads again.
const uint8_t* sourceBytes(SourceView& view, uint64_t from, uint64_t to);
// The buffer served something else: nothing is held any more.
void forgetHeld(SourceView& view);
bool holds(const SourceView& view, uint64_t from, uint64_t to);
