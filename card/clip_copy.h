// --to: a clip's inputs copied into a folder of their own on another disk,
// every byte read back and compared with the source before the tool runs
// there, so that a write-protected or full card is never written.
#pragma once

#include <string>

#include "card/clip_finder.h"

enum class CopyResult {
  Copied,
  FolderTaken,    // DEST/<name> exists and is not a copy of this clip made by us
  FolderRefused,  // DEST/<name> could not be made
  ReadFailed,     // the card could not be read
  DiskFull,       // DEST ran out of room (or a file grew past the largest allowed)
  WriteFailed,    // another failure writing DEST
  Mismatch,       // a byte read back differs from the source
  Interrupted,
};

// Copies clip's "0.mt", movie and audio files into dest/<clip name>/,
// which is copy.path afterwards, and verifies them. A folder made by an
// earlier copy of the same clip is taken again: copies that still match are
// kept, others made again.
CopyResult copyClip(const ClipFolder& clip, const std::string& dest, ClipFolder& copy);
