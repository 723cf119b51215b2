// See mhl_xml.h.
#include "card/mhl_xml.h"

#include <cstdint>
#include <cstring>

namespace {

// A record nests five deep; anything far deeper is not one.
constexpr int kDeepest = 32;

// Accepts tab, line feed and carriage return, refuses every other C0 control, the surrogate block
// U+D800 to U+DFFF, U+FFFE, U+FFFF and anything above U+10FFFF. nextChar leaves surrogates and
// values past U+10FFFF to this check.
bool isXmlChar(uint32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// Decodes one UTF-8 character at text[at], strictly (no overlong forms, no
// surrogates); false on anything else.
bool nextChar(const std::string& text, size_t& at, uint32_t& c) {
  // Reads text[i] as unsigned, so the lead-byte masks below compare against 0x80 to 0xFF and not
  // negative chars.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    c = lead;
    ++at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
    least = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text fails here before any continuation byte is read. For
  // example, "\xE6\x97" needs 3 bytes but only 2 remain.
  if (text.size() - at < length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms by the smallest value each length may carry. For example, "\xC0\xAF"
  // decodes to 0x2F, which is below 0x80, so it fails.
  if (c < least) return false;
  at += length;
  return true;
}

// Expects c to be at most 0x10FFFF. The only caller, characters(), checks that with isXmlChar
// first.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isNameChar(char c) {
  // Any byte outside this list counts, including UTF-8 continuation bytes, so a non-ASCII name
  // reads as one name.
  return c != '\0' && std::strchr(" \t\r\n/>=<\"'&", c) == nullptr;
}

struct Parser {
  const std::string& in;
  size_t at = 0;

  bool startsWith(const char* text) const { return in.compare(at, std::strlen(text), text) == 0; }
  void skipSpace() {
    while (at < in.size() && std::strchr(" \t\r\n", in[at]) != nullptr && in[at] != '\0') ++at;
  }
  // Moves past the next end, which must come.
  bool skipPast(const char* end) {
    // On failure, at is left where it was and the caller gives up.
    const size_t found = in.find(end, at);
    if (found == std::string::npos) return false;
    at = found + std::strlen(end);
    return true;
  }
  bool name(std::string& out) {
    const size_t start = at;
    while (at < in.size() && isNameChar(in[at])) ++at;
    if (at == start) return false;
    out = in.substr(start, at - start);
    return true;
  }
  // Comments, processing instructions and white space between markup.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else {
        return true;
      }
    }
  }
  // Character data up to the next '<' (or the closing quote), references resolved.
  bool characters(char stop, std::string& out) {
    // Called with stop '<' for element text, or with the opening quote for an attribute value. It
    // stops at stop without consuming it.
    while (at < in.size() && in[at] != stop) {
      if (in[at] == '<') return false;  // only reached inside attribute values
      if (in[at] != '&') {
        out += in[at++];
        continue;
      }
      const size_t semicolon = in.find(';', at);
      // A reference longer than 12 bytes up to its ';' is refused without being read, so a stray
      // '&' cannot make the parser scan far ahead.
      if (semicolon == std::string::npos || semicolon - at > 12) return false;
      const std::string entity = in.substr(at + 1, semicolon - at - 1);
      at = semicolon + 1;
      if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "amp") {
        out += '&';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity.size() > 1 && entity[0] == '#') {
        // A lowercase 'x' alone marks hex. For example, "#x42" gives digits "42", and c = 4*16+2 =
        // 66, which is 'B'.
        const bool hex = entity[1] == 'x';
        const std::string digits = entity.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        uint32_t c = 0;
        for (const char d : digits) {
          uint32_t value = 0;
          if (d >= '0' && d <= '9') {
            value = static_cast<uint32_t>(d - '0');
          } else if (hex && d >= 'a' && d <= 'f') {
            value = static_cast<uint32_t>(d - 'a' + 10);
          } else if (hex && d >= 'A' && d <= 'F') {
            value = static_cast<uint32_t>(d - 'A' + 10);
          } else {
            return false;
          }
          c = c * (hex ? 16 : 10) + value;
          // Checking after each digit keeps c no larger than 0x10FFFF*16+15 before the next
          // multiply, so it cannot overflow uint32_t.
          if (c > 0x10FFFF) return false;
        }
        if (!isXmlChar(c)) return false;
        appendUtf8(out, c);
      } else {
        return false;
      }
    }
    return true;
  }
  static std::string localName(const std::string& qualified) {
    const size_t colon = qualified.find(':');
    // Only the part after the first colon is kept. For example, "m:version" becomes "version", and
    // a name with no colon is returned whole.
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
  }
  // An element starting at '<'.
  bool element(XmlElement& out, int depth) {
    // The depth bound limits recursion to kDeepest+1 nested calls, however deep the input nests.
    if (depth > kDeepest || !startsWith("<")) return false;
    ++at;
    std::string qualified;
    if (!name(qualified)) return false;
    out.name = localName(qualified);
    for (;;) {
      skipSpace();
      if (startsWith("/>")) {
        at += 2;
        return true;
      }
      if (startsWith(">")) {
        ++at;
        break;
      }
      std::string key;
      if (!name(key)) return false;
      skipSpace();
      if (!startsWith("=")) return false;
      ++at;
      skipSpace();
      if (at >= in.size() || (in[at] != '"' && in[at] != '\'')) return false;
      const char quote = in[at++];
      std::string value;
      if (!characters(quote, value) || at >= in.size()) return false;
      ++at;
      // Keys are stored with their prefix, and duplicates are kept. attribute() compares local
      // names and returns the first match.
      out.attributes.emplace_back(key, value);
    }
    for (;;) {
      if (at >= in.size()) return false;
      if (startsWith("</")) {
        at += 2;
        std::string closing;
        // The closing tag must repeat the opening name exactly, prefix included.
        if (!name(closing) || closing != qualified) return false;
        skipSpace();
        if (!startsWith(">")) return false;
        ++at;
        return true;
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<![CDATA[")) {
        // Nine is the length of "<![CDATA[". After skipPast, at is just past "]]>", so at-3 is
        // where "]]>" begins. For example, "<![CDATA[x]]>" read from 0 gives start 9 and at 13,
        // which yields "x".
        const size_t start = at + 9;
        if (!skipPast("]]>")) return false;
        // CDATA is appended verbatim, and text around child elements is concatenated into the same
        // string.
        out.text += in.substr(start, at - 3 - start);
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<")) {
        out.children.emplace_back();
        if (!element(out.children.back(), depth + 1)) return false;
      } else if (!characters('<', out.text)) {
        return false;
      }
    }
  }
};

}  // namespace

// Succeeds on empty text. Any invalid byte sequence or disallowed character fails the whole
// string.
bool xmlCanHold(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t c = 0;
    if (!nextChar(text, at, c) || !isXmlChar(c)) return false;
  }
  return true;
}

// Apostrophes pass through unchanged, so the result fits only double-quoted attribute values.
std::string xmlEscaped(const std::string& text) {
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
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const std::string* XmlElement::attribute(const std::string& key) const {
  for (const auto& pair : attributes) {
    // Returns a pointer into attributes, valid only while this element is unchanged.
    if (Parser::localName(pair.first) == key) return &pair.second;
  }
  return nullptr;
}

const XmlElement* XmlElement::child(const std::string& childName) const {
  for (const XmlElement& element : children) {
    if (element.name == childName) return &element;
  }
  return nullptr;
}

bool parseXml(const std::string& document, XmlElement& root) {
  // Checking every character first means the parser below only sees valid UTF-8 made of allowed
  // characters.
  if (!xmlCanHold(document)) return false;
  Parser parser{document};
  // A UTF-8 byte order mark is skipped.
  if (parser.startsWith("\xEF\xBB\xBF")) parser.at = 3;
  // Any "<!" before the root element, such as a DOCTYPE, is refused, so no entity declarations are
  // ever read.
  if (!parser.skipMisc() || parser.startsWith("<!")) return false;  // a DOCTYPE
  // Resets root, so a failed earlier parse into the same object leaves nothing behind.
  root = XmlElement();
  if (!parser.element(root, 0)) return false;
  if (!parser.skipMisc()) return false;
  // Anything other than comments, processing instructions and white space after the root makes the
  // parse fail. That covers a second root or trailing text.
  return parser.at == document.size();
}
