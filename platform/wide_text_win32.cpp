// Text as the wide Windows calls take it (wide_text.h).
#include "platform/wide_text.h"

#include <windows.h>

#include <climits>
#include <cwchar>

#include "platform/memory.h"

namespace {

// Paths shorter than this many UTF-16 units are passed on unchanged; from this length on,
// toWidePath rewrites them into the long form.
constexpr size_t kShortPathLimit = 240;  // below MAX_PATH, with room for a name added later

}  // namespace

bool toWide(const std::string& text, std::wstring& wide) {
  wide.clear();
  // Empty text gives empty wide text and success: with a length of 0 the sizing call below would
  // return 0, which reads as failure.
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  // The first call only counts UTF-16 units; MB_ERR_INVALID_CHARS makes it return 0 for invalid
  // UTF-8.
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0 || !reserveNothrow(wide, static_cast<size_t>(needed))) return false;
  wide.resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &wide[0],
                             needed) == needed;
}

bool toWidePath(const std::string& text, std::wstring& wide) {
  if (!toWide(text, wide)) return false;
  if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return true;
  if (wide.size() < kShortPathLimit) return true;
  // With no buffer this returns the size needed including the terminator; the second call returns
  // the length without it. For "C:\a" that is 5, then 4, so a result of needed or more means the
  // path resolved differently between the calls.
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  if (needed == 0 || !reserveNothrow(full, needed)) return false;
  full.resize(needed);
  const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  // "\\server\share\x" becomes "\\?\UNC\server\share\x": the first leading backslash is dropped
  // and the second is kept after "UNC".
  const bool unc = full.compare(0, 2, L"\\\\") == 0;  // \\server\share
  const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const size_t kept = unc ? 1 : 0;  // of \\server, one backslash stays
  if (!reserveNothrow(wide, wcslen(prefix) + full.size() - kept)) return false;
  wide.assign(prefix);
  wide.append(full, kept, std::wstring::npos);
  return true;
}

std::string toUtf8(const wchar_t* wide, size_t length) {
  std::string text;
  // Zero or over-long input gives the empty string, the same result as a failed conversion.
  if (length == 0 || length > static_cast<size_t>(INT_MAX)) return text;
  const int count = static_cast<int>(length);
  const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || !reserveNothrow(text, static_cast<size_t>(needed))) return text;
  text.resize(static_cast<size_t>(needed));
  WideCharToMultiByte(CP_UTF8, 0, wide, count, &text[0], needed, nullptr, nullptr);
  return text;
}
