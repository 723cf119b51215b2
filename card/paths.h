// Paths as the card's front door takes them apart and puts them together:
// one rule for where a name ends and where a root begins, so that the
// checks that keep --to DEST and --report off the card, and the paths they
// compare, agree. A root is kept whole ("/", "C:\", "C:/", "\\server\share\"):
// trimmed to "C:" it would name the drive's current folder instead.
//
// Each takes the style of the paths it reads, the running system's by
// default; the tests read Windows paths on any system.
#pragma once

#include <cstddef>
#include <string>

enum class PathStyle { Posix, Windows };
#ifdef _WIN32
constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

bool separatesFolders(char c, PathStyle style = kNativePathStyle);
// How many leading characters of path are its root, with the separator
// that ends it: 1 for "/x", 3 for "C:\x", 2 for "C:x", 15 for
// "\\server\share\x"; 0 for a relative path.
size_t rootLength(const std::string& path, PathStyle style = kNativePathStyle);
// path without the separators that end it, a root kept whole.
std::string withoutTrailingSeparators(const std::string& path, PathStyle style = kNativePathStyle);
// name in folder, with one separator between them.
std::string joinPath(const std::string& folder, const std::string& name,
                     PathStyle style = kNativePathStyle);
// The folder that holds path, or "" at a root and for a bare name.
std::string parentOf(const std::string& path, PathStyle style = kNativePathStyle);
// The last name in path; "" for a root.
std::string lastName(const std::string& path, PathStyle style = kNativePathStyle);
// Whether inner is outer or lies inside it, by their names alone.
bool nameLiesWithin(const std::string& inner, const std::string& outer,
                    PathStyle style = kNativePathStyle);

// name in an entry of the card, as the history and the journal name it:
// '/' between names whatever the system.
std::string joinEntry(const std::string& entry, const std::string& name);

// The absolute name of a folder that may not exist yet, through its parent.
std::string realFolder(const std::string& path);
