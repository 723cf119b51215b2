// The rescued picture and its sound in one movie of two tracks, written by
// the tool's own movie writer: the picture's frames copied from the broken
// movie as the tool's movie takes them, each frame's time of sound after
// it, so that a player reads both in step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/sound_finder.h"
#include "meta/meta.h"
#include "movie/movie_writer.h"
#include "movie/sound_format.h"
#include "platform/file.h"

// The picture's time base, track size and codec as the tool's movie takes
// them from the shot, so that the video track is the one of the tool's
// movie.
MovieSetup movieSetupFor(const ShotInfo& shot);

enum class SoundMovieOutcome {
  Published,
  NotFlushed,       // whole under its name, but its folder could not be flushed
  NoPicture,        // the shot gives no track, time base or codec the movie can hold
  NotBegun,         // nothing could be made beside the path (see beginOutput)
  FrameUnreadable,  // a frame of the picture could not be read again: not published
  WriteFailed,      // the movie could not be written whole: nothing is left
  Interrupted,      // the run was interrupted: nothing is left
};
struct SoundMovieCounts {
  uint64_t frames = 0;
  uint64_t sampleFrames = 0;
  uint64_t unreadableFrames = 0;  // sound that could not be read, written as silence
};
// Writes and publishes the movie at path: frames (as readToolFrames gives
// them) from source, and found's sound (of format) as its second track.
SoundMovieOutcome publishSoundMovie(const std::string& path, File& source, const MovieSetup& setup,
                                    const std::vector<PictureFrame>& frames,
                                    const SoundFormat& format, const FoundSound& found,
                                    SoundMovieCounts& counts);

// How many sample frames at rate the first frames frames of the time base
// last, to the nearest: where each frame's sound ends.
uint64_t soundFramesThrough(const TimeBase& timeBase, uint32_t rate, uint64_t frames);
