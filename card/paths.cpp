/*
 * Splits and joins paths by one rule for roots: rootLength decides how many leading characters are
 * the root, and trimming, parentOf, lastName and nameLiesWithin never cut into it. Windows roots
 * are found by windowsRootLength, which knows the system's "\\?\" and "\\.\" prefixes, UNC shares,
 * drive letters and a lone separator; a POSIX root is only "/". parentOf, lastName and
 * nameLiesWithin each trim first, so they all read the same path. realFolder works in the native
 * style and asks the file layer for absolute names, through the parent when the folder does not
 * exist yet.
 */
#include "card/paths.h"

#include <algorithm>

#include "platform/file.h"

namespace {

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the separator after `from` lies, or the end of path.
size_t nextSeparator(const std::string& path, size_t from, PathStyle style) {
  while (from < path.size() && !separatesFolders(path[from], style)) ++from;
  return from;
}

// "server\share\" from start: its length with the separator after the
// share, or up to the end when there is none.
size_t shareLength(const std::string& path, size_t start, PathStyle style) {
  // For "\\server\share\x" from 2: the server ends at 8, the share at 14, so 15 is returned.
  const size_t server = nextSeparator(path, start, style);
  // "\\server" with no share after it is all root.
  if (server >= path.size()) return path.size();
  const size_t share = nextSeparator(path, server + 1, style);
  return share >= path.size() ? path.size() : share + 1;
}

size_t windowsRootLength(const std::string& path) {
  const PathStyle style = PathStyle::Windows;
  const auto separatorAt = [&](size_t at) {
    return at < path.size() && separatesFolders(path[at], style);
  };
  const auto driveAt = [&](size_t at) {
    return at + 1 < path.size() && isLetter(path[at]) && path[at + 1] == ':';
  };
  if (separatorAt(0) && separatorAt(1)) {
    // "\\?\C:\", "\\?\UNC\server\share\", "\\.\": the system's own prefix.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && separatorAt(3)) {
      // "\\?\C:\x" gives 7, "\\?\C:" gives 6.
      if (driveAt(4)) return separatorAt(6) ? 7 : 6;
      // "\\?\UNC\server\share\x": the share is counted from 8 and the root is 21 long.
      if (path.compare(4, 4, "UNC\\") == 0 || path.compare(4, 4, "UNC/") == 0) {
        return shareLength(path, 8, style);
      }
      // Any other device prefix, such as "\\.\", is only its four characters.
      return 4;
    }
    return shareLength(path, 2, style);
  }
  // "C:x" has root 2: the colon stays, so the drive's current folder is still meant.
  if (driveAt(0)) return separatorAt(2) ? 3 : 2;
  // A single leading separator is the current drive's root.
  return separatorAt(0) ? 1 : 0;
}

}  // namespace

bool separatesFolders(char c, PathStyle style) {
  // On POSIX a backslash is a character of a name.
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

size_t rootLength(const std::string& path, PathStyle style) {
  if (style == PathStyle::Windows) return windowsRootLength(path);
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string withoutTrailingSeparators(const std::string& path, PathStyle style) {
  // A relative path of separators alone is still one: "//" is kept as "/".
  const size_t keep = std::max<size_t>(rootLength(path, style), 1);
  size_t end = path.size();
  while (end > keep && separatesFolders(path[end - 1], style)) --end;
  return path.substr(0, end);
}

std::string joinPath(const std::string& folder, const std::string& name, PathStyle style) {
  if (!folder.empty() && separatesFolders(folder.back(), style)) return folder + name;
  return folder + (style == PathStyle::Windows ? '\\' : '/') + name;
}

std::string parentOf(const std::string& path, PathStyle style) {
  const std::string trimmed = withoutTrailingSeparators(path, style);
  const size_t root = rootLength(trimmed, style);
  // A root or an empty path has no parent.
  if (root >= trimmed.size()) return "";
  size_t cut = trimmed.size();
  while (cut > root && !separatesFolders(trimmed[cut - 1], style)) --cut;
  // A bare relative name such as "card" has no parent; "C:card" stops at its root and gives "C:".
  if (cut == 0) return "";
  // Trimming again turns "a//b" into "a", while "/card" keeps its root "/".
  return withoutTrailingSeparators(trimmed.substr(0, cut), style);
}

std::string lastName(const std::string& path, PathStyle style) {
  const std::string trimmed = withoutTrailingSeparators(path, style);
  const size_t root = rootLength(trimmed, style);
  if (root >= trimmed.size()) return "";
  size_t cut = trimmed.size();
  while (cut > root && !separatesFolders(trimmed[cut - 1], style)) --cut;
  return trimmed.substr(cut);
}

bool nameLiesWithin(const std::string& inner, const std::string& outer, PathStyle style) {
  const std::string a = withoutTrailingSeparators(inner, style);
  const std::string b = withoutTrailingSeparators(outer, style);
  // An empty outer holds nothing, and an inner shorter than outer cannot lie in it.
  if (b.empty() || a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    // "C:/card" and "C:\card" name one folder.
    const bool bothSeparate = separatesFolders(a[i], style) && separatesFolders(b[i], style);
    if (a[i] != b[i] && !bothSeparate) return false;
  }
  // The inner must end where outer ends or go on with a separator, so "/media/cardB" is not in
  // "/media/card"; a trimmed outer ends in a separator only when it is a root such as "C:\" or
  // "/".
  return a.size() == b.size() || separatesFolders(a[b.size()], style) ||
         separatesFolders(b.back(), style);
}

std::string joinEntry(const std::string& entry, const std::string& name) {
  return entry.empty() ? name : entry + "/" + name;
}

std::string realFolder(const std::string& path) {
  if (isFolder(path)) return absolutePath(path);
  const std::string trimmed = withoutTrailingSeparators(path);
  const std::string name = lastName(trimmed);
  std::string parent = parentOf(trimmed);
  // A bare name is resolved against "."; a path that is only a root against that root.
  if (parent.empty())
    parent = rootLength(trimmed) > 0 ? trimmed.substr(0, rootLength(trimmed)) : ".";
  // Only the parent goes through absolutePath; the last name is added as given.
  return joinPath(absolutePath(parent), name);
}
