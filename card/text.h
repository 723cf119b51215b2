// Names from a card are bytes: any of them may be a control character, a
// line end or not UTF-8 at all. Here they become text that is safe to show
// (one line, nothing a terminal obeys) and strict UTF-8 for JSON, with the
// exact bytes kept beside wherever the text had to change them.
#pragma once

#include <cstddef>
#include <string>

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string& text);

// text as it may reach a terminal, C-style as "ls -b" quotes names: "\n",
// "\r", "\t", and "\ooo" in octal for each byte of another control
// character (C0, DEL, C1), of a line or paragraph separator, of a
// direction override, or of a sequence that is not UTF-8. A backslash is
// doubled unless it separates folders here (Windows), so that the escaped
// form reads back to one name only.
std::string visibleText(const std::string& text);

// The columns visibleText's result takes on a terminal: two for East Asian
// wide characters, none for combining marks, one for the rest.
size_t displayColumns(const std::string& visible);

// A JSON string (quotes included) of text: strict UTF-8, each byte that is
// not part of well-formed UTF-8 given as U+FFFD, control characters and
// the line and paragraph separators escaped.
std::string jsonString(const std::string& text);
// The bytes of text in lowercase hex, two digits a byte: the lossless form
// a JSON name carries beside jsonString's whenever the name is not UTF-8.
std::string hexBytes(const std::string& text);
