// The page is built as text in memory and published whole by the caller.
// Names come from the card and may hold anything (markup, quotes, bytes
// that are not UTF-8, control characters): each goes through visibleText
// and then htmlEscaped, and only ever into text or a quoted attribute.
// Nothing is said by colour alone: every state is in words.
#include "card/report_page.h"

#include <cstdio>

#include "card/text.h"

// Every page begins with these bytes, the doctype followed by a marker comment, and the test
// checks that the page starts with exactly them; changing this text changes what counts as a
// report page.
const char kReportOpening[] = "<!DOCTYPE html>\n<!-- prorescue-card report -->\n";

namespace {

// States are drawn with border styles as well as words, never colour alone: an open verdict or
// mark gets a dashed border and a complete one a solid border. The print rules repeat the table
// header on each page and keep rows, figures and hash rows from splitting.
const char kStyle[] = R"(
:root { color-scheme: light; }
body { font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial,
  sans-serif; color: #111; background: #fff; max-width: 1100px; margin: 24px auto; padding: 0 16px; }
h1 { font-size: 22px; margin: 0 0 8px; }
h2 { font-size: 17px; margin: 20px 0 6px; }
.verdict { font-size: 16px; padding: 8px 12px; border: 3px solid #111; margin: 8px 0 12px; }
.verdict.open { border-style: dashed; }
dl { margin: 0; }
dl.run, dl.figures { display: grid; grid-template-columns: max-content 1fr; gap: 1px 10px; }
dt { font-weight: 600; }
dd { margin: 0; overflow-wrap: anywhere; }
table.clips { width: 100%; border-collapse: collapse; table-layout: fixed; margin-top: 12px; }
table.clips > caption { text-align: left; font-weight: 600; font-size: 17px; padding: 6px 0; }
.clips > thead > tr > th, .clips > tbody > tr > th, .clips > tbody > tr > td {
  border: 1px solid #555; padding: 6px; vertical-align: top; text-align: left;
  overflow-wrap: anywhere; }
.clips > thead > tr > th { background: #e8e8e8; }
col.folder { width: 19%; } col.result { width: 31%; } col.pictures { width: 32%; }
col.sound { width: 18%; }
.folder-name { display: block; font-weight: 700; }
.log { display: block; font-weight: 400; font-size: 12px; margin-top: 4px; }
.state { font-weight: 700; }
.mark { display: inline-block; font-weight: 700; border: 1px solid #111; padding: 0 4px;
  margin-left: 4px; }
.open .mark { border-style: dashed; }
.thumbs { display: grid; grid-template-columns: repeat(3, 1fr); gap: 4px; }
figure { margin: 0 0 4px; }
img { display: block; width: 100%; height: auto; }
.wave img { background: #f0f0f0; }
figcaption { font-size: 11px; color: #222; overflow-wrap: anywhere; }
ul.notes { margin: 6px 0 0; padding-left: 18px; }
table.hashes { border-collapse: collapse; margin-top: 4px; font-size: 11px; width: 100%; }
table.hashes caption { text-align: left; font-weight: 600; }
table.hashes th, table.hashes td { border: 1px solid #999; padding: 1px 3px; text-align: left;
  overflow-wrap: anywhere; }
.none { font-style: italic; }
@page { margin: 12mm; }
@media print {
  body { max-width: none; margin: 0; padding: 0; font-size: 9.5pt; }
  .clips > thead { display: table-header-group; }
  .clips > tbody > tr, figure, img, table.hashes tr { break-inside: avoid; page-break-inside: avoid; }
  .verdict, dl.run { break-inside: avoid; }
}
)";

// A name from the card, or a text holding them, as page text.
std::string shown(const std::string& raw) {
  // visibleText runs first so control characters and bytes that are not UTF-8 become plain
  // escapes, for instance a 0xff byte shown as a backslash sequence. Escaping runs last so nothing
  // visibleText yields can form markup.
  return htmlEscaped(visibleText(raw));
}

// Picks the singular only for exactly one, so 1 gives "1 WAV file", while 0 and 2 give "0 folders"
// and "2 WAV files".
std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The alt text is escaped here. The source is a data: URI built from the bytes, which is the only
// image source the page's Content-Security-Policy allows.
std::string image(const Picture& picture) {
  return "<img src=\"data:" + picture.mimeType + ";base64," + base64(picture.bytes) + "\" alt=\"" +
         htmlEscaped(picture.alt) + "\">";
}

// The caption is inserted as given, so callers pass page text they have already escaped. A picture
// that is not Made still gets its figure and caption, with the reason in words: "could not be
// decoded" for Failed, "not made" otherwise.
std::string figure(const Picture& picture, const std::string& caption, const char* kind) {
  if (picture.state == PictureState::Made) {
    return std::string("<figure class=\"") + kind + "\">" + image(picture) + "<figcaption>" +
           caption + "</figcaption></figure>";
  }
  const char* why = picture.state == PictureState::Failed ? "could not be decoded" : "not made";
  return std::string("<figure class=\"") + kind + "\"><figcaption>" + caption +
         " <span class=\"none\">(" + why + ")</span></figcaption></figure>";
}

// Both parts go in unescaped, so each caller escapes or shows them first. Callers must already
// have opened the surrounding dl.
void add(std::string& page, const std::string& term, const std::string& definition) {
  page += "<dt>" + term + "</dt><dd>" + definition + "</dd>";
}

// With 240 frames known and 250 counted by the camera this gives "240 of 250 counted by the
// camera". With neither known it gives just "unknown", because a camera count of -1 is left out.
std::string framesText(const ClipFacts& clip) {
  std::string text = clip.framesKnown ? std::to_string(clip.frames) : "unknown";
  if (clip.cameraFrames >= 0) {
    text += " of " + std::to_string(clip.cameraFrames) + " counted by the camera";
  }
  return text;
}

// A verification in words; "" for NotGiven, which the page leaves out.
std::string verificationWords(Verification verification) {
  // NotGiven gives the empty string, so callers test for it before adding a row. The two failing
  // states are wrapped in strong so they stand out without colour.
  switch (verification) {
    case Verification::NotGiven:
      return "";
    case Verification::Matches:
      return "matches";
    case Verification::Differs:
      return "<strong>does not match</strong>";
    case Verification::NotReadBack:
      return "<strong>not read back</strong>";
  }
  return "";
}

// A copy with no recorded file hashes adds nothing to the cell. Unlike verificationWords, a file
// whose verification is NotGiven gets an italic "not recorded", so no Read back cell is ever
// blank.
std::string hashesTable(const CopyCheck& copy) {
  if (copy.files.empty()) return "";
  std::string table =
      "<table class=\"hashes\"><caption>Files in " + shown(copy.where) +
      "</caption><thead><tr><th scope=\"col\">File</th><th scope=\"col\">Bytes</th>"
      "<th scope=\"col\">Hash</th><th scope=\"col\">Read back</th></tr></thead><tbody>";
  for (const FileHash& file : copy.files) {
    table += "<tr><th scope=\"row\">" + shown(file.name) + "</th><td>" + std::to_string(file.size) +
             "</td><td>" + htmlEscaped(file.kind) + " " + htmlEscaped(file.hash) + "</td><td>" +
             (file.verification == Verification::NotGiven
                  ? std::string("<span class=\"none\">not recorded</span>")
                  : verificationWords(file.verification)) +
             "</td></tr>";
  }
  return table + "</tbody></table>";
}

// result and the notes are the summary's own words, so they are only escaped. Folder, movie and
// copy names come from the card and go through shown.
std::string resultCell(const ClipFacts& clip) {
  std::string cell = "<td><p><span class=\"state\">" + htmlEscaped(clip.result) +
                     "</span> <span class=\"mark\">" +
                     (clip.complete ? "complete" : "needs attention") + "</span></p>";
  cell += "<dl class=\"figures\">";
  // The Frames row appears once any of the three is known, so a clip with a movie but no counts
  // still reads "unknown".
  if (!clip.moviePath.empty() || clip.framesKnown || clip.cameraFrames >= 0) {
    add(cell, "Frames", framesText(clip));
  }
  if (!clip.movieName.empty()) add(cell, "Movie", shown(clip.movieName));
  if (clip.movie.known) {
    add(cell, "Codec", htmlEscaped(codecName(clip.movie.codec)));
    add(cell, "Frame size",
        std::to_string(clip.movie.width) + " &times; " + std::to_string(clip.movie.height));
    add(cell, "Rate", rateText(clip.movie.timeScale, clip.movie.frameDuration) + " frames/s");
    add(cell, "Duration", durationText(clip.movie.duration, clip.movie.timeScale));
  }
  // Gives one Audio row from three cases: with audioShown and two WAVs, "1 of 2 WAV files
  // repaired"; with WAVs but no audioShown, "2 WAV files, not touched"; with audioShown and no
  // WAVs, "no WAV file". With neither, the row is left out.
  if (clip.audioShown && !clip.wavs.empty()) {
    add(cell, "Audio",
        std::to_string(clip.wavsRepaired) + " of " +
            plural(clip.wavs.size(), "WAV file", "WAV files") + " repaired");
  } else if (!clip.wavs.empty()) {
    add(cell, "Audio", plural(clip.wavs.size(), "WAV file", "WAV files") + ", not touched");
  } else if (clip.audioShown) {
    add(cell, "Audio", "no WAV file");
  }
  for (const CopyCheck& copy : clip.copies) {
    add(cell, "Copy", shown(copy.where) + ": " + htmlEscaped(copy.words));
  }
  cell += "</dl>";
  // Each copy's hash table follows the whole figures list, in the same order as the Copy rows
  // above it.
  for (const CopyCheck& copy : clip.copies) cell += hashesTable(copy);
  if (!clip.notes.empty() || !clip.advice.empty()) {
    cell += "<ul class=\"notes\">";
    for (const std::string& note : clip.notes) cell += "<li>" + htmlEscaped(note) + "</li>";
    for (const std::string& advice : clip.advice) {
      cell += "<li>What to do: " + htmlEscaped(advice) + "</li>";
    }
    cell += "</ul>";
  }
  return cell + "</td>";
}

// With no thumbnails the cell tells apart a clip with no movie from one whose pictures were not
// made, using whether moviePath is empty.
std::string picturesCell(const ClipFacts& clip) {
  std::string cell = "<td>";
  if (clip.thumbnails.empty()) {
    cell += clip.moviePath.empty() ? "<span class=\"none\">no movie to show</span>"
                                   : "<span class=\"none\">no pictures</span>";
    return cell + "</td>";
  }
  cell += "<div class=\"thumbs\">";
  for (const Picture& thumbnail : clip.thumbnails) {
    // The caption is escaped here because figure inserts its caption unchanged.
    cell += figure(thumbnail, htmlEscaped(thumbnail.caption), "thumb");
  }
  return cell + "</div></td>";
}

// A waveform that was never made leaves just the name as a paragraph, with no "(not made)" note. A
// failed one goes through figure, which names the failure. The repaired or not repaired suffix
// appears only when audioShown.
std::string soundCell(const ClipFacts& clip) {
  std::string cell = "<td>";
  if (clip.wavs.empty()) return cell + "<span class=\"none\">no WAV file</span></td>";
  for (const WavFacts& wav : clip.wavs) {
    const std::string caption =
        shown(wav.name) + (clip.audioShown ? (wav.repaired ? ": repaired" : ": not repaired") : "");
    if (wav.waveform.state == PictureState::NotMade) {
      cell += "<p>" + caption + "</p>";
      continue;
    }
    cell += figure(wav.waveform, caption, "wave");
  }
  return cell + "</td>";
}

// The row's class, complete or open, is what .open .mark matches to dash the mark's border. An
// empty log path is shown as "none".
std::string clipRow(const ClipFacts& clip) {
  std::string row = std::string("<tr class=\"clip ") + (clip.complete ? "complete" : "open") +
                    "\"><th scope=\"row\"><span class=\"folder-name\">" + shown(clip.folder) +
                    "</span>";
  row += "<span class=\"log\">log: " + (clip.log.empty() ? std::string("none") : shown(clip.log)) +
         "</span></th>";
  return row + resultCell(clip) + picturesCell(clip) + soundCell(clip) + "</tr>\n";
}

// The decoder line is escaped only; in the NoDecoder case it holds the reason no decoder ran,
// followed by the advice to install ffmpeg.
std::string picturesWords(const ReportFacts& facts) {
  switch (facts.pictures) {
    case PicturesOutcome::NotAsked:
      return "none made";
    case PicturesOutcome::Made:
      return "decoded by " + htmlEscaped(facts.decoder) +
             ": the first, middle and last frame of each movie shown, and the waveform of each "
             "WAV file";
    case PicturesOutcome::NoDecoder:
      return "<strong>none</strong>: " + htmlEscaped(facts.decoder) +
             ". Install ffmpeg and run again to see the pictures; everything else here is the "
             "same.";
    case PicturesOutcome::Interrupted:
      return "<strong>not all made</strong>: the run was interrupted";
  }
  return "";
}

}  // namespace

// Works in one pass byte by byte, so the ampersands of the references it writes are never escaped
// again. Every other byte passes through unchanged, including bytes that are not UTF-8; that is
// why card names go through visibleText first.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each full group of 3 bytes becomes 4 digits, and the reserve is the exact output size. Each byte
// is cast through uint8_t so that a char with its high bit set is not sign-extended into the
// 24-bit group.
std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(group >> shift) & 0x3F];
  }
  // Remainder: 1 byte left gives 2 digits and "==", as "f" gives "Zg=="; 2 bytes left give 3
  // digits and "=", as "fo" gives "Zm8=". Zero bytes left adds no padding.
  const size_t left = bytes.size() - i;
  if (left == 0) return out;
  uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
  if (left == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  out += kDigits[(group >> 18) & 0x3F];
  out += kDigits[(group >> 12) & 0x3F];
  out += left == 2 ? kDigits[(group >> 6) & 0x3F] : '=';
  out += '=';
  return out;
}

// A known code gives its name followed by the code, as "apch" gives "ProRes 422 HQ (apch)". Any
// other code goes through visibleText only, so callers still have to escape it for HTML.
std::string codecName(const std::string& fourCharacters) {
  static const char* const kNames[][2] = {{"apco", "ProRes 422 Proxy"}, {"apcs", "ProRes 422 LT"},
                                          {"apcn", "ProRes 422"},       {"apch", "ProRes 422 HQ"},
                                          {"ap4h", "ProRes 4444"},      {"ap4x", "ProRes 4444 XQ"}};
  for (const auto& entry : kNames) {
    if (fourCharacters == entry[0]) return std::string(entry[1]) + " (" + entry[0] + ")";
  }
  return visibleText(fourCharacters);
}

// Formats to three decimals, then trims trailing zeros and a bare point. For example, 24000/1001
// gives "23.976", 2500/100 goes "25.000" to "25", and 30000/1001 gives "29.97". A frame duration
// of 0 returns "unknown" before any division.
std::string rateText(uint32_t timeScale, uint64_t frameDuration) {
  if (frameDuration == 0) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(timeScale) / frameDuration);
  std::string rate = text;
  while (rate.back() == '0') rate.pop_back();
  if (rate.back() == '.') rate.pop_back();
  return rate;
}

std::string durationText(uint64_t units, uint32_t timeScale) {
  if (timeScale == 0) return "unknown";
  // Whole units and the remainder are scaled separately, and the fraction is rounded down. For
  // example, 2500*3661+1250 units at 2500 give 366100 plus 1250*100/2500 = 50, so 366150
  // hundredths, shown as "1:01:01.50". Hours are not capped.
  const uint64_t hundredths = units / timeScale * 100 + units % timeScale * 100 / timeScale;
  const uint64_t seconds = hundredths / 100;
  char text[48];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(hundredths % 100));
  return text;
}

// Builds the page in a fixed order: the opening marker, the head with its policy and styles, the
// verdict, the run's facts, the table with one row per clip, then the attention and advice lists.
std::string reportPage(const ReportFacts& facts) {
  std::string page = kReportOpening;
  page +=
      "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing is fetched and nothing runs, whatever a name on the card holds.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The host is a name and goes through shown; the time is produced by the program and is only
  // escaped.
  page += "<title>Card rescue report, " + shown(facts.host) + ", " + htmlEscaped(facts.made) +
          "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<header>\n";
  page += "<h1>Card rescue report</h1>\n";
  // The class matches the .verdict.open rule, which dashes the border when not every clip is
  // complete.
  page += std::string("<p class=\"verdict ") + (facts.allComplete ? "complete" : "open") +
          "\"><strong>Verdict:</strong> " + htmlEscaped(facts.verdict) + "</p>\n";
  page += "<dl class=\"run\">";
  add(page, "Program", "prorescue-card " + htmlEscaped(facts.version));
  add(page, "Made", htmlEscaped(facts.made));
  // An empty host name is shown as "unknown", not as an empty entry.
  add(page, "Host", facts.host.empty() ? std::string("unknown") : shown(facts.host));
  for (const std::string& path : facts.paths) add(page, "Card", shown(path));
  for (const DestinationFacts& dest : facts.destinations) {
    add(page, "Copied to", shown(dest.path) + ": " + htmlEscaped(dest.words));
    // A destination with no read-back adds no Read back row, and one with no hash list adds no
    // Hash list row; the test counts on there being only one of each.
    if (dest.verification != Verification::NotGiven) {
      add(page, "Read back", verificationWords(dest.verification));
    }
    if (!dest.hashList.empty()) add(page, "Hash list", shown(dest.hashList));
  }
  add(page, "Pictures", picturesWords(facts));
  page += "</dl>\n</header>\n<main>\n";
  // The caption counts the clips, so a run with no clips reads "0 folders" above an empty body.
  page += "<table class=\"clips\">\n<caption>" + plural(facts.clips.size(), "folder", "folders") +
          " with camera files, one row each</caption>\n"
          "<colgroup><col class=\"folder\"><col class=\"result\"><col class=\"pictures\">"
          "<col class=\"sound\"></colgroup>\n"
          "<thead><tr><th scope=\"col\">Folder</th><th scope=\"col\">Result</th>"
          "<th scope=\"col\">Picture</th><th scope=\"col\">Sound</th></tr></thead>\n<tbody>\n";
  for (const ClipFacts& clip : facts.clips) page += clipRow(clip);
  page += "</tbody>\n</table>\n";
  // Each of the two lists after the table appears, heading included, only when it has lines.
  if (!facts.attention.empty()) {
    page += "<h2>Needs attention</h2>\n<ul>\n";
    for (const std::string& line : facts.attention) page += "<li>" + htmlEscaped(line) + "</li>\n";
    page += "</ul>\n";
  }
  if (!facts.advice.empty()) {
    page += "<h2>What to do</h2>\n<ul>\n";
    for (const std::string& line : facts.advice) page += "<li>" + htmlEscaped(line) + "</li>\n";
    page += "</ul>\n";
  }
  return page + "</main>\n</body>\n</html>\n";
}
