// The report as one self-contained HTML page: its styles inline, its
// pictures as data: URIs, no script, nothing fetched (its own policy
// forbids both), so that it opens the same anywhere, offline, years later,
// and prints one clip to a row on A4 or Letter.
#pragma once

#include <string>

#include "card/report_facts.h"

// The beginning of every report page: how an earlier one is known.
extern const char kReportOpening[];

// The page. Every name from the card is shown as text, whatever its bytes:
// escaped for HTML after visibleText has made it one safe line.
std::string reportPage(const ReportFacts& facts);

// text with &, <, >, " and ' as character references.
std::string htmlEscaped(const std::string& text);
// bytes in base64, as a data: URI carries them.
std::string base64(const std::string& bytes);
// "ProRes 422 HQ" for "apch", and the like; the four characters for another codec.
std::string codecName(const std::string& fourCharacters);
// The rate a time scale and a frame's duration make: "25", "23.976", "29.97".
std::string rateText(uint32_t timeScale, uint64_t frameDuration);
// A length as "H:MM:SS.hh" from units of a time scale.
std::string durationText(uint64_t units, uint32_t timeScale);
