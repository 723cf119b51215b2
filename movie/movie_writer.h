// The output movie, from its creation to its finishing: a QuickTime file
// whose samples are written as they come, packed or placed to share the
// source's blocks, under a temporary name, and whose index is derived from
// the flat sample list when the movie is finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "movie/atoms.h"
#include "movie/movie_format.h"
#include "platform/file.h"
#include "platform/publish.h"

// The movie's record. It is opened with the time base, track size and codec
// that the recording's shot gives; a track size the file cannot hold, a time
// base without a scale or an unknown codec leave a movie that readers still
// open, holding only what could be made. editsOpen is the caller's to set:
// samples are taken only while it is true.
struct MovieOutput {
  PendingOutput file;              // open from creation until the movie is finished
  std::vector<SampleRef> samples;  // in decode order; the data ends with the last one
  // How far the file may hold bytes: past the data's end only after a
  // sample that failed, whose leftovers must not show through a later gap.
  uint64_t fileEnd = kSampleDataOffset;
  TrackSize trackSize;
  const CodecEntry* codec = nullptr;
  int32_t timeScale = 0;
  int32_t frameDuration = 0;
  bool editsOpen = false;
  // The file's block size where its file system shares blocks, for placing
  // samples; 0 packs them.
  uint32_t sharedBlock = 0;
  // Where the writing back of sample data was last started, and how many
  // bytes have been written since (shared blocks cost none).
  uint64_t writebackFrom = kSampleDataOffset;
  uint64_t writtenSince = 0;
};

struct MovieSetup {
  TimeBase timeBase;
  TrackSize trackSize;
  const CodecEntry* codec = nullptr;  // null for an id the table does not know
};

// Unnamed: the path names no file (empty, or holding a NUL); NameRefused:
// the file system will not hold the name; Failed: anything else stood in
// the way (a folder or a read-only file at the name, no room, an I/O error).
enum class OpenOutcome { Opened, Unnamed, NameRefused, Failed };
// Creates the movie's file under a temporary name beside path; an existing
// file at path is replaced only when the movie is published.
OpenOutcome openMovie(MovieOutput& movie, const std::string& path, const MovieSetup& setup);
// Whether the movie has its track (a size of 1 to 65535 each way) and the
// track its media (a time scale above 0 too).
bool hasTrack(const MovieOutput& movie);
bool hasMedia(const MovieOutput& movie);

// Where a sample's bytes lie in the file they were found in.
struct SampleOrigin {
  File* file = nullptr;
  uint64_t offset = 0;
};
// Added: every byte is in the file and the sample is indexed. Unsupported:
// the system cannot copy between the files inside the kernel; nothing was
// written. Failed: not added; a read, write or copy failed, or the movie
// takes no samples.
enum class AddOutcome { Added, Unsupported, Failed };
// One sync sample of size bytes, from bytes when given, else copied inside
// the kernel from origin. With an origin it is placed to share blocks with
// it where the file system can; without, it is packed after the last.
AddOutcome addSample(MovieOutput& movie, const SampleOrigin& origin, uint32_t size,
                     const uint8_t* bytes);

// Where the next sample goes. Where the file system shares blocks of
// sharedBlock bytes (a power of two; 0 where it shares none), a sample of at
// least kCongruentBlocks blocks goes at the same offset within a block as it
// lies in its source (sourceOffset), up to a block less one byte after
// dataEnd, so that its whole blocks can be shared with the source. Anything
// else is packed at dataEnd: padding would buy nothing.
uint64_t placeSample(uint64_t dataEnd, uint64_t sourceOffset, uint64_t size, uint32_t sharedBlock);
// A sample of fewer blocks shares at best half of itself and still pays two
// partial blocks and the padding, which for blocks of a megabyte (ZFS
// records) would outweigh copying it.
constexpr uint64_t kCongruentBlocks = 4;

// Samples that lie in the movie as they lie in their source: each one's
// movie offset less its source offset is the same, so that their bytes, and
// those between them, move in one piece.
struct SampleSpan {
  uint64_t sourceOffset = 0;
  uint32_t size = 0;
};
struct SampleRun {
  uint64_t sourceStart = 0;
  uint64_t movieStart = 0;
  uint64_t length = 0;  // from the first sample's start to the last one's end
  std::vector<SampleSpan> samples;
};
// Adds the sample of size bytes at sourceOffset to run when it would lie in
// the movie as the run's others do (the first one always does); false
// leaves run unchanged.
bool extendRun(const MovieOutput& movie, SampleRun& run, uint64_t sourceOffset, uint32_t size);

// How a run's bytes are moved: [movieStart, sharedFrom) and [sharedTo, end)
// are partial blocks, handed over from memory; the whole blocks between are
// shared with the source. With block 0 (nothing shared, or the run not lying
// a whole number of blocks from its source) the kernel copies the whole span.
struct RunSplit {
  uint64_t sharedFrom = 0;
  uint64_t sharedTo = 0;
};
// Any span of the movie, cut by block.
RunSplit splitAtBlocks(uint64_t movieStart, uint64_t length, uint32_t block);
// A run of this movie, cut by the block it shares with its source, if any.
RunSplit runSplit(const MovieOutput& movie, const SampleRun& run);
// Writes run's partial blocks from head and tail (the source's bytes of the
// two ranges runSplit gives), has the kernel copy, or share, the rest, then
// indexes every sample of the run; or none.
AddOutcome addRun(MovieOutput& movie, File& source, const SampleRun& run, const uint8_t* head,
                  const uint8_t* tail);

// How finishing the movie ended, for the caller to report.
enum class MovieFinish {
  Finished,      // written whole under its name and flushed (or there was no movie)
  WriteFailed,   // not written whole: nothing new is under its name
  KeptExisting,  // known incomplete, and a file already at its name was kept instead
  NotFlushed,    // written whole under its name, but its folder could not be flushed
};
// Writes the index and settles the mdat header, then publishes the file,
// or removes it when the movie did not reach it whole. A movie known to lack
// frames (complete false) never replaces a file already at its name. With
// handOver, the file goes there unpublished instead, written whole or not
// (Finished says it was), for the caller to publish with other outputs.
// Without an open movie, nothing happens.
MovieFinish finishMovie(MovieOutput& movie, bool complete, PendingOutput* handOver);
