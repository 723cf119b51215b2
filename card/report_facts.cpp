// The report's record filled from the summary's rows: the words and the
// attention lines are the summary's own, so that the page and the table
// never disagree; the movie's codec, size and rate are read from its index.
#include "card/report_facts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "card/text.h"
#include "platform/file.h"
#include "platform/process.h"

#ifndef PRORESCUE_VERSION
#define PRORESCUE_VERSION "unknown"
#endif

namespace {

std::string inside(const std::string& folder, const std::string& name) {
  if (!folder.empty() && std::strchr(kFolderSeparators, folder.back()) != nullptr) {
    return folder + name;
  }
  return folder + kPathSeparator + name;
}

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
  if (report.state == ClipState::Intact) return inside(report.folder, report.movieName);
  if (report.state == ClipState::Ran && publishesMovie(report.exitCode)) {
    return inside(report.ranIn, "r_" + report.movieName);
  }
  return "";
}

// Whether the clip went to --to: its copy was made (or tried) before the run.
bool wentToDest(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Ran:
    case ClipState::CopyFailed:
    case ClipState::LogFailed:
    case ClipState::ToolMissing:
    case ClipState::StartFailed:
      return true;
    case ClipState::Intact:
    case ClipState::NotWritable:
    case ClipState::NotStarted:
    case ClipState::MovieMissing:
    case ClipState::NoMeta:
    case ClipState::NotListed:
    case ClipState::NotLookedAt:
    case ClipState::ToCopy:
      return false;
  }
  return false;
}

// Where the summary shows audio as repaired of present, the page does too.
bool audioCounted(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Ran:
      return true;
    case ClipState::Intact:
    case ClipState::ToCopy:
    case ClipState::NotListed:
    case ClipState::NotLookedAt:
      return false;
    case ClipState::NotWritable:
    case ClipState::CopyFailed:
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

// What the copy's own read-back said; a copy that failed before it was
// compared says nothing of the bytes.
Verification copyVerification(const ClipReport& report) {
  if (report.state == ClipState::CopyFailed) {
    return report.copy == CopyResult::Mismatch ? Verification::Differs : Verification::NotGiven;
  }
  switch (report.copy) {
    case CopyResult::Copied:
      return Verification::Matches;
    case CopyResult::Mismatch:
      return Verification::Differs;
    case CopyResult::Interrupted:
      return Verification::NotReadBack;
    case CopyResult::FolderTaken:
    case CopyResult::FolderRefused:
    case CopyResult::ReadFailed:
    case CopyResult::NotAFile:
    case CopyResult::DiskFull:
    case CopyResult::WriteFailed:
      return Verification::NotGiven;
  }
  return Verification::NotGiven;
}

CopyCheck copyCheck(const ClipReport& report) {
  CopyCheck check;
  check.where = report.ranIn;
  check.verification = copyVerification(report);
  check.words = check.verification == Verification::Matches
                    ? "copied; every byte read back and compared with the card"
                    : resultWords(report);
  return check;
}

ClipFacts clipFacts(const ClipReport& report, bool toDest) {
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
    wav.path =
        wav.repaired ? inside(report.ranIn, "r_" + wav.name) : inside(report.folder, wav.name);
    clip.wavs.push_back(wav);
  }
  if (toDest && wentToDest(report)) clip.copies.push_back(copyCheck(report));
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

std::string destinationWords(const std::vector<ClipReport>& reports) {
  size_t copied = 0;
  size_t failed = 0;
  for (const ClipReport& report : reports) {
    if (!wentToDest(report)) continue;
    ++(copyVerification(report) == Verification::Matches ? copied : failed);
  }
  std::string words = std::to_string(copied) + (copied == 1 ? " clip" : " clips") +
                      " copied and read back before the rescue";
  if (failed > 0) words += "; " + std::to_string(failed) + " not copied";
  return words + ".";
}

}  // namespace

ReportFacts reportFacts(const std::vector<ClipReport>& reports,
                        const std::vector<std::string>& paths, const std::string& dest,
                        bool allComplete, int exitCode) {
  ReportFacts facts;
  facts.version = PRORESCUE_VERSION;
  facts.made = localTimeNow();
  facts.host = hostName();
  for (const std::string& path : paths) facts.paths.push_back(absolutePath(path));
  if (!dest.empty()) {
    DestinationFacts destination;
    destination.path = absolutePath(dest);
    destination.words = destinationWords(reports);
    facts.destinations.push_back(destination);
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> advice;
  for (const ClipReport& report : reports) {
    facts.clips.push_back(clipFacts(report, !dest.empty()));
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
