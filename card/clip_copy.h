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
  NotAFile,       // a file to copy is not a plain file (a folder or device of that name)
  DiskFull,       // DEST ran out of room (or a file grew past the largest allowed)
  WriteFailed,    // another failure writing DEST
  Mismatch,       // a byte read back differs from the source
  Interrupted,
};

// Copies clip's "0.mt", movie and audio files into dest/<clip name>/,
// which is copy.path afterwards, and verifies them; dest itself is made
// when missing (its parent must exist), so a run that copies nothing makes
// nothing. A folder made by an earlier copy of the same clip is taken
// again: copies that still match are kept, others made again. The card is
// only ever read.
CopyResult copyClip(const ClipFolder& clip, const std::string& dest, ClipFolder& copy);
