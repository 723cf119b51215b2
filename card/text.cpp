// One UTF-8 decoder serves all three forms, so the terminal, the table's
// widths and the JSON agree on which bytes are characters.
#include "card/text.h"

#include <cstdint>
#include <cstdio>

#include "card/paths.h"
#include "platform/file.h"

namespace {

// The length of the well-formed sequence at text[at] and its code point,
// or 0 when the byte there starts none.
size_t decodeAt(const std::string& text, size_t at, uint32_t& codePoint) {
  // Reading each byte through uint8_t keeps bytes 0x80 and above from turning negative as char, so
  // the range tests below compare plain unsigned numbers.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  size_t length = 0;
  uint32_t lowest = 0;
  // Leads 0xC0 and 0xC1 fall to the else branch, because any two-byte form built on them would
  // encode a value below 0x80. Leads 0xF5 and above are refused the same way, since they would
  // start values past 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // The check is written as a subtraction so that a sequence cut short by the string's end is
  // refused without at + length overflowing. Callers only pass an at below size.
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low six bits; for example, C3 A9 gives (0x03 << 6) | 0x29 =
    // 0xE9.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // This is where overlong forms are refused: E0 80 80 decodes to 0, which is below the 0x800 a
  // three-byte form must reach. ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
  if (codePoint < lowest || codePoint > 0x10FFFF || surrogate) return 0;
  return length;
}

// Characters a terminal obeys or that reorder or break the line around
// them: C0, DEL, C1, the line and paragraph separators, and the
// direction embeddings, overrides and isolates.
bool isControl(uint32_t c) {
  // The test is on code points, so a C1 control such as U+0085 is caught here even though it
  // arrives as two bytes.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isCombining(uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200C || c == 0x200D;
}

bool isWide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

void appendOctal(std::string& out, uint8_t byte) {
  char escaped[8];
  // A byte needs at most three octal digits (0377), so the escape is four characters and fits the
  // buffer along with its terminator.
  std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
  out += escaped;
}

}  // namespace

bool isUtf8(const std::string& text) {
  uint32_t codePoint = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = decodeAt(text, at, codePoint);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string visibleText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = decodeAt(text, at, c);
    // A byte that starts no valid sequence is escaped on its own, and the scan resumes at the very
    // next byte. A cut sequence therefore gives one escape per byte and never swallows the bytes
    // that follow it.
    if (length == 0) {
      appendOctal(out, static_cast<uint8_t>(text[at]));
      ++at;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' && !separatesFolders('\\')) {
      out += "\\\\";
    } else if (isControl(c)) {
      // Every byte of the character's encoding gets its own escape; for example, U+0085 (C2 85)
      // shows as \302\205.
      for (size_t i = 0; i < length; ++i) appendOctal(out, static_cast<uint8_t>(text[at + i]));
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

size_t displayColumns(const std::string& visible) {
  size_t columns = 0;
  uint32_t c = 0;
  for (size_t at = 0; at < visible.size();) {
    const size_t length = decodeAt(visible, at, c);
    // visibleText never leaves such a byte behind, but raw text may, and each one is counted as
    // one column.
    if (length == 0) {
      ++columns;
      ++at;
      continue;
    }
    // For example, "e" followed by U+0301 gives 1 + 0 = 1.
    columns += isCombining(c) ? 0 : isWide(c) ? 2 : 1;
    at += length;
  }
  return columns;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = decodeAt(text, at, c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no character
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string hexBytes(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const uint8_t byte = static_cast<uint8_t>(c);
    // The high nibble comes first, then the low one, so 0xff gives "ff".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}
