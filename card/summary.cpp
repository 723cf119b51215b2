// The summary's words follow the tool's exit codes (see prorescue(1)); the
// frame counts come from the movies themselves, the camera's from its line.
#include "card/summary.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string frameText(const ClipReport& report) {
  std::string text = report.framesKnown ? std::to_string(report.frames) : "-";
  if (report.lines.cameraFrames >= 0) text += "/" + std::to_string(report.lines.cameraFrames);
  return text;
}

std::string audioText(const ClipReport& report) {
  if (report.state != ClipState::Ran) return "-";
  return std::to_string(report.audioRepaired) + "/" + std::to_string(report.audioFiles);
}

const char* copyWords(CopyResult result) {
  switch (result) {
    case CopyResult::Copied:
      return "copied";
    case CopyResult::FolderTaken:
      return "not copied: the folder in --to is taken";
    case CopyResult::FolderRefused:
      return "not copied: no folder could be made in --to";
    case CopyResult::ReadFailed:
      return "not copied: the card could not be read";
    case CopyResult::DiskFull:
      return "not copied: the --to disk is full";
    case CopyResult::WriteFailed:
      return "not copied: writing to --to failed";
    case CopyResult::Mismatch:
      return "not copied: the copy differs from the card";
    case CopyResult::Interrupted:
      return "interrupted while copying";
  }
  return "not copied";
}

// Display width of UTF-8 text: one column per character.
size_t columns(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string padded(const std::string& text, size_t width) {
  const size_t used = columns(text);
  return used >= width ? text : text + std::string(width - used, ' ');
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonNumberOrNull(bool known, uint64_t value) {
  return known ? std::to_string(value) : "null";
}

const std::string kToAdvice = "run again with --to DEST on a writable disk";

}  // namespace

bool publishesMovie(int exitCode) {
  return exitCode == 0 || exitCode == 5 || exitCode == 7 || exitCode == 13 || exitCode == 15;
}

bool repairsAudio(int exitCode) {
  return exitCode == 0 || exitCode == 5 || exitCode == 6 || exitCode == 7 || exitCode == 8;
}

std::string resultWords(const ClipReport& report) {
  switch (report.state) {
    case ClipState::Intact:
      return "intact, not touched";
    case ClipState::NotWritable:
      return "not rescued: the folder cannot be written";
    case ClipState::CopyFailed:
      return copyWords(report.copy);
    case ClipState::LogFailed:
      return "not rescued: its log could not be made";
    case ClipState::ToolMissing:
      return "not rescued: prorescue not found";
    case ClipState::StartFailed:
      return "not rescued: prorescue could not be started";
    case ClipState::NotStarted:
      return "not started: interrupted";
    case ClipState::Ran:
      break;
  }
  switch (report.exitCode) {
    case 0:
      return "recovered";
    case 1:
      return "metadata unusable";
    case 2:
      return "folder could not be listed";
    case 3:
      return "no .mov";
    case 4:
      return "could not write (or another run is working there)";
    case 5:
      return "recovered with unreadable parts";
    case 6:
      return "no frame found";
    case 7:
      return "recovered, lines lost";
    case 8:
      return "source changed while read (still being copied?)";
    case 13:
    case 15:
      return "source seek failed";
    case 129:
    case 130:
    case 143:
      return "interrupted";
    default:
      break;
  }
  if (report.exitCode > 128) return "killed by a signal (" + std::to_string(report.exitCode) + ")";
  return "ended with code " + std::to_string(report.exitCode);
}

bool endedBadly(const ClipReport& report) {
  if (report.state == ClipState::Intact) return false;
  return report.state != ClipState::Ran || report.exitCode != 0;
}

std::vector<std::string> attentionLines(const ClipReport& report, const std::string& dest) {
  std::vector<std::string> lines;
  const ToolLines& seen = report.lines;
  switch (report.state) {
    case ClipState::Intact:
      return lines;
    case ClipState::NotWritable:
      lines.push_back(
          "the folder cannot be written (a write-protected or read-only card): " + kToAdvice + ".");
      return lines;
    case ClipState::CopyFailed:
      if (report.copy == CopyResult::DiskFull) {
        lines.push_back("the --to disk is full: free space there or choose a larger disk.");
      } else if (report.copy == CopyResult::FolderTaken) {
        lines.push_back(
            "--to already holds a folder of this name that prorescue-card did not "
            "make for this clip: choose another --to.");
      } else if (report.copy == CopyResult::Mismatch) {
        lines.push_back(
            "a byte read back from --to differed from the card: the copy was not "
            "used; check the --to disk.");
      } else if (report.copy == CopyResult::ReadFailed) {
        lines.push_back(
            "the card could not be read whole for the copy (bad sectors?): run "
            "without --to on a card that can be written.");
      } else if (report.copy != CopyResult::Interrupted) {
        lines.push_back("the copy into " + dest + " failed: check that disk.");
      }
      return lines;
    case ClipState::LogFailed:
      lines.push_back("no log could be made in " + report.ranIn + ": " + kToAdvice + ".");
      return lines;
    case ClipState::ToolMissing:
      lines.push_back("install prorescue beside prorescue-card or on the search path.");
      return lines;
    case ClipState::StartFailed:
    case ClipState::NotStarted:
      return lines;
    case ClipState::Ran:
      break;
  }
  const int code = report.exitCode;
  if (report.framesKnown && seen.cameraFrames >= 0 &&
      report.frames < static_cast<uint64_t>(seen.cameraFrames)) {
    lines.push_back("the movie holds " + std::to_string(report.frames) +
                    " frames, fewer than the camera counted (" + std::to_string(seen.cameraFrames) +
                    "); a clip cut by a power loss often ends before the camera's count.");
  }
  const bool lastCutOff = seen.framesFound > 0 && report.sourceSize > 0 &&
                          seen.lastFrameOffset + seen.lastFrameSize > report.sourceSize;
  if (lastCutOff && report.framesKnown) {
    lines.push_back("the last frame (at byte " + std::to_string(seen.lastFrameOffset) +
                    ") is cut off by the end of the recording and is not in the movie.");
  } else if (report.framesKnown && seen.framesFound > report.frames) {
    lines.push_back(std::to_string(seen.framesFound - report.frames) +
                    " frames named in the log are not in the movie: see the log.");
  }
  if (code == 5 || seen.unreadableParts > 0) {
    lines.push_back(std::to_string(seen.unreadableParts) +
                    " parts of the source could not be read (bad sectors?): the movie holds "
                    "every frame that could; see the log for where.");
  }
  switch (code) {
    case 1:
      lines.push_back("0.mt is missing or unusable: nothing was written.");
      break;
    case 4:
      lines.push_back(
          "an output could not be written (a full or write-protected card, or "
          "another prorescue working there): " +
          kToAdvice + ", or wait for the other run.");
      break;
    case 6:
      lines.push_back(
          "no frame of the camera's ProRes was found (another encoder's frames, "
          "or none at all): no movie was written; the audio was repaired.");
      break;
    case 7:
      lines.push_back(
          "the movie is complete, but some of the tool's lines were lost: the log "
          "is not the whole record.");
      break;
    case 8:
      lines.push_back(
          "the movie changed while it was read (is it still being copied?): run "
          "again once it is complete.");
      break;
    case 13:
    case 15:
      lines.push_back(
          "a seek in the source failed: the movie holds the frames up to there "
          "and the audio was not repaired; " +
          kToAdvice + ".");
      break;
    case 129:
    case 130:
    case 143:
      lines.push_back("interrupted: nothing new was published there; run again to finish.");
      break;
    default:
      if (code > 128) lines.push_back("the tool was killed: run again.");
      break;
  }
  if (!report.logComplete) {
    lines.push_back("the log could not be written whole (disk full?): it lacks some lines.");
  }
  return lines;
}

std::string summaryTable(const std::vector<ClipReport>& reports, const std::string& dest) {
  const std::vector<std::string> heads = {"folder", "result", "frames", "audio", "log"};
  std::vector<std::vector<std::string>> rows;
  for (const ClipReport& report : reports) {
    rows.push_back({report.folder, resultWords(report), frameText(report), audioText(report),
                    report.logPath.empty() ? "-" : report.logPath});
  }
  std::vector<size_t> widths;
  for (const std::string& head : heads) widths.push_back(columns(head));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      text += i + 1 == cells.size() ? cells[i] : padded(cells[i], widths[i]) + "  ";
    }
    return text + "\n";
  };
  std::string text = line(heads);
  for (const auto& row : rows) text += line(row);
  bool headed = false;
  for (const ClipReport& report : reports) {
    for (const std::string& attention : attentionLines(report, dest)) {
      if (!headed) text += "\nneeds attention:\n";
      headed = true;
      text += report.folder + ": " + attention + "\n";
    }
  }
  return text;
}

std::string summaryJson(const std::vector<ClipReport>& reports, const std::string& dest,
                        int exitCode) {
  std::string text = "{\n  \"clips\": [";
  for (size_t i = 0; i < reports.size(); ++i) {
    const ClipReport& report = reports[i];
    const bool ran = report.state == ClipState::Ran;
    text += i == 0 ? "\n" : ",\n";
    text += "    {\"folder\": " + jsonString(report.folder);
    text += ", \"ranIn\": " + (ran ? jsonString(report.ranIn) : std::string("null"));
    text += ", \"movie\": " + jsonString(report.movieName);
    text += ", \"result\": " + jsonString(resultWords(report));
    text += ", \"exitCode\": " + (ran ? std::to_string(report.exitCode) : std::string("null"));
    text += ", \"frames\": " + jsonNumberOrNull(report.framesKnown, report.frames);
    text +=
        ", \"cameraFrames\": " + jsonNumberOrNull(report.lines.cameraFrames >= 0,
                                                  static_cast<uint64_t>(report.lines.cameraFrames));
    text += ", \"framesFound\": " + jsonNumberOrNull(ran, report.lines.framesFound);
    text += ", \"audioFiles\": " + jsonNumberOrNull(ran, report.audioFiles);
    text += ", \"audioRepaired\": " + jsonNumberOrNull(ran, report.audioRepaired);
    text +=
        ", \"log\": " + (report.logPath.empty() ? std::string("null") : jsonString(report.logPath));
    text += ", \"attention\": [";
    const std::vector<std::string> attention = attentionLines(report, dest);
    for (size_t j = 0; j < attention.size(); ++j) {
      text += (j == 0 ? "" : ", ") + jsonString(attention[j]);
    }
    text += "]}";
  }
  text += reports.empty() ? "],\n" : "\n  ],\n";
  text += "  \"exitCode\": " + std::to_string(exitCode) + "\n}\n";
  return text;
}
