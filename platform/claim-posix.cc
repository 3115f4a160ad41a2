// The claim of claim.h on POSIX systems: the locked claim file on the
// current directory's temporary output, and whether others may change names
// in the current directory (its mode and access list).
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/claim.h"
#include "platform/file.h"
#include "platform/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/posix-internal.h"

namespace {

unsigned LittleEndianAt(const unsigned char* bytes, std::size_t n) {
  unsigned value = 0;
  for (std::size_t i = n; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// True when the access list in bytes (n of them) lets a user other than
// caller and the super-user, or a group other than group, write: a named
// entry, or the owning group when ownGroup is false, with the write bit
// that the mask lets through.
bool AccessListLetsOthersWrite(const unsigned char* bytes, std::size_t n, uid_t caller, gid_t group, bool ownGroup) {
  unsigned mask = kPermissionWrite;
  for (std::size_t at = kAccessListHeader; at + kAccessListEntry <= n; at += kAccessListEntry) {
    if (LittleEndianAt(bytes + at, 2) == kTagMask) mask = LittleEndianAt(bytes + at + 2, 2);
  }
  for (std::size_t at = kAccessListHeader; at + kAccessListEntry <= n; at += kAccessListEntry) {
    const unsigned tag = LittleEndianAt(bytes + at, 2);
    if ((LittleEndianAt(bytes + at + 2, 2) & mask & kPermissionWrite) == 0) continue;
    const auto id = static_cast<std::uint32_t>(LittleEndianAt(bytes + at + 4, 4));
    if (tag == kTagNamedUser && id != caller && id != 0) return true;
    if (tag == kTagNamedGroup && id != group) return true;
    if (tag == kTagOwningGroup && !ownGroup) return true;
  }
  return false;
}

// True when others than the caller (and the super-user) may write the
// folder of status (read as "."), its access list included.
bool OthersMayWrite(const struct stat& status) {
  if ((status.st_mode & S_ISVTX) != 0) return false;
  if ((status.st_mode & S_IWOTH) != 0) return true;
  const uid_t caller = CallerUser();
  const gid_t group = getegid();
  const bool ownGroup = status.st_gid == group;
  unsigned char list[kMostAccessListBytes];
  const ssize_t n = getxattr(".", kAccessListAttribute, list, sizeof list);
  if (n >= 0) return AccessListLetsOthersWrite(list, static_cast<std::size_t>(n), caller, group, ownGroup);
  // A list too long to read is taken to let others in.
  if (errno == ERANGE) return true;
  return (status.st_mode & S_IWGRP) != 0 && !ownGroup;
}

}  // namespace

bool CurrentDirectoryIsShared(char* path, std::size_t size) {
  struct stat status;
  if (stat(".", &status) != 0) return false;
  const uid_t caller = CallerUser();
  const bool otherOwner = status.st_uid != caller && status.st_uid != 0;
  if (!otherOwner && !OthersMayWrite(status)) return false;
  if (size > 0 && getcwd(path, size) == nullptr) std::snprintf(path, size, ".");
  return true;
}

const int kClaimBusy = EWOULDBLOCK;

namespace {

// Opens the output name of the claim for locking: the caller's own regular
// file there, or a new one made exclusively with mode 0600. Returns the
// descriptor, or -1 with errno set (EPERM: a file that is not the
// caller's).
// *status receives the file's status as it was opened, *made whether it
// was made by this call.
int OpenClaimFile(const char* name, struct stat* status, bool* made) {
  for (;;) {
    // Made anew where no file has the name (as after every run that ended),
    // else the file there opened, without following a link.
    int fd = OpenRetrying(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    *made = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      fd = OpenRetrying(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) continue;  // removed by another run meanwhile
    }
    if (fd < 0) return -1;
    if (fstat(fd, status) != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
    if (!S_ISREG(status->st_mode) || status->st_uid != CallerUser()) {
      close(fd);
      errno = EPERM;
      return -1;
    }
    return fd;
  }
}

// True while name names the open file fd.
bool StillNamed(const char* name, int fd) {
  struct stat named;
  struct stat open;
  return lstat(name, &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// The same for the open file of status, fd's status: a descriptor's file
// never changes, so its identity needs no second look.
bool StillNamedAs(const char* name, const struct stat& status) {
  struct stat named;
  return lstat(name, &named) == 0 && named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

// Locks the claim's file (waiting, or not) until a locked file is one that
// the claim's name still names: a run that ended removes its file, and the
// next one makes its own. Returns 0, kClaimBusy (not waiting; the file is
// held for the wait) or an errno value (nothing held).
int LockClaimFile(DirClaim* claim, bool wait) {
  for (;;) {
    // The identity of the file held, once known.
    struct stat opened;
    bool openedKnown = false;
    if (claim->handle < 0) {
      const int fd = OpenClaimFile(claim->name, &opened, &claim->made);
      if (fd < 0) return errno;
      claim->handle = fd;
      openedKnown = true;
    }
    const int fd = static_cast<int>(claim->handle);
    int error = LockRetrying(fd, LOCK_EX | LOCK_NB);
    // A file that others may have opened (a copy left with wider
    // permissions than kvfix gives it) may be held locked by them: it is
    // waited for only when it is private.
    struct stat status;
    if (error == EWOULDBLOCK && (fstat(fd, &status) != 0 || (status.st_mode & 077) != 0)) {
      // A copy that another run has put in place takes the base's access
      // rights once it no longer has the claim's name: the file the name
      // leads to now is the one to claim.
      if (!StillNamed(claim->name, fd)) {
        ReleaseClaim(claim);
        continue;
      }
      error = EPERM;
    }
    if (error == EWOULDBLOCK && !wait) return kClaimBusy;
    // An interruption ends the wait: while it lasts, the signals break
    // the lock call instead of letting it go on.
    if (error == EWOULDBLOCK) {
      LetInterruptionsBreakCalls(true);
      do {
        error = Interrupted() ? EINTR : flock(fd, LOCK_EX) == 0 ? 0 : errno;
      } while (error == EINTR && !Interrupted());
      LetInterruptionsBreakCalls(false);
    }
    if (error != 0) {
      ReleaseClaim(claim);
      return error;
    }
    if (openedKnown ? StillNamedAs(claim->name, opened) : StillNamed(claim->name, fd)) return 0;
    ReleaseClaim(claim);
  }
}

}  // namespace

int TryClaimCurrentDirectory(DirClaim* claim) {
  ReleaseClaim(claim);
  if (claim->name == nullptr) return EINVAL;
  return LockClaimFile(claim, false);
}

int WaitClaimCurrentDirectory(DirClaim* claim) {
  if (claim->handle < 0) return EBADF;
  return LockClaimFile(claim, true);
}

void ReleaseClaim(DirClaim* claim) {
  // Closing the only descriptor of the file releases its lock.
  if (claim->handle >= 0) close(static_cast<int>(claim->handle));
  claim->handle = -1;
  claim->made = false;
}

void RemoveUnusedClaimFile(DirClaim* claim) {
  if (claim->handle < 0 || claim->name == nullptr) return;
  struct stat status;
  if (fstat(static_cast<int>(claim->handle), &status) != 0 || status.st_size != 0 || status.st_nlink != 1) return;
  RemoveIfNames(claim->name, claim->handle);
}

int ClaimNewOutput(DirClaim* claim, FileHandle output) {
  const int fd = static_cast<int>(output);
  const int error = LockRetrying(fd, LOCK_EX | LOCK_NB);
  if (error == EWOULDBLOCK) return kClaimBusy;
  if (error != 0) return 0;  // no locks here: the run goes on unclaimed
  // The claim holds the new file from now on; the old one is let go.
  const int held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return 0;
  ReleaseClaim(claim);
  claim->handle = held;
  return 0;
}

std::FILE* OutputOfClaim(const DirClaim* claim, FileHandle* kept) {
  *kept = kNoFile;
  if (claim->handle < 0) return nullptr;
  const int fd = static_cast<int>(claim->handle);
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_nlink != 1 || (status.st_mode & 077) != 0 ||
      fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0) {
    return nullptr;
  }
  if (ftruncate(fd, 0) != 0) return nullptr;
  // The claim's file has no status flag but O_NONBLOCK (OpenClaimFile).
  if (fcntl(fd, F_SETFL, 0) != 0) return nullptr;
  // Both descriptors share the lock with the claim's own, and are never
  // standard ones.
  const int forStream = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (forStream < 0) return nullptr;
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = second >= 0 ? fdopen(forStream, "wb") : nullptr;
  if (stream == nullptr) {
    if (second >= 0) close(second);
    close(forStream);
    return nullptr;
  }
  *kept = second;
  return stream;
}

bool CurrentDirectoryRemoved() {
  struct stat here;
  return stat(".", &here) == 0 && here.st_nlink == 0;
}

bool CanReplaceLeftover(const char* path) {
  struct stat leftover;
  if (lstat(path, &leftover) != 0) return errno == ENOENT;
  if (S_ISDIR(leftover.st_mode)) return false;
  if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct stat here;
  if (stat(".", &here) != 0) return false;
  // In a sticky directory only the file's owner, the directory's owner and
  // the super-user may remove it.
  const uid_t self = CallerUser();
  return (here.st_mode & S_ISVTX) == 0 || self == 0 || leftover.st_uid == self || here.st_uid == self;
}
