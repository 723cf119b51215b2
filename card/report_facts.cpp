// The report's record filled from the summary's rows: the words and the
// attention lines are the summary's own, so that the page and the table
// never disagree; the movie's codec, size and rate are read from its index.
#include "card/report_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "card/offload_summary.h"
#include "card/paths.h"
#include "card/text.h"
#include "platform/file.h"
#include "platform/process.h"

#ifndef PRORESCUE_VERSION
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

// "2024-05-01 18:42:07 +02:00": the local time a person reads, with its
// offset from UTC so that it names one moment.
std::string localTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  std::tm utc = {};
  const std::tm* got = std::localtime(&now);
  if (got == nullptr) return "";
  local = *got;
  got = std::gmtime(&now);
  if (got == nullptr) return "";
  utc = *got;
  utc.tm_isdst = local.tm_isdst;
  const long offset = static_cast<long>(std::difftime(now, std::mktime(&utc)));
  char stamp[64];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) return "";
  // Offsets lie within a day: the hours take two digits.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(stamp) + zone;
}

// The movie whose figures and pictures the report shows: an intact clip's
// own, or the one this run published.
std::string shownMovie(const ClipReport& report) {
  if (report.movieName.empty()) return "";
  if (report.state == ClipState::Intact) return joinPath(report.ranIn, report.movieName);
  if (report.state == ClipState::Ran && publishesMovie(report.exitCode)) {
    return joinPath(report.ranIn, "r_" + report.movieName);
  }
  return "";
}

// Where the summary shows audio as repaired of present, the page does too.
bool audioCounted(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Ran:
      return true;
    case ClipState::Intact:
    case ClipState::NotListed:
    case ClipState::NotLookedAt:
      return false;
    case ClipState::NotWritable:
    case ClipState::CopyFailed:
    case ClipState::RescuedOnCard:
    case ClipState::LogFailed:
    case ClipState::ToolMissing:
    case ClipState::StartFailed:
    case ClipState::NotStarted:
    case ClipState::MovieMissing:
    case ClipState::NoMeta:
      return !report.wavNames.empty();
  }
  return false;
}

ClipFacts clipFacts(const ClipReport& report) {
  ClipFacts clip;
  clip.folder = report.folder;
  clip.result = resultWords(report);
  clip.complete = isComplete(report);
  clip.moviePath = shownMovie(report);
  if (!clip.moviePath.empty()) {
    clip.movieName = splitPath(clip.moviePath).name;
    clip.movie = describeMovie(clip.moviePath);
  }
  clip.framesKnown = report.framesKnown;
  clip.frames = report.frames;
  clip.cameraFrames = report.lines.cameraFrames;
  clip.audioShown = audioCounted(report);
  clip.wavsRepaired = audioRepaired(report);
  for (size_t i = 0; i < report.wavNames.size(); ++i) {
    WavFacts wav;
    wav.name = report.wavNames[i];
    wav.repaired = i < report.wavRepaired.size() && report.wavRepaired[i];
    // Under --to the copy's, so that the card is read once.
    wav.path = joinPath(report.ranIn, (wav.repaired ? "r_" : "") + wav.name);
    clip.wavs.push_back(wav);
  }
  clip.log = report.logPath;
  const Attention attention = attentionOf(report);
  clip.notes = attention.notes;
  for (const Advice advice : attention.advice) clip.advice.push_back(adviceText(advice));
  return clip;
}

std::string verdictOf(const std::vector<ClipReport>& reports, bool allComplete, int exitCode) {
  if (reports.empty()) return "No camera file (a 0.mt, a .mov or a .wav) was found.";
  size_t intact = 0;
  size_t recovered = 0;
  size_t open = 0;
  for (const ClipReport& report : reports) {
    if (!isComplete(report)) {
      ++open;
    } else if (report.state == ClipState::Intact) {
      ++intact;
    } else if (report.state == ClipState::Ran) {
      ++recovered;
    }
  }
  const auto count = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (exitCode > 128) {
    return "Interrupted: the card was not finished (" + count(open, "folder", "folders") +
           " not done). Run prorescue-card again.";
  }
  if (allComplete) {
    return "Complete: every clip is whole (" + count(intact, "intact", "intact") + ", " +
           count(recovered, "recovered", "recovered") + ").";
  }
  return "Not complete: " + count(open, "folder needs", "folders need") + " attention (of " +
         std::to_string(reports.size()) + "); see below.";
}

// What a file's state in a destination says of its bytes there.
Verification fileVerification(FileCopyState state) {
  switch (state) {
    case FileCopyState::Verified:
    case FileCopyState::Skipped:
    case FileCopyState::NotRecordable:
      return Verification::Matches;
    case FileCopyState::Mismatch:
      return Verification::Differs;
    case FileCopyState::ReadBackFailed:
    case FileCopyState::Interrupted:
      return Verification::NotReadBack;
    case FileCopyState::Pending:
    case FileCopyState::NotCopied:
    case FileCopyState::ReadFailed:
    case FileCopyState::ChangedOnCard:
    case FileCopyState::DiskFull:
    case FileCopyState::FileTooLarge:
    case FileCopyState::NameRefused:
    case FileCopyState::WriteFailed:
    case FileCopyState::NoFolder:
      return Verification::NotGiven;
  }
  return Verification::NotGiven;
}

// Many files as one: Matches only when every one was read back equal; a
// copy that differs outweighs one not read back. Files never copied
// (a full disk, an unreadable card) leave it NotGiven: the words say why.
Verification together(const std::vector<Verification>& each) {
  if (each.empty()) return Verification::NotGiven;
  bool allMatch = true;
  bool notReadBack = false;
  for (const Verification verification : each) {
    if (verification == Verification::Differs) return Verification::Differs;
    notReadBack = notReadBack || verification == Verification::NotReadBack;
    allMatch = allMatch && verification == Verification::Matches;
  }
  if (notReadBack) return Verification::NotReadBack;
  return allMatch ? Verification::Matches : Verification::NotGiven;
}

// Each card file's hash as one destination holds it: this run's records,
// and what an earlier run verified for a file it skipped.
struct KnownHash {
  std::string kind;
  std::string hash;
};
std::map<std::string, KnownHash> knownHashes(const DestinationCopy& copy) {
  std::map<std::string, KnownHash> known;
  for (const auto& earlier : copy.earlier) {
    known[earlier.first] = KnownHash{earlier.second.format, earlier.second.hash};
  }
  for (const MhlFile& record : copy.records) {
    if (!record.hashes.empty()) {
      known[record.path] = KnownHash{record.hashes[0].format, record.hashes[0].value};
    }
  }
  return known;
}

// A clip folder's copy in one destination: its own files, each with its
// hash and read-back.
CopyCheck offloadCopyCheck(const CardOffload& card, size_t destination, const std::string& entry,
                           const std::map<std::string, KnownHash>& known) {
  const DestinationCopy& copy = card.destinations[destination];
  CopyCheck check;
  check.where = copy.folder.empty() ? copy.to : copyPathOf(card, destination, entry);
  std::vector<Verification> each;
  FileCopyState firstUnsafe = FileCopyState::Verified;
  size_t skipped = 0;
  for (size_t i = 0; i < card.entries.size(); ++i) {
    const CardEntry& file = card.entries[i];
    if (file.kind != CardEntryKind::File || entryFolder(file.path) != entry) continue;
    const FileCopyState state = copy.states[i];
    FileHash hash;
    hash.name = entry.empty() ? file.path : file.path.substr(entry.size() + 1);
    hash.size = card.sizes[i];
    hash.verification = fileVerification(state);
    const auto found = known.find(file.path);
    if (hash.verification == Verification::Matches && found != known.end()) {
      hash.kind = found->second.kind;
      hash.hash = found->second.hash;
    }
    check.files.push_back(hash);
    each.push_back(hash.verification);
    skipped += state == FileCopyState::Skipped;
    if (!isSafe(state) && isSafe(firstUnsafe)) firstUnsafe = state;
  }
  check.verification = together(each);
  if (check.files.empty()) {
    check.words = "no file of it was copied";
  } else if (check.verification == Verification::Matches) {
    check.words = "copied; every byte read back from the disk and compared with the card";
    if (skipped > 0) check.words += " (" + std::to_string(skipped) + " by an earlier run)";
  } else {
    check.words = copyStateWords(firstUnsafe);
  }
  return check;
}

}  // namespace

ReportFacts reportFacts(const std::vector<ClipReport>& reports,
                        const std::vector<std::string>& paths, bool allComplete, int exitCode) {
  ReportFacts facts;
  facts.version = PRORESCUE_VERSION;
  facts.made = localTimeNow();
  facts.host = hostName();
  for (const std::string& path : paths) facts.paths.push_back(absolutePath(path));
  std::vector<std::pair<std::string, std::vector<std::string>>> advice;
  for (const ClipReport& report : reports) {
    facts.clips.push_back(clipFacts(report));
    const ClipFacts& clip = facts.clips.back();
    const std::string folder = visibleText(report.folder);
    for (const std::string& note : clip.notes) facts.attention.push_back(folder + ": " + note);
    for (const std::string& text : clip.advice) {
      auto known = std::find_if(advice.begin(), advice.end(),
                                [&text](const auto& entry) { return entry.first == text; });
      if (known == advice.end()) known = advice.insert(advice.end(), {text, {}});
      known->second.push_back(folder);
    }
  }
  // Each piece of advice once, with the folders it concerns, as the table says it.
  for (const auto& entry : advice) {
    const size_t count = entry.second.size();
    facts.advice.push_back((count == 1 ? entry.second[0] : std::to_string(count) + " folders") +
                           ": " + entry.first);
  }
  facts.verdict = verdictOf(reports, allComplete, exitCode);
  facts.allComplete = allComplete;
  facts.exitCode = exitCode;
  return facts;
}

void addOffloadFacts(ReportFacts& facts, const std::vector<ClipReport>& reports,
                     const std::vector<CardOffload>& cards, const std::vector<size_t>& cardOf,
                     const std::string& verdict) {
  std::vector<std::vector<std::map<std::string, KnownHash>>> known(cards.size());
  for (size_t c = 0; c < cards.size(); ++c) {
    const CardOffload& card = cards[c];
    for (const DestinationCopy& copy : card.destinations) {
      known[c].push_back(knownHashes(copy));
      DestinationFacts destination;
      destination.path = absolutePath(copy.folder.empty() ? copy.to : copy.folder);
      destination.words = destinationWords(card, copy);
      if (copy.problem == DestinationProblem::None) {
        std::vector<Verification> each;
        for (size_t i = 0; i < card.entries.size(); ++i) {
          if (card.entries[i].kind == CardEntryKind::File) {
            each.push_back(fileVerification(copy.states[i]));
          }
        }
        destination.verification = together(each);
        if (!copy.generation.empty() || !copy.history.chain.empty()) {
          destination.hashList = absolutePath(joinPath(copy.folder, kMhlFolder));
        }
      }
      facts.destinations.push_back(destination);
    }
  }
  for (size_t r = 0; r < reports.size() && r < facts.clips.size() && r < cardOf.size(); ++r) {
    const ClipReport& report = reports[r];
    const size_t c = cardOf[r];
    if (c >= cards.size()) continue;
    const CardOffload& card = cards[c];
    std::string entry;
    if (!card.walked || !entryOfFolder(card, report.folder, entry)) continue;
    // A row of a clip is about one destination; any other folder's row
    // about every one.
    for (size_t d = 0; d < card.destinations.size(); ++d) {
      if (!report.to.empty() && card.destinations[d].to != report.to) continue;
      CopyCheck check = offloadCopyCheck(card, d, entry, known[c][d]);
      if (check.files.empty()) continue;
      // A folder not rescued in a copy (a movie missing) has its waveforms
      // drawn from a verified copy too: the card is read once.
      for (WavFacts& wav : facts.clips[r].wavs) {
        if (wav.path != joinPath(report.folder, wav.name)) continue;
        for (const FileHash& file : check.files) {
          if (file.name == wav.name && file.verification == Verification::Matches) {
            wav.path = joinPath(check.where, wav.name);
          }
        }
      }
      facts.clips[r].copies.push_back(check);
      if (!report.to.empty()) break;
    }
  }
  if (!verdict.empty()) {
    // The offload's verdict says what is safe where, and which clips were
    // rescued: one line a card, as the summary ends.
    std::string line;
    size_t start = 0;
    while (start < verdict.size()) {
      size_t end = verdict.find('\n', start);
      if (end == std::string::npos) end = verdict.size();
      std::string part = verdict.substr(start, end - start);
      const std::string said = "verdict: ";
      if (part.compare(0, said.size(), said) == 0) part = part.substr(said.size());
      if (!part.empty()) {
        part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
        line += (line.empty() ? "" : " ") + part;
      }
      start = end + 1;
    }
    facts.verdict = line;
  }
}
