// Text as the wide Windows calls take it, in one place for every Windows
// file of the platform layer: UTF-8 names into UTF-16, paths past MAX_PATH
// into their long form, and UTF-16 back into UTF-8. Windows only.
#pragma once

#include <cstddef>
#include <string>

// False when text is not valid UTF-8 (such a name cannot be meant for a
// real file) or memory for the wide text cannot be had.
bool toWide(const std::string& text, std::wstring& wide);
// A path as the wide calls take it: past MAX_PATH those calls fail unless
// the path is absolute in the "\\?\" form, which also turns off their
// parsing of "/" and ".", so a long path is made whole first.
bool toWidePath(const std::string& text, std::wstring& wide);
// UTF-16 as UTF-8; empty when memory for it cannot be had.
std::string toUtf8(const wchar_t* wide, size_t length);
