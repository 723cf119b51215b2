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
#include "movie/placement.h"
#include "movie/sound_format.h"
#include "platform/file.h"
#include "platform/publish.h"

// A sound track beside the video, in the format it was opened with: its
// chunks in the order they were added, each lasting its sample frames.
struct SoundTrackOutput {
  bool open = false;
  SoundFormat format;
  std::vector<SoundChunkRef> chunks;
  uint64_t sampleFrames = 0;  // of every chunk
};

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
  // How samples' bytes come into the file from where they were found; its
  // block, where the file system shares blocks, places them, 0 packs them.
  CopyRoad road;
  // Closed, as it is unless openSoundTrack is called: the movie is then
  // the one of video alone, byte for byte.
  SoundTrackOutput sound;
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

// Where a sample's bytes come from: bytes in memory; else the file they
// were found in, at offset, copied inside the kernel where it can, else read
// whole into buffer first.
struct SampleSource {
  const uint8_t* bytes = nullptr;
  File* file = nullptr;
  uint64_t offset = 0;
  CopyBuffer buffer;
};
inline SampleSource sampleInMemory(const uint8_t* bytes) {
  SampleSource from;
  from.bytes = bytes;
  return from;
}
inline SampleSource sampleInFile(File& file, uint64_t offset, CopyBuffer buffer) {
  SampleSource from;
  from.file = &file;
  from.offset = offset;
  from.buffer = buffer;
  return from;
}
// How adding a sample ended. Copied: inside the kernel, the buffer
// untouched; Written: through memory (the buffer holds the sample). Both
// leave every byte in the file and the sample indexed. Unreadable and
// SourceEnded: its source could not be read whole (an error; the file
// ended first). Refused: the movie could not take it (a write failed, or it
// takes no samples); a sample from a file is still read whole first, so
// that a source that fails too is told as such.
enum class SampleAdd { Copied, Written, Unreadable, SourceEnded, Refused };
inline bool isAdded(SampleAdd added) {
  return added == SampleAdd::Copied || added == SampleAdd::Written;
}
// One sync sample of size bytes. One from a file is placed to share blocks
// with it where the file system can; one from memory is packed after the
// last.
SampleAdd addSample(MovieOutput& movie, const SampleSource& from, uint32_t size);

// Whether the movie's samples are placed and copied to share blocks with
// their source.
bool sharesBlocks(const MovieOutput& movie);
// Adds the sample of size bytes at sourceOffset to run when it would lie in
// the movie as the run's others do, after the movie's data (see extendRun
// in placement.h); false leaves run unchanged, as does a movie without a file.
bool extendRun(const MovieOutput& movie, SampleRun& run, uint64_t sourceOffset, uint32_t size);
// A run of this movie, cut by the block it shares with its source, if any.
RunSplit runSplit(const MovieOutput& movie, const SampleRun& run);
// Writes run's partial blocks from head and tail (the source's bytes of the
// two ranges runSplit gives), has the kernel copy, or share, the rest, then
// indexes every sample of the run; or none. Where the system cannot copy
// between the files, the movie's road leaves the kernel for good.
bool addRun(MovieOutput& movie, File& source, const SampleRun& run, const uint8_t* head,
            const uint8_t* tail);

// Gives an open movie with its video media a second track, of sound in
// format; false, with nothing changed, when the movie has no media, already
// holds samples or a sound track, or the format is not one a movie holds
// (see isUsableSoundFormat).
bool openSoundTrack(MovieOutput& movie, const SoundFormat& format);
// Adds sampleFrames of sound as the sound track's next chunk, packed after
// the movie's data: from memory, or from the file where they lie (as
// addSample takes them, through from's buffer where the kernel cannot copy).
// Refused when the track is not open, edits are closed, the chunk is empty
// or past 4 GiB, or the track would pass 2^32 - 1 sample frames.
SampleAdd addSoundChunk(MovieOutput& movie, const SampleSource& from, uint32_t sampleFrames);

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
