// The error codes of error.h on Windows: GetLastError() values and their
// words.
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/error.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform/wide-win32.h"
#include "platform/win32-internal.h"

namespace {

// True when an error of HardLink means the volume has no hard links.
// ERROR_INVALID_FUNCTION: FAT and exFAT volumes; ERROR_NOT_SUPPORTED and
// ERROR_CALL_NOT_IMPLEMENTED: network and other file systems without the
// operation.
bool IsLinkUnsupported(int error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

ErrorWords ErrorText(int error) {
  ErrorWords words;
  wchar_t wide[kErrorTextRoom];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, static_cast<DWORD>(kErrorTextRoom), nullptr);
  if (length == 0) {
    std::snprintf(words.text, sizeof words.text, "Unknown error %d", error);
    return words;
  }
  // The system ends its messages with a line end.
  while (length > 0 && (wide[length - 1] == L'\n' || wide[length - 1] == L'\r' || wide[length - 1] == L' ')) --length;
  // The text is UTF-8, as every text the program prints.
  Utf8IntoBuffer(wide, length, words.text, sizeof words.text);
  return words;
}

bool IsCrossDevice(int error) { return error == ERROR_NOT_SAME_DEVICE; }

bool IsReadOnlyMedium(int error) { return error == ERROR_WRITE_PROTECT; }

bool IsNotFound(int error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool IsNoMemory(int error) { return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY; }

bool IsPathTooLong(int error) { return error == ERROR_FILENAME_EXCED_RANGE; }

int LastErrorCode() { return LastError(); }

bool IsLinkRefused(int error) {
  return IsLinkUnsupported(error) || error == ERROR_TOO_MANY_LINKS || error == ERROR_NOT_SAME_DEVICE;
}

const int kNameTooLongError = ERROR_FILENAME_EXCED_RANGE;

const int kIsDirectoryError = ERROR_DIRECTORY_NOT_SUPPORTED;

const int kAccessDeniedError = ERROR_ACCESS_DENIED;

const int kFileExistsError = ERROR_FILE_EXISTS;

bool IsNameTaken(int error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

bool IsLinkNotFollowed(int error) { return error == ERROR_CANT_ACCESS_FILE; }

bool IsHeldByAnotherProgram(int error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

bool IsTooManyOpenFiles(int error) { return error == ERROR_TOO_MANY_OPEN_FILES; }
