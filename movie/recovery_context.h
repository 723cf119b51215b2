// The single object of a run: the recording's metadata and the output movie,
// which it holds from creation until its destructor finishes the file.
#pragma once

#include <cstdint>
#include <string>

#include "meta/meta.h"
#include "movie/movie_writer.h"
#include "platform/file.h"

class RecoveryContext {
 public:
  RecoveryContext();
  ~RecoveryContext();
  RecoveryContext(const RecoveryContext&) = delete;
  RecoveryContext& operator=(const RecoveryContext&) = delete;

  bool readRecordingMeta();
  // Creates the output movie at path; prints one message and returns false on failure.
  bool createMovie(const std::string& path);
  // Appends the frame of size bytes from `from` as the next sample (see
  // addSample): from memory; or from the source, copied inside the kernel,
  // or shared, where it can, else read whole into from's buffer and written.
  // Prints "Error write sample!" when the movie refuses it, and nothing else.
  SampleAdd appendFrame(const SampleSource& from, int32_t size);
  // Appends every frame of run, or none: the source's bytes of the movie's
  // ranges [movieStart, sharedFrom) and [sharedTo, end) of splitRun come
  // from head and tail, the rest is copied inside the kernel, or shared.
  // Prints nothing.
  bool appendRun(File& source, const SampleRun& run, const uint8_t* head, const uint8_t* tail);
  // What the scan must read of its source (see movie_writer.h); it changes
  // only when the kernel turns out unable to copy into the movie.
  SourceReads sourceReads() const;
  // Where the movie shares the source's blocks: where runs of frames go,
  // and how they are cut (see movie_writer.h).
  bool extendRun(SampleRun& run, uint64_t sourceOffset, uint32_t size) const;
  RunSplit splitRun(const SampleRun& run) const;
  // Writes the movie and publishes it. The destructor does this too; calling
  // it first lets the caller learn whether the movie reached the disk, hand
  // it over unpublished (written) for publishing with the run's other
  // outputs, and say whether it holds every frame (complete): one that
  // lacks frames never replaces a file already at its name. Prints nothing.
  // A second call does nothing.
  MovieFinish finishMovie(bool complete = true, PendingOutput* written = nullptr);
  // Drops the movie unpublished, its temporary file removed: whatever stands
  // at its name stays as it was. Finishing afterwards does nothing.
  void dropMovie();

  RecordingMeta meta;
  MovieOutput output;
};
