// The helpers that the POSIX files of the platform layer share: calls that
// repeat themselves through signals, regular files opened in a folder, a
// file's identity, the held folder's descriptor, and the caller.
#ifndef KVFIX_PLATFORM_POSIX_INTERNAL_H_
#define KVFIX_PLATFORM_POSIX_INTERNAL_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/file.h"
#include "platform/folder.h"

// open() that repeats the call when a signal interrupted it.
inline int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd without changing errno (for paths that already failed).
inline void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// fsync() that repeats the call when a signal interrupted it.
inline int SyncDescriptor(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// True when a sync error only says that this kind of file has nothing that
// could be synchronised (EINVAL: a special file or a directory of a file
// system without directory sync; ENOTSUP: the same from some file systems).
inline bool IsSyncNotApplicable(int error) { return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP; }

// openat() that repeats the call when a signal interrupted it.
inline int OpenAtRetrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens name in dir as a regular file for reading, without blocking on a
// FIFO there; returns the descriptor (blocking again) or -1 with errno set.
inline int OpenRegularAt(int dir, const char* name, struct stat* status, int extraFlags = 0) {
  int fd = OpenAtRetrying(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
  if (fd < 0) return -1;
  if (fstat(fd, status) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (!S_ISREG(status->st_mode)) {
    close(fd);
    errno = S_ISDIR(status->st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // Opened with no status flag but O_NONBLOCK (the access mode and the
  // flags of the opening are not changed by F_SETFL): clearing them all
  // makes reads block again, without a call to read them first.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

// Opens name in dir (AT_FDCWD: the current directory) as a regular file
// and returns a stream reading it, or null with errno set.
inline std::FILE* ReadStreamAt(int dir, const char* name) {
  struct stat status;
  int fd = OpenRegularAt(dir, name, &status);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

// Fills *id from a file's status.
inline void FileIdOf(const struct stat& status, FileId* id) {
  id->device = static_cast<std::uint64_t>(status.st_dev);
  id->index = static_cast<std::uint64_t>(status.st_ino);
}

// The caller's effective user and process number, asked of the system once
// per process: kvfix never changes either. A child made by fork asks
// anew, since its number is its own and it may change its user.
struct Caller {
  bool known = false;
  uid_t user = 0;
  pid_t process = 0;
};

struct Folder {
  int fd;
  bool readable = false;        // opened for reading, so that it lists itself
  mutable bool listed = false;  // a readable folder's descriptor was read from
  // The identity of the open folder, once asked: the file a descriptor
  // holds never changes, whatever is done to its names.
  mutable bool idKnown = false;
  mutable FileId id;
};

// The extended attribute that holds a file's access list, and the parts of
// its value: a 4-byte version, then entries of a 2-byte tag, 2-byte
// permission bits and a 4-byte user or group id, all little-endian.
constexpr const char* kAccessListAttribute = "system.posix_acl_access";

constexpr std::size_t kAccessListHeader = 4;

constexpr std::size_t kAccessListEntry = 8;

constexpr unsigned kTagNamedUser = 0x02;

constexpr unsigned kTagOwningGroup = 0x04;

constexpr unsigned kTagNamedGroup = 0x08;

constexpr unsigned kTagMask = 0x10;

constexpr unsigned kPermissionWrite = 0x02;

// The longest access list the refusal reads: far more entries than any
// folder carries.
constexpr std::size_t kMostAccessListBytes = kAccessListHeader + 1024 * kAccessListEntry;

// flock() that repeats the call when a signal interrupted it.
inline int LockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// True when an attribute call failed only because the file system keeps no
// such attributes.
inline bool IsAttributeUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Gives the open file fd the new name name in dir through the file itself:
// by /proc/self/fd, or by its descriptor where the process may reach files
// that way. Returns 0 or an errno value (EEXIST when name is taken).
inline int LinkOpenFile(int fd, int dir, const char* name) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) return error;
#ifdef AT_EMPTY_PATH
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return errno;
#endif
  return error;
}

// The caller of this process, asked of the system once (process-posix.cc).
const Caller& TheCaller();

// The caller's effective user.
uid_t CallerUser();

// Lets the caught signals break the calls under way, or not (again).
void LetInterruptionsBreakCalls(bool on);

#endif  // KVFIX_PLATFORM_POSIX_INTERNAL_H_
