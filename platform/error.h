// The error codes of the platform layer.
//
// Every function of platform/ that can fail returns 0 on success and
// otherwise a platform error code: errno on POSIX, GetLastError() on
// Windows. The code is never printed here; the caller names it with
// ErrorText, or asks what kind of failure it is with the predicates below,
// which hide which number means what on each system.
#ifndef KVFIX_PLATFORM_ERROR_H_
#define KVFIX_PLATFORM_ERROR_H_

#include <cstddef>

// Room for the system's text of an error code, its NUL included: more than
// the texts of the systems take.
inline constexpr std::size_t kErrorTextRoom = 512;

// The system's text of an error code, in storage of the caller's.
struct ErrorWords {
  char text[kErrorTextRoom];
};

// Returns the system's text for an error code of this layer, written into
// the caller's ErrorWords: no heap memory is taken, so the text is had also
// when memory has run out. Windows: "Unknown error N" for a code the system
// has no text for (or one longer than the room); its text's line end left
// out.
ErrorWords ErrorText(int error);

// The error code of the last failed call of this layer that returned a
// pointer (errno on POSIX, GetLastError() on Windows).
int LastErrorCode();

// True when an error code means that memory ran out.
bool IsNoMemory(int error);

// True when an error code means that the process (or the system) has as
// many files open as it may.
bool IsTooManyOpenFiles(int error);

// True when an error code means that a path is longer than the system
// takes (on Windows: past its limit of UTF-16 units).
bool IsPathTooLong(int error);

// True when an error code means that the file system may not be written
// at all: a read-only medium or mount.
bool IsReadOnlyMedium(int error);

// True when an error code means that a file or folder does not exist.
bool IsNotFound(int error);

// True when an error means source and target lie on different file systems.
bool IsCrossDevice(int error);

// True when an error of HardLinkIn means the link itself is refused here
// (no links on the file system, links across devices, the file has the
// most links it may have, the kernel's link protection), so that a copy
// has to stand in for it; not when the name is taken or access is denied.
bool IsLinkRefused(int error);

// True when an error says that a new name was already taken.
bool IsNameTaken(int error);

// True when an error says that another program holds the file open so
// that it cannot be opened so (Windows: a sharing violation); POSIX: never.
bool IsHeldByAnotherProgram(int error);

// True when an error of OpenNameForReadingIn says that the name is a
// symbolic link (or other reparse point), which it does not follow.
bool IsLinkNotFollowed(int error);

// Error codes for the checks before a repair to name what the step they
// stand for would meet: a name longer than the file system allows, a
// directory where a file is to go, a folder that may not be written, a name
// that is taken.
extern const int kNameTooLongError;
extern const int kIsDirectoryError;
extern const int kAccessDeniedError;
extern const int kFileExistsError;

#endif  // KVFIX_PLATFORM_ERROR_H_
