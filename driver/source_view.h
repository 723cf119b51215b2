// The source bytes the frame scanner holds in its buffer, and the two ways
// it reads more of them: whole windows that the kernel reads ahead of, where
// every byte of the source passes through memory or the kernel's copy anyway;
// or, where the movie shares the source's blocks and the frames themselves
// are never read, only the blocks the header search and the movie's partial
// blocks need.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/read_plan.h"
#include "platform/file.h"

struct SourceView {
  File* file = nullptr;
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
  // The sparing road: reads sized to need, without the kernel's read-ahead.
  bool sparing = false;
  uint64_t size = 0;  // the file's, asked once for the sparing road
  // Source bytes [heldFrom, heldEnd) lie at the buffer's start.
  uint64_t heldFrom = 0;
  uint64_t heldEnd = 0;
  // How much the next reads ask for (read_plan.h).
  ReadPlan plan;
};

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
