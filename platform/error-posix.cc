// The error codes of error.h on POSIX systems: errno values and their words.
#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

ErrorWords ErrorText(int error) {
  ErrorWords words;
  std::snprintf(words.text, sizeof words.text, "%s", std::strerror(error));
  return words;
}

bool IsNoMemory(int error) { return error == ENOMEM; }

bool IsTooManyOpenFiles(int error) { return error == EMFILE || error == ENFILE; }

bool IsCrossDevice(int error) { return error == EXDEV; }

bool IsNotFound(int error) { return error == ENOENT; }

bool IsReadOnlyMedium(int error) { return error == EROFS; }

int LastErrorCode() { return errno; }

// EPERM: a file system without hard links (FAT and the like), or the
// kernel's link protection refusing a file of another owner; EXDEV: the two
// names on different mounts; EMLINK: the file has the most links it can
// have; ENOTSUP/EOPNOTSUPP and ENOSYS: network and user-space file systems
// without the operation.
bool IsLinkRefused(int error) {
  return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOSYS;
}

bool IsNameTaken(int error) { return error == EEXIST; }

bool IsLinkNotFollowed(int error) { return error == ELOOP; }

bool IsHeldByAnotherProgram(int /* error */) { return false; }

const int kNameTooLongError = ENAMETOOLONG;

const int kIsDirectoryError = EISDIR;

const int kAccessDeniedError = EACCES;

const int kFileExistsError = EEXIST;

bool IsPathTooLong(int error) { return error == ENAMETOOLONG; }
