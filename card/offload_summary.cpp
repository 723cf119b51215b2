// Counts come from the per-file states the copy left; words for a file's
// state are the summary's own (copyStateWords).
#include "card/offload_summary.h"

#include <algorithm>
#include <set>

#include "card/paths.h"
#include "card/progress.h"
#include "card/text.h"

namespace {

// Attention lines about files of one destination beyond this many are
// counted, not listed.
constexpr size_t kMostNotesPerDestination = 20;

// Tallies for one destination of one card, taken in one pass over the card's entries by countOf.
struct Counts {
  size_t files = 0;  // plain files on the card
  size_t safe = 0;
  size_t skipped = 0;  // of safe: verified by an earlier run
  // Sum of card.sizes over the plain files; safeBytes sums only the safe ones.
  uint64_t bytes = 0;
  uint64_t safeBytes = 0;
  size_t notSafe = 0;  // entries of every kind that are neither safe nor left out
};

// copy.states and card.sizes are indexed like card.entries, so each must hold at least as many
// items. A safe file is counted and skipped at once. Any other entry (an unsafe file included)
// counts in notSafe unless it is a Verified folder or isLeftOutOnPurpose accepts its kind.
// Example: files of 10, 20 and 30 bytes, where isSafe accepts only the first two, give files 3,
// bytes 60, safe 2 and safeBytes 30.
Counts countOf(const CardOffload& card, const DestinationCopy& copy) {
  Counts counts;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    const CardEntryKind kind = card.entries[i].kind;
    const FileCopyState state = copy.states[i];
    if (kind == CardEntryKind::File) {
      ++counts.files;
      counts.bytes += card.sizes[i];
      if (isSafe(state)) {
        ++counts.safe;
        counts.safeBytes += card.sizes[i];
        // Adds 1 when the state is Skipped and 0 otherwise, so skipped counts files verified by an
        // earlier run.
        counts.skipped += state == FileCopyState::Skipped;
        continue;
      }
    }
    if (kind == CardEntryKind::Folder && state == FileCopyState::Verified) continue;
    if (isLeftOutOnPurpose(kind)) continue;
    ++counts.notSafe;
  }
  return counts;
}

// Short, fixed keys for the JSON "state" field; the wording a person reads comes from
// copyStateWords instead. A value outside the switch gives "".
const char* stateKey(FileCopyState state) {
  switch (state) {
    case FileCopyState::Pending:
      return "pending";
    case FileCopyState::Verified:
      return "verified";
    case FileCopyState::Skipped:
      return "verified-earlier";
    case FileCopyState::NotCopied:
      return "not-a-file";
    case FileCopyState::ReadFailed:
      return "card-unreadable";
    case FileCopyState::ChangedOnCard:
      return "changed-on-card";
    case FileCopyState::DiskFull:
      return "disk-full";
    case FileCopyState::FileTooLarge:
      return "file-too-large";
    case FileCopyState::NameRefused:
      return "name-refused";
    case FileCopyState::WriteFailed:
      return "write-failed";
    case FileCopyState::Mismatch:
      return "read-back-differs";
    case FileCopyState::ReadBackFailed:
      return "read-back-failed";
    case FileCopyState::NoFolder:
      return "no-folder";
    case FileCopyState::NotRecordable:
      return "not-recordable";
    case FileCopyState::Interrupted:
      return "interrupted";
  }
  return "";
}

// Why an entry that is not a plain file or folder is not copied.
const char* entryWords(CardEntryKind kind) {
  // File and Folder give "", because they are copied. offloadNotes and offloadsJson ask only about
  // entries that isCopied refuses.
  switch (kind) {
    case CardEntryKind::File:
    case CardEntryKind::Folder:
      return "";
    case CardEntryKind::NotAFile:
      return "not copied: a link, a device or a FIFO, not a plain file";
    case CardEntryKind::NotListed:
      return "not copied: a folder that could not be listed";
    case CardEntryKind::NotLookedAt:
      return "not copied: the system would not say what it is";
    case CardEntryKind::FolderAgain:
      return "not copied: a folder met again inside itself (a bind mount)";
    case CardEntryKind::History:
      return "not copied: an ASC MHL history of the card's own";
    case CardEntryKind::LeftOut:
      return "left out: the system's own bookkeeping";
  }
  return "";
}

// Only a card's own history and a non-file entry get advice of their own. Every other kind,
// including File and Folder if ever asked, gets CheckFolders.
Advice entryAdvice(CardEntryKind kind) {
  switch (kind) {
    case CardEntryKind::History:
      return Advice::CopyCardHistory;
    case CardEntryKind::NotAFile:
      return Advice::NotAFile;
    case CardEntryKind::File:
    case CardEntryKind::Folder:
    case CardEntryKind::NotListed:
    case CardEntryKind::NotLookedAt:
    case CardEntryKind::FolderAgain:
    case CardEntryKind::LeftOut:
      return Advice::CheckFolders;
  }
  return Advice::CheckFolders;
}

std::string cardLabel(const CardOffload& card, const std::string& entry) {
  return entryPath(card.path, entry);
}

std::string sizeText(uint64_t bytes) {
  return humanSize(static_cast<double>(bytes));
}

// Joins the count with the singular only for exactly one: plural(1, "file", "files") gives "1
// file", and plural(0, ...) gives "0 files".
std::string plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Shared wording for the single note that offloadNotes gives when the card was pulled out.
const char kCardWentAway[] = "the card went away while it was copied";

// The same words appear in the summary line, the attention note and the JSON "problem" field. None
// gives "", but callers ask only when there is a problem.
const char* problemWords(DestinationProblem problem) {
  switch (problem) {
    case DestinationProblem::None:
      return "";
    case DestinationProblem::NotMade:
      return "no folder could be made there";
    case DestinationProblem::AnotherRun:
      return "another prorescue-card run is copying this card there";
    case DestinationProblem::NoNameLeft:
      return "every folder of the card's name there holds another card's copy";
    case DestinationProblem::NotBegun:
      return "the copy's record could not be begun there (a full or read-only disk?)";
  }
  return "";
}

Advice problemAdvice(DestinationProblem problem) {
  switch (problem) {
    case DestinationProblem::AnotherRun:
      return Advice::WaitForOtherCardRun;
    case DestinationProblem::NoNameLeft:
      return Advice::ChooseAnotherTo;
    case DestinationProblem::None:
    case DestinationProblem::NotMade:
    case DestinationProblem::NotBegun:
      return Advice::CheckToDisk;
  }
  return Advice::CheckToDisk;
}

// The journal's path is added only when exactly one earlier journal was found. With none or
// several, it would not be clear which run holds the folder.
std::string problemSentence(const DestinationCopy& copy) {
  std::string words = problemWords(copy.problem);
  // The lock that keeps the other run alone says nothing of it; its
  // journal, when it is the only one there, is what can be named.
  if (copy.problem == DestinationProblem::AnotherRun && copy.earlierJournals.size() == 1) {
    words += " (its journal: " +
             visibleText(joinPath(joinPath(copy.folder, kMhlFolder), copy.earlierJournals[0])) +
             ")";
  }
  return words;
}

// A destination with a problem gets just its problem sentence and no counts. Otherwise a complete
// destination reads "all N files (size) copied, verified and recorded". A partial one reads, for
// example, "2 files of 5 (…) copied and verified", then any record failures and the count of
// entries not safe. The earlier-run and passed-over parts follow in both cases.
std::string destinationWords(const CardOffload& card, const DestinationCopy& copy) {
  if (copy.problem != DestinationProblem::None) {
    return problemSentence(copy) + ".";
  }
  std::string line;
  const Counts counts = countOf(card, copy);
  if (destinationComplete(card, copy)) {
    line += "all " + plural(counts.files, "file", "files") + " (" + sizeText(counts.bytes) +
            ") copied, verified and recorded";
  } else {
    line += plural(counts.safe, "file", "files") + " of " + std::to_string(counts.files) + " (" +
            sizeText(counts.safeBytes) + " of " + sizeText(counts.bytes) + ") copied and verified";
    if (copy.recordFailed) line += ", NOT recorded";
    if (copy.rescueRecordFailed) line += "; the rescues' outputs NOT recorded";
    if (counts.notSafe > 0) line += "; " + std::to_string(counts.notSafe) + " not (see below)";
  }
  if (counts.skipped > 0) line += "; " + std::to_string(counts.skipped) + " by an earlier run";
  if (!copy.passedOver.empty()) {
    line += "; " + visibleText(copy.passedOver) + " holds another card's copy and is left as it is";
  }
  return line + ".";
}

namespace {

// Names the destination by its card folder when one was set, else by the destination path given.
std::string destinationLine(const CardOffload& card, const DestinationCopy& copy) {
  return "copy in " + visibleText(copy.folder.empty() ? copy.to : copy.folder) + ": " +
         destinationWords(card, copy);
}

}  // namespace

// A destination is complete only if the card was listed, it has no problem, both records were
// written and countOf finds nothing unsafe.
bool destinationComplete(const CardOffload& card, const DestinationCopy& copy) {
  if (!card.walked || copy.problem != DestinationProblem::None || copy.recordFailed ||
      copy.rescueRecordFailed) {
    return false;
  }
  if (countOf(card, copy).notSafe > 0) return false;
  // What this run verified is in a sealed generation.
  return copy.records.empty() || !copy.generation.empty();
}

// The loop runs over no destinations when the card has none, so a listed card with no destinations
// counts as complete.
bool offloadComplete(const CardOffload& card) {
  if (!card.walked) return false;
  for (const DestinationCopy& copy : card.destinations) {
    if (!destinationComplete(card, copy)) return false;
  }
  return true;
}

// One line per destination of each listed card, then a single line naming every entry left out on
// purpose, joined with ", ". A card that could not be listed gets one line and nothing else.
std::string offloadLines(const std::vector<CardOffload>& cards) {
  std::string text;
  for (const CardOffload& card : cards) {
    if (!card.walked) {
      text += visibleText(card.path) + ": the card could not be listed: nothing was copied.\n";
      continue;
    }
    for (const DestinationCopy& copy : card.destinations)
      text += destinationLine(card, copy) + "\n";
    std::vector<std::string> leftOut;
    for (const CardEntry& entry : card.entries) {
      if (isLeftOutOnPurpose(entry.kind)) leftOut.push_back(visibleText(entry.path));
    }
    if (!leftOut.empty()) {
      std::string names;
      for (const std::string& name : leftOut) names += (names.empty() ? "" : ", ") + name;
      text += "left out, as the system's own: " + names + ".\n";
    }
  }
  return text;
}

// Notes come in this order for each card. First, entries no destination copies, once per card
// rather than per destination. Then one note if the card went away. Then, for each destination,
// either its problem alone or its failing entries, followed by notes on any record failures.
std::vector<Noted> offloadNotes(const std::vector<CardOffload>& cards) {
  std::vector<Noted> notes;
  for (const CardOffload& card : cards) {
    if (!card.walked) {
      Noted noted{card.path, {}};
      noted.attention.notes.push_back("the card could not be listed: nothing was copied.");
      noted.attention.advice.push_back(Advice::CheckFolders);
      notes.push_back(noted);
      continue;
    }
    // Entries no destination can take are said once.
    for (const CardEntry& entry : card.entries) {
      if (isCopied(entry.kind) || isLeftOutOnPurpose(entry.kind)) continue;
      Noted noted{cardLabel(card, entry.path), {}};
      noted.attention.notes.push_back(std::string(entryWords(entry.kind)) + ".");
      noted.attention.advice.push_back(entryAdvice(entry.kind));
      notes.push_back(noted);
    }
    // A card pulled out: said once, not as a failing read of each file.
    size_t lost = 0;
    // The loop condition stops at once when the card did not go away. Each entry counts once, at
    // the first destination where lostWithCard holds for its state (the break), even if it was
    // lost in several.
    for (size_t i = 0; card.wentAway && i < card.entries.size(); ++i) {
      for (const DestinationCopy& copy : card.destinations) {
        if (lostWithCard(card, copy.states[i])) {
          ++lost;
          break;
        }
      }
    }
    if (lost > 0) {
      Noted noted{card.path, {}};
      noted.attention.notes.push_back(std::string(kCardWentAway) + ": " +
                                      plural(lost, "file was", "files were") + " not copied.");
      noted.attention.advice.push_back(Advice::PutCardBack);
      notes.push_back(noted);
    }
    for (const DestinationCopy& copy : card.destinations) {
      const std::string where = visibleText(copy.folder.empty() ? copy.to : copy.folder);
      if (copy.problem != DestinationProblem::None) {
        Noted noted{copy.to, {}};
        noted.attention.notes.push_back(problemSentence(copy) + ".");
        noted.attention.advice.push_back(problemAdvice(copy.problem));
        notes.push_back(noted);
        continue;
      }
      size_t listed = 0;
      size_t more = 0;
      for (size_t i = 0; i < card.entries.size(); ++i) {
        const FileCopyState state = copy.states[i];
        // Entries that isCopied refuses were already noted once above, so here only copied kinds
        // that are not safe remain.
        if (!isCopied(card.entries[i].kind) || isSafe(state)) continue;
        if (card.entries[i].kind == CardEntryKind::Folder && state == FileCopyState::Verified) {
          continue;
        }
        // Files lost with the card are left to the single went-away note above.
        if (lostWithCard(card, state)) continue;
        // After 20 notes for one destination, the rest are only counted. With 25 failing entries,
        // 20 are listed and one more note says "and 5 entries more". The JSON lists them all.
        if (listed == kMostNotesPerDestination) {
          ++more;
          continue;
        }
        ++listed;
        Noted noted{cardLabel(card, card.entries[i].path), {}};
        noted.attention.notes.push_back(copyStateWords(state) + " in " + where + ".");
        Advice advice;
        if (copyAdvice(state, advice)) noted.attention.advice.push_back(advice);
        notes.push_back(noted);
      }
      if (more > 0) {
        Noted noted{copy.folder, {}};
        noted.attention.notes.push_back("and " + plural(more, "entry", "entries") +
                                        " more not copied there (see the JSON summary).");
        notes.push_back(noted);
      }
      if (copy.recordFailed || copy.rescueRecordFailed) {
        Noted noted{copy.folder, {}};
        // When both records failed, only the copies' record is named; the advice is the same
        // either way.
        noted.attention.notes.push_back(
            copy.recordFailed ? "the ASC MHL record of the copies could not be written."
                              : "the ASC MHL record of the rescues' outputs could not be written.");
        noted.attention.advice.push_back(Advice::CheckToDisk);
        notes.push_back(noted);
      }
    }
  }
  return notes;
}

// cardOf[i] gives the index of the card that report i belongs to, so it must hold at least as many
// items as reports. Each card's verdict counts clip folders and names the destinations that hold
// every file and those that do not.
std::string verdictLines(const std::vector<CardOffload>& cards,
                         const std::vector<ClipReport>& reports, const std::vector<size_t>& cardOf,
                         bool interrupted) {
  std::string text;
  for (size_t c = 0; c < cards.size(); ++c) {
    const CardOffload& card = cards[c];
    // Clips by folder: rescued when complete in every copy, intact, or not.
    std::vector<std::string> rescued;
    std::vector<std::string> intact;
    std::vector<std::string> notDone;
    for (size_t i = 0; i < reports.size(); ++i) {
      if (cardOf[i] != c) continue;
      const ClipReport& report = reports[i];
      const std::string& folder = report.folder;
      const auto has = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), folder) != list.end();
      };
      // Clips are grouped by folder, and each list holds a folder once. An incomplete clip puts
      // its folder in notDone whatever the folder's other clips are.
      if (!isComplete(report)) {
        if (!has(notDone)) notDone.push_back(folder);
      } else if (report.state == ClipState::Intact) {
        if (!has(intact)) intact.push_back(folder);
      } else if (!has(rescued)) {
        rescued.push_back(folder);
      }
    }
    const auto minus = [&](std::vector<std::string>& list) {
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const std::string& f) {
                                  return std::find(notDone.begin(), notDone.end(), f) !=
                                         notDone.end();
                                }),
                 list.end());
    };
    // A folder in notDone is taken out of the other two lists. So a folder with one intact clip
    // and one incomplete clip counts only as needing attention: "0 rescued, 0 intact, 1 need
    // attention".
    minus(rescued);
    minus(intact);
    std::string clips = "clips: " + std::to_string(rescued.size()) + " rescued, " +
                        std::to_string(intact.size()) + " intact";
    if (!notDone.empty()) clips += ", " + std::to_string(notDone.size()) + " need attention";
    size_t files = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < card.entries.size(); ++i) {
      if (card.entries[i].kind != CardEntryKind::File) continue;
      ++files;
      bytes += card.sizes[i];
    }
    std::string safeIn;
    std::string notIn;
    for (const DestinationCopy& copy : card.destinations) {
      // Each destination goes into exactly one list, safeIn when destinationComplete holds and
      // notIn otherwise.
      std::string& list = destinationComplete(card, copy) ? safeIn : notIn;
      list += (list.empty() ? "" : ", ") + visibleText(copy.folder.empty() ? copy.to : copy.folder);
    }
    text += "verdict: ";
    // An interrupted run always takes the NOT branch, even when every destination is complete.
    if (!interrupted && offloadComplete(card)) {
      text += "every file of " + visibleText(card.path) + " (" + plural(files, "file", "files") +
              ", " + sizeText(bytes) + ") is copied, verified and recorded in " + safeIn + "; " +
              clips + ".\n";
    } else {
      text += std::string("NOT every file of ") + visibleText(card.path) +
              " is copied, verified and recorded" + (interrupted ? " (interrupted)" : "") +
              ": see above for " + notIn;
      if (!safeIn.empty()) text += "; " + safeIn + " holds every file";
      text += "; " + clips + ".\n";
    }
  }
  return text;
}

// The JSON is built by hand. Each JsonObject's text is left open and closed here with "}", and
// each list starts as "[" so that a size of 1 marks its first item and no comma goes before it. No
// cards give "[]"; otherwise each card sits on its own indented line.
std::string offloadsJson(const std::vector<CardOffload>& cards) {
  std::string text = "[";
  for (size_t c = 0; c < cards.size(); ++c) {
    const CardOffload& card = cards[c];
    JsonObject object;
    addName(object, "card", card.path);
    addName(object, "realPath", card.real);
    addName(object, "name", card.name);
    addField(object, "volume", jsonString(card.volume.id));
    size_t files = 0;
    uint64_t bytes = 0;
    std::string notCopied = "[";
    std::string leftOut = "[";
    for (size_t i = 0; i < card.entries.size(); ++i) {
      const CardEntry& entry = card.entries[i];
      if (entry.kind == CardEntryKind::File) {
        ++files;
        bytes += card.sizes[i];
      }
      // Entries left out on purpose are listed by path alone. Other uncopied entries go into
      // notCopied with the reason from entryWords.
      if (isLeftOutOnPurpose(entry.kind)) {
        leftOut += (leftOut.size() == 1 ? "" : ", ") + jsonString(entry.path);
      } else if (!isCopied(entry.kind)) {
        JsonObject item;
        addName(item, "path", entry.path);
        addField(item, "why", jsonString(entryWords(entry.kind)));
        notCopied += (notCopied.size() == 1 ? "" : ", ") + item.text + "}";
      }
    }
    addField(object, "listed", card.walked ? "true" : "false");
    addField(object, "files", std::to_string(files));
    addField(object, "bytes", std::to_string(bytes));
    addField(object, "notCopied", notCopied + "]");
    addField(object, "leftOut", leftOut + "]");
    std::string destinations = "[";
    for (size_t d = 0; d < card.destinations.size(); ++d) {
      const DestinationCopy& copy = card.destinations[d];
      const Counts counts = countOf(card, copy);
      JsonObject dest;
      addName(dest, "to", copy.to);
      // A destination without a folder, without a problem, with nothing passed over or without a
      // generation writes JSON null rather than an empty string.
      if (copy.folder.empty()) {
        addField(dest, "folder", "null");
      } else {
        addName(dest, "folder", copy.folder);
      }
      addField(dest, "problem",
               copy.problem == DestinationProblem::None ? "null"
                                                        : jsonString(problemWords(copy.problem)));
      addField(dest, "resumed", copy.resumed ? "true" : "false");
      if (copy.passedOver.empty()) {
        addField(dest, "passedOver", "null");
      } else {
        addName(dest, "passedOver", copy.passedOver);
      }
      addField(dest, "verified", std::to_string(counts.safe));
      addField(dest, "verifiedEarlier", std::to_string(counts.skipped));
      addField(dest, "bytesVerified", std::to_string(counts.safeBytes));
      addField(dest, "generation", copy.generation.empty() ? "null" : jsonString(copy.generation));
      addField(dest, "rescueGeneration",
               copy.rescueGeneration.empty() ? "null" : jsonString(copy.rescueGeneration));
      std::string failed = "[";
      // Uses the same filter as offloadNotes but with no cap and no lostWithCard exclusion, so
      // files lost with the card are listed here one by one.
      for (size_t i = 0; i < card.entries.size(); ++i) {
        const FileCopyState state = copy.states[i];
        if (!isCopied(card.entries[i].kind) || isSafe(state)) continue;
        if (card.entries[i].kind == CardEntryKind::Folder && state == FileCopyState::Verified) {
          continue;
        }
        JsonObject item;
        addName(item, "path", card.entries[i].path);
        addField(item, "state", jsonString(stateKey(state)));
        addField(item, "why", jsonString(copyStateWords(state)));
        failed += (failed.size() == 1 ? "" : ", ") + item.text + "}";
      }
      addField(dest, "notSafe", failed + "]");
      addField(dest, "complete", destinationComplete(card, copy) ? "true" : "false");
      destinations += (d == 0 ? "" : ", ") + dest.text + "}";
    }
    addField(object, "destinations", destinations + "]");
    addField(object, "complete", offloadComplete(card) ? "true" : "false");
    text += (c == 0 ? "\n    " : ",\n    ") + object.text + "}";
  }
  return text + (cards.empty() ? "]" : "\n  ]");
}
