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
  // Appends size bytes as the next sample; prints one message and returns false on failure.
  bool appendFrame(const uint8_t* data, int32_t size);
  // The same for a frame found at origin in the source, which is placed in
  // the movie to share blocks with it where the file system can. Its bytes
  // come from data when given, and a refusal is told as above; without data
  // they are copied inside the kernel, and nothing is printed: a frame whose
  // copy failed can still be taken through memory.
  AddOutcome appendFrame(const SampleOrigin& origin, int32_t size, const uint8_t* data);
  // Appends every frame of run, or none: the source's bytes of the movie's
  // ranges [movieStart, sharedFrom) and [sharedTo, end) of runSplit come from
  // head and tail, the rest is copied inside the kernel, or shared. Prints
  // nothing.
  AddOutcome appendRun(File& source, const SampleRun& run, const uint8_t* head,
                       const uint8_t* tail);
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
