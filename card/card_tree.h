// What an offload takes from a card: every file and folder under the path
// given, as paths from it ('/' between names), each said for what it is,
// so that every entry of the card is either copied or named as not copied.
#pragma once

#include <string>
#include <vector>

enum class CardEntryKind {
  File,         // a plain file: copied
  Folder,       // made in each copy, and walked
  NotAFile,     // a link, a device, a FIFO or a socket: not copied
  NotListed,    // a folder that could not be listed: what it holds is unknown
  NotLookedAt,  // an entry the system would not say what it is
  FolderAgain,  // a folder that is one of its own ancestors (a bind mount)
  History,      // an ASC MHL history of the card's own: another record's
  LeftOut,      // the system's own bookkeeping (kLeftOutNames): not footage
};

struct CardEntry {
  std::string path;  // from the card's root; '/' between names
  CardEntryKind kind = CardEntryKind::File;
};

// Folders a system keeps on every disk it touches, for itself: an index, a
// trash, restore points. They are not copied; Windows lets no user list
// the last two, so copying them would fail every offload made there.
extern const char* const kLeftOutNames[];
extern const size_t kLeftOutCount;

// Whether an entry of that kind is copied (files and folders are).
bool isCopied(CardEntryKind kind);
// Whether a card that holds it is still copied whole without it.
bool isLeftOutOnPurpose(CardEntryKind kind);

// Every entry under root (root itself not included), in the order of their
// names at each level, a folder before what it holds. Links are not
// followed. False when root is not a folder that can be listed.
bool walkCard(const std::string& root, std::vector<CardEntry>& entries);

// The path on this system of an entry's path under root.
std::string entryPath(const std::string& root, const std::string& path);
// The folder part of an entry's path ("" at the root), and its name.
std::string entryFolder(const std::string& path);
