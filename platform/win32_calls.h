// What the Windows halves of the file door share: how errors are read.
// Windows only.
#pragma once

#include <windows.h>

// A name the file system will not hold: too long, or characters it cannot store.
inline bool refusesName(DWORD error) {
  return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME;
}
