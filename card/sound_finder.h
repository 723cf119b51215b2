// Finding a recording's sound in its broken movie: the stretches between
// the frames that prorescue found are laid as the camera lays them (see
// sound_shape.h), so those that fit the learned shape are its sound. What
// does not fit is said, and kept as silence of the length it should have,
// so that the sound stays in step with the rescued picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card/sound_shape.h"
#include "movie/movie_format.h"
#include "platform/file.h"

// A frame of the rescued picture, where it lies in the broken movie.
struct PictureFrame {
  uint64_t offset = 0;
  uint32_t size = 0;
};

struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// From prorescue's lines: the frames its movie holds ("SIZE @ OFFSET",
// less those it then could not read or could not write, and one that runs
// past the source's end), and the parts it could not read ("unable to read
// ... at X, N bytes skipped"). False when the lines hold no frame.
bool readToolFrames(const std::string& toolOutput, uint64_t sourceSize,
                    std::vector<PictureFrame>& frames, std::vector<ByteRange>& unreadable);

// How the search reads the broken movie: count bytes at offset into into,
// true when every one came. The search asks only for bytes between frames.
struct GapReader {
  bool (*read)(void* context, uint64_t offset, uint8_t* into, size_t count) = nullptr;
  void* context = nullptr;
};
// Reads through the file layer.
GapReader gapReaderOf(File& source);

// A stretch of the sound, in time order: sample frames taken from the
// movie where they lie, or silence standing for sound that is not there.
enum class PieceKind { Taken, Silence };
struct SoundPiece {
  PieceKind kind = PieceKind::Silence;
  uint64_t sourceOffset = 0;  // of a taken piece
  uint64_t sampleFrames = 0;
  bool doubtful = false;  // taken, but only one end of its stretch could be checked
};

// What the search says about a stretch.
enum class NoteKind {
  Missing,     // the stretch does not fit the shape: silence in its place
  Unreadable,  // the sound lies where the source could not be read: silence
  CutShort,    // the movie ends before the sound of its last frames: silence
  Doubtful,    // taken, but only one end of its stretch could be checked
};
struct SoundNote {
  NoteKind kind = NoteKind::Missing;
  // The picture's frame the stretch follows (from 0); kBeforeFirstFrame
  // for the one before the first frame.
  uint64_t afterFrame = 0;
  uint64_t offset = 0;  // the stretch, in the broken movie
  uint64_t bytes = 0;
  uint64_t sampleFrames = 0;  // missing, or doubtful
};
constexpr uint64_t kBeforeFirstFrame = UINT64_MAX;

enum class SoundSearch {
  Found,        // pieces hold the picture's length of sound
  NoFrames,     // no frame: no picture to be in step with
  NothingFits,  // not one stretch that should hold sound fits: not this shape's sound
};

struct FoundSound {
  SoundSearch outcome = SoundSearch::NoFrames;
  std::vector<SoundPiece> pieces;
  std::vector<SoundNote> notes;  // in file order
  uint64_t sampleFrames = 0;     // in all: the picture's length
  uint64_t takenFrames = 0;      // doubtful ones included
  uint64_t doubtfulFrames = 0;
  uint64_t missingFrames = 0;    // silence, whatever the reason
  uint64_t stretchesFitted = 0;  // stretches that should hold sound and fit
  uint64_t stretchesUnfit = 0;
  uint64_t bytesRead = 0;  // by the search itself: a few headers, never the sound
};

// Finds the sound of the picture frames (in the order of the movie, each
// within sourceSize) in the broken movie of sourceSize bytes, whose parts
// in unreadable could not be read. The sound lasts as long as the picture,
// to the nearest sample frame at the reference's frame rate.
SoundSearch findSound(const SoundShape& shape, const std::vector<PictureFrame>& frames,
                      uint64_t sourceSize, const std::vector<ByteRange>& unreadable,
                      const GapReader& reader, FoundSound& found);

// The picture's length in sample frames: frames of the reference's
// duration, at the sound's rate, to the nearest.
uint64_t pictureSampleFrames(const SoundShape& shape, uint64_t frames);

// Whether the reference's frames last as long as the rescued picture's
// (the tool's time base for the clip's shot): a reference of another rate
// can have stretches of the same lengths by chance, holding sound of
// another format.
bool sameFrameRate(const SoundShape& shape, const TimeBase& picture);
