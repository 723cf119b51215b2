// Where an offload may go, and which folder there is this card's: never
// the card itself (a DEST that is a card path, lies inside one or holds
// one, by real path and by device and inode), and never another card's
// copy (a folder of the card's name is taken up only when its history says
// it came from this card, with every file it recorded unchanged on it).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "card/offload.h"
#include "card/paths.h"

// "" when every DEST may take the cards of paths and json (a --json file,
// or "" or "-") lies on none of them; else what is wrong, for a usage
// error before anything is written.
std::string offloadPlaceProblem(const std::vector<std::string>& paths,
                                const std::vector<std::string>& dests, const std::string& json);

// The name a card's copy takes, from the card's real path (paths.h's
// realFolder): the real folder's own name ("." and ".." named for what
// they are), else the volume's label, else "card".
std::string cardFolderName(const std::string& realPath, const std::string& volumeLabel);

// What a folder of the card's name in a destination holds.
enum class EarlierOffload {
  ThisCard,   // an offload of this card: its history and journals read into copy
  Nothing,    // an empty folder: nothing in it can be lost
  OtherCard,  // another card's offload, or this card changed since
  NotOurs,    // no history of ours, or one that cannot be trusted
};
EarlierOffload judgeFolder(const CardOffload& card, const std::string& folder,
                           DestinationCopy& copy);

// Chooses destination's folder for card: DEST/<name>, else <name>-2, -3,
// ... (a folder claimed by this run for another card is passed over, and
// added to claimed once chosen), locks it and begins its journal.
void chooseCopyFolder(CardOffload& card, DestinationCopy& copy, std::set<std::string>& claimed);
