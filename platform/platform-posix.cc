// The platform layer on POSIX systems (Linux with the GNU C Library first).
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/statvfs.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/alloc.h"
#include "platform/platform-internal.h"

const char kPathSeparator = '/';
const std::size_t kMaxPathLength = PATH_MAX - 1;

namespace {

// open() that repeats the call when a signal interrupted it.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd without changing errno (for paths that already failed).
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Removes path without changing errno (for paths that already failed).
void UnlinkKeepingErrno(const char* path) {
  int saved = errno;
  unlink(path);
  errno = saved;
}

// fsync() that repeats the call when a signal interrupted it.
int SyncDescriptor(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// True when a sync error only says that this kind of file has nothing that
// could be synchronised (EINVAL: a special file or a directory of a file
// system without directory sync; ENOTSUP: the same from some file systems).
bool IsSyncNotApplicable(int error) { return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP; }

// openat() that repeats the call when a signal interrupted it.
int OpenAtRetrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens name in dir as a regular file for reading, without blocking on a
// FIFO there; returns the descriptor (blocking again) or -1 with errno set.
int OpenRegularAt(int dir, const char* name, struct stat* status, int extraFlags = 0) {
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
std::FILE* ReadStreamAt(int dir, const char* name) {
  struct stat status;
  int fd = OpenRegularAt(dir, name, &status);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

// Fills *id from a file's status.
void FileIdOf(const struct stat& status, FileId* id) {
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
Caller theCaller;

extern "C" void ForgetCaller() { theCaller.known = false; }

const Caller& TheCaller() {
  static const bool forgetsOnFork = pthread_atfork(nullptr, nullptr, ForgetCaller) == 0;
  if (!theCaller.known || !forgetsOnFork) {
    theCaller.user = geteuid();
    theCaller.process = getpid();
    theCaller.known = true;
  }
  return theCaller;
}

uid_t CallerUser() { return TheCaller().user; }

}  // namespace

ErrorWords ErrorText(int error) {
  ErrorWords words;
  std::snprintf(words.text, sizeof words.text, "%s", std::strerror(error));
  return words;
}

bool IsNoMemory(int error) { return error == ENOMEM; }

bool IsTooManyOpenFiles(int error) { return error == EMFILE || error == ENFILE; }

// --- Files -------------------------------------------------------------------

std::FILE* OpenForReading(const char* path) { return ReadStreamAt(AT_FDCWD, path); }

int FlushToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return errno;
  int error = SyncDescriptor(fileno(stream));
  return IsSyncNotApplicable(error) ? 0 : error;
}

int RemoveFile(const char* path) { return unlink(path) == 0 ? 0 : errno; }

bool PathExists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

const int kNotTheFile = EXDEV + 1000;

int GetFileId(const char* path, FileId* id) {
  struct stat status;
  if (stat(path, &status) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

bool IsCrossDevice(int error) { return error == EXDEV; }

bool IsNotFound(int error) { return error == ENOENT; }

bool IsReadOnlyMedium(int error) { return error == EROFS; }

// --- Directory listing ---------------------------------------------------------

struct Folder {
  int fd;
  bool readable = false;        // opened for reading, so that it lists itself
  mutable bool listed = false;  // a readable folder's descriptor was read from
  // The identity of the open folder, once asked: the file a descriptor
  // holds never changes, whatever is done to its names.
  mutable bool idKnown = false;
  mutable FileId id;
};

// The folder of a listing is the listing's own descriptor (not owned).
struct DirListing {
  DIR* dir;
  Folder folder;
  unsigned char lastType;
  const char* lastName;
};

DirListing* OpenDirListing(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return nullptr;
  DirListing* listing = new (std::nothrow) DirListing{dir, Folder{dirfd(dir)}, DT_UNKNOWN, nullptr};
  if (listing == nullptr) {
    closedir(dir);
    errno = ENOMEM;
  }
  return listing;
}

const char* ReadDirEntry(DirListing* listing) {
  struct dirent* entry = readdir(listing->dir);
  if (entry == nullptr) return nullptr;
  listing->lastType = entry->d_type;
  listing->lastName = entry->d_name;
  return entry->d_name;
}

bool LastEntryIsLink(DirListing* listing) {
  if (listing->lastName == nullptr) return false;
  if (listing->lastType != DT_UNKNOWN) return listing->lastType == DT_LNK;
  // File systems that do not tell the type in the listing.
  struct stat status;
  return fstatat(listing->folder.fd, listing->lastName, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

const Folder* ListedFolder(const DirListing* listing) { return &listing->folder; }

int CloseDirListing(DirListing* listing) {
  if (listing == nullptr) return 0;
  int error = closedir(listing->dir) == 0 ? 0 : errno;
  delete listing;
  return error;
}

// --- Terminals and write access -----------------------------------------------

bool IsTerminal(std::FILE* stream) {
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

bool CannotShowOnTerminal(std::FILE* stream) {
  const int fd = fileno(stream);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return false;
  return S_ISREG(status.st_mode) || ((S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) && isatty(fd) != 1);
}

bool CanWriteFolder(const char* path) { return FolderWriteErrorAt(path) == 0; }

int FolderWriteErrorAt(const char* path) { return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno; }

// --- Start-up --------------------------------------------------------------

void OpenNullOnClosedStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since every lower one is open.
    int null = OpenRetrying("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

namespace {

// The signal of the first interruption, 0 before it.
volatile sig_atomic_t interruption = 0;

extern "C" void OnInterruption(int signalNumber) {
  if (interruption != 0) {
    // A second one: at once, by the signal's own action (it is delivered
    // when the handler returns).
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return;
  }
  interruption = signalNumber;
}

// The signals that CatchInterruptions caught.
bool caught[NSIG] = {};

// Installs the handler for the caught signals: calls under way go on
// through a signal (SA_RESTART), the run asking for the flag between its
// steps, unless breakCalls, for a wait that only an interruption may end.
void InstallHandler(bool breakCalls) {
  struct sigaction action {};
  action.sa_handler = OnInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = breakCalls ? 0 : SA_RESTART;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    if (caught[signalNumber]) sigaction(signalNumber, &action, nullptr);
  }
}

// Lets the caught signals break the calls under way, or not (again).
void LetInterruptionsBreakCalls(bool on) { InstallHandler(on); }

}  // namespace

void CatchInterruptions() {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    caught[signalNumber] = sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler != SIG_IGN;
  }
  InstallHandler(false);
}

bool Interrupted() { return interruption != 0; }

void EndByInterruption() {
  const int signalNumber = interruption != 0 ? interruption : SIGTERM;
  std::fflush(stdout);
  std::fflush(stderr);
  signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

long long OpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1LL << 62;
  return static_cast<long long>(limit.rlim_cur);
}

namespace {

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

// --- The claim on the current directory's temporary output -------------------

const int kClaimBusy = EWOULDBLOCK;

namespace {

// flock() that repeats the call when a signal interrupted it.
int LockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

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

// --- Open files and folders ---------------------------------------------------

namespace {

// Descriptors of folders are opened only to reach names in them: O_PATH
// asks for no read permission, just as a path through the folder would not.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

Folder* FolderOfDescriptor(int fd) {
  if (fd < 0) return nullptr;
  Folder* folder = new (std::nothrow) Folder{fd};
  if (folder == nullptr) {
    close(fd);
    errno = ENOMEM;
  }
  return folder;
}

// Gives the open file target the owner of status, where the caller may.
void CarryOwner(const struct stat& status, int target) {
  struct stat targetStatus;
  if (fstat(target, &targetStatus) != 0) return;
  if (targetStatus.st_uid != status.st_uid || targetStatus.st_gid != status.st_gid) {
    // Only the super-user may give a file away; for anyone else the
    // repair keeps the caller as its owner, which is no failure.
    if (fchown(target, status.st_uid, status.st_gid) != 0) return;
  }
}

// The value of the attribute name of fd in a heap block of *size bytes;
// null (errno set) when it cannot be read.
HeapPtr<char> AttributeValue(int fd, const char* name, std::size_t* size) {
  for (;;) {
    const ssize_t length = fgetxattr(fd, name, nullptr, 0);
    if (length < 0) return nullptr;
    HeapPtr<char> value(static_cast<char*>(AllocBytes(static_cast<std::size_t>(length))));
    if (!value) {
      errno = ENOMEM;
      return nullptr;
    }
    const ssize_t got = fgetxattr(fd, name, value.get(), static_cast<std::size_t>(length));
    if (got >= 0) {
      *size = static_cast<std::size_t>(got);
      return value;
    }
    if (errno != ERANGE) return nullptr;  // ERANGE: it grew meanwhile
  }
}

// The names of fd's extended attributes, one after another with a NUL
// after each, in a heap block of *size bytes; null (errno set) when they
// cannot be listed.
HeapPtr<char> AttributeNames(int fd, std::size_t* size) {
  for (;;) {
    const ssize_t length = flistxattr(fd, nullptr, 0);
    if (length <= 0) return nullptr;  // none at all, or not listed
    HeapPtr<char> names(static_cast<char*>(AllocBytes(static_cast<std::size_t>(length))));
    if (!names) {
      errno = ENOMEM;
      return nullptr;
    }
    const ssize_t got = flistxattr(fd, names.get(), static_cast<std::size_t>(length));
    if (got >= 0) {
      *size = static_cast<std::size_t>(got);
      return names;
    }
    if (errno != ERANGE) return nullptr;
  }
}

// True when an attribute call failed only because the file system keeps no
// such attributes.
bool IsAttributeUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Gives target every extended attribute of source but the access lists,
// where target's file system and the caller's rights allow.
void CarryOtherAttributes(int source, int target) {
  std::size_t size = 0;
  HeapPtr<char> names = AttributeNames(source, &size);
  if (!names) return;
  for (const char* name = names.get(); name < names.get() + size; name += std::strlen(name) + 1) {
    if (std::strncmp(name, "system.posix_acl_", 17) == 0) continue;
    std::size_t length = 0;
    HeapPtr<char> value = AttributeValue(source, name, &length);
    if (value) fsetxattr(target, name, value.get(), length, 0);
  }
}

// Gives target the access list of source, or none when source has none (a
// new file may have taken one from its folder's default). Returns 0 or an
// errno value.
int CarryAccessList(int source, int target) {
  std::size_t length = 0;
  HeapPtr<char> value = AttributeValue(source, kAccessListAttribute, &length);
  if (!value) {
    if (errno != ENODATA && !IsAttributeUnsupported(errno)) return errno;
    // Nothing to carry: the permission bits say it all.
    if (fremovexattr(target, kAccessListAttribute) == 0 || errno == ENODATA || IsAttributeUnsupported(errno)) {
      return 0;
    }
    return errno;
  }
  return fsetxattr(target, kAccessListAttribute, value.get(), length, 0) == 0 ? 0 : errno;
}

// True when an error of open(O_TMPFILE) means the file system or kernel
// has no unnamed files.
bool IsUnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Gives the open file fd the new name name in dir through the file itself:
// by /proc/self/fd, or by its descriptor where the process may reach files
// that way. Returns 0 or an errno value (EEXIST when name is taken).
int LinkOpenFile(int fd, int dir, const char* name) {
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

}  // namespace

int CloseFile(FileHandle file) {
  if (file < 0) return 0;
  return close(static_cast<int>(file)) == 0 ? 0 : errno;
}

int OpenFileHandle(const char* path, FileHandle* file) {
  *file = kNoFile;
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat status;
  int error = fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (error != 0) {
    close(fd);
    return error;
  }
  *file = fd;
  return 0;
}

int LastErrorCode() { return errno; }

std::FILE* CreateOutputFile(const char* path, FileHandle* kept) {
  *kept = kNoFile;
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // The second descriptor is never one of the standard ones.
  int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = second >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    // The file was made by this call a moment ago: take it away again.
    if (second >= 0) CloseKeepingErrno(second);
    CloseKeepingErrno(fd);
    UnlinkKeepingErrno(path);
    return nullptr;
  }
  *kept = second;
  return stream;
}

int GetHandleId(FileHandle file, FileId* id) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

int GetStreamId(std::FILE* stream, FileId* id) { return GetHandleId(fileno(stream), id); }

int GetNameId(const char* path, FileId* id) {
  struct stat status;
  if (lstat(path, &status) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

Folder* OpenFolder(const char* path) { return FolderOfDescriptor(OpenRetrying(path, kFolderFlags)); }

namespace {

// Puts the folder part of path into parent: its last separator kept, so
// that "/name" gives "/", and "." for a bare name. False (ENAMETOOLONG)
// when it does not fit.
bool FolderPartOf(const char* path, char (&parent)[PATH_MAX]) {
  const char* name = LastPathPart(path);
  if (name == path) {
    std::memcpy(parent, ".", sizeof ".");
    return true;
  }
  const std::size_t length = static_cast<std::size_t>(name - path);
  if (length >= sizeof parent) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  return true;
}

}  // namespace

Folder* OpenFolderOf(const char* path) {
  char parent[PATH_MAX];
  return FolderPartOf(path, parent) ? OpenFolder(parent) : nullptr;
}

Folder* OpenSubfolder(const Folder* parent, const char* name, const char* /* path */, bool followLink) {
  return FolderOfDescriptor(OpenAtRetrying(parent->fd, name, kFolderFlags | (followLink ? 0 : O_NOFOLLOW)));
}

Folder* OpenFolderOfIn(const Folder* folder, const char* path) {
  char parent[PATH_MAX];
  return FolderPartOf(path, parent) ? FolderOfDescriptor(OpenAtRetrying(folder->fd, parent, kFolderFlags)) : nullptr;
}

int GetFolderId(const Folder* folder, FileId* id) {
  if (!folder->idKnown) {
    const int error = GetHandleId(folder->fd, &folder->id);
    if (error != 0) return error;
    folder->idKnown = true;
  }
  *id = folder->id;
  return 0;
}

void CloseFolder(Folder* folder) {
  if (folder == nullptr) return;
  close(folder->fd);
  delete folder;
}

const char* LastPathPart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

std::FILE* OpenForReadingIn(const Folder* folder, const char* name) { return ReadStreamAt(folder->fd, name); }

std::FILE* OpenNameForReadingIn(const Folder* folder, const char* name) {
  struct stat status;
  int fd = OpenRegularAt(folder->fd, name, &status, O_NOFOLLOW);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

namespace {

// The access list of an open file in its attribute's bytes.
struct AccessList {
  unsigned char bytes[kMostAccessListBytes];
  std::size_t size = 0;  // 0: none
};

// Reads the access list of the open file fd into *list. Returns false when
// it cannot be read (too long included).
bool ReadAccessList(int fd, AccessList* list) {
  const ssize_t n = fgetxattr(fd, kAccessListAttribute, list->bytes, sizeof list->bytes);
  list->size = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n >= 0 || errno == ENODATA || IsAttributeUnsupported(errno);
}

}  // namespace

bool IsTrustedBackupOf(std::FILE* backup, std::FILE* base) {
  struct stat kept;
  struct stat now;
  const int backupFd = fileno(backup);
  const int baseFd = fileno(base);
  if (fstat(backupFd, &kept) != 0 || fstat(baseFd, &now) != 0 || kept.st_uid != now.st_uid) return false;
  const mode_t othersWrite = S_IWGRP | S_IWOTH;
  if ((kept.st_mode & othersWrite & ~now.st_mode) != 0) return false;
  if ((kept.st_mode & S_IWGRP) != 0 && kept.st_gid != now.st_gid) return false;
  static AccessList backupList;
  static AccessList baseList;
  if (!ReadAccessList(backupFd, &backupList)) return false;
  if (backupList.size == 0) return true;
  return ReadAccessList(baseFd, &baseList) && baseList.size == backupList.size &&
         std::memcmp(baseList.bytes, backupList.bytes, baseList.size) == 0;
}

bool IsDirectoryIn(const Folder* folder, const char* name) {
  struct stat status;
  return fstatat(folder->fd, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

bool LeadsToAnotherUser(const Folder* folder, const char* name) {
  struct stat link;
  struct stat target;
  if (fstatat(folder->fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (fstatat(folder->fd, name, &target, 0) != 0) return false;
  return target.st_uid != link.st_uid && target.st_uid != CallerUser();
}

bool OpenedForAnotherUser(const Folder* folder, const char* name, std::FILE* opened) {
  struct stat file;
  struct stat named;
  if (fstat(fileno(opened), &file) != 0 || file.st_uid == CallerUser()) return false;
  if (fstatat(folder->fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return file.st_uid != named.st_uid;
}

int GetFileIdIn(const Folder* folder, const char* name, FileId* id) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, 0) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

const int kNotALink = EINVAL;

int ReadLinkIn(const Folder* folder, const char* name, char* target, std::size_t size) {
  const ssize_t n = readlinkat(folder->fd, name, target, size);
  if (n < 0) return errno;  // EINVAL (kNotALink): no symbolic link
  if (static_cast<std::size_t>(n) >= size) return ENAMETOOLONG;
  target[n] = '\0';
  return 0;
}

int GetNameIdIn(const Folder* folder, const char* name, FileId* id) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

int CarryAttributes(FileHandle source, FileHandle target) {
  const int from = static_cast<int>(source);
  const int to = static_cast<int>(target);
  struct stat status;
  if (fstat(from, &status) != 0) return errno;
  // The access list first, so that a failure leaves target as it was; then
  // the owner, since changing it clears set-user-ID and file capabilities;
  // the bits last, since the access list sets some of them.
  const int error = CarryAccessList(from, to);
  if (error != 0) return error;
  CarryOwner(status, to);
  CarryOtherAttributes(from, to);
  fchmod(to, status.st_mode & 07777);
  return 0;
}

int KeepStreamHandle(std::FILE* stream, FileHandle* kept) {
  // The second descriptor is never one of the standard ones.
  const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
  *kept = fd;
  return fd < 0 ? errno : 0;
}

int HardLinkIn(const Folder* folder, const char* name, const char* newName) {
  return linkat(folder->fd, name, folder->fd, newName, 0) == 0 ? 0 : errno;
}

// EPERM: a file system without hard links (FAT and the like), or the
// kernel's link protection refusing a file of another owner; EXDEV: the two
// names on different mounts; EMLINK: the file has the most links it can
// have; ENOTSUP/EOPNOTSUPP and ENOSYS: network and user-space file systems
// without the operation.
bool IsLinkRefused(int error) {
  return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOSYS;
}

bool CanLinkOpenFiles() { return true; }

int LinkOpenFileIn(FileHandle file, const Folder* folder, const char* name) {
  return LinkOpenFile(static_cast<int>(file), folder->fd, name);
}

bool IsNameTaken(int error) { return error == EEXIST; }

bool IsLinkNotFollowed(int error) { return error == ELOOP; }

bool IsHeldByAnotherProgram(int /* error */) { return false; }

int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name) {
  return renameat(AT_FDCWD, fromPath, folder->fd, name) == 0 ? 0 : errno;
}

// --- Primitives of the shared algorithms -----------------------------------------

const int kNoMemoryError = ENOMEM;
const int kWriteStalledError = EIO;
const int kNoUnnamedFiles = ENOTSUP;

namespace {

// Repeats a read() or write() that a signal interrupted. Returns 0 or an
// errno value; *done receives how many bytes it moved.
template <typename Transfer>
int TransferRetrying(Transfer transfer, std::size_t* done) {
  ssize_t result;
  do {
    result = transfer();
  } while (result < 0 && errno == EINTR);
  if (result < 0) return errno;
  *done = static_cast<std::size_t>(result);
  return 0;
}

}  // namespace

int ReadSome(FileHandle file, char* data, std::size_t n, std::size_t* got) {
  return TransferRetrying([&] { return read(static_cast<int>(file), data, n); }, got);
}

int WriteSome(FileHandle file, const char* data, std::size_t n, std::size_t* written) {
  return TransferRetrying([&] { return write(static_cast<int>(file), data, n); }, written);
}

int RewindFile(FileHandle file) { return lseek(static_cast<int>(file), 0, SEEK_SET) == 0 ? 0 : errno; }

int SyncFile(FileHandle file) {
  int error = SyncDescriptor(static_cast<int>(file));
  return IsSyncNotApplicable(error) ? 0 : error;
}

int OpenRegularIn(const Folder* folder, const char* name, FileHandle* file) {
  struct stat status;
  int fd = OpenRegularAt(folder->fd, name, &status);
  *file = fd;
  return fd < 0 ? errno : 0;
}

int CreateNewIn(const Folder* folder, const char* name, FileHandle* file) {
  int fd = OpenAtRetrying(folder->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  *file = fd;
  return fd < 0 ? errno : 0;
}

int KeepLockedHandle(FileHandle file, FileHandle* kept) {
  *kept = kNoFile;
  const int fd = static_cast<int>(file);
  // Without locks here, the copy goes on unheld.
  if (LockRetrying(fd, LOCK_EX | LOCK_NB) != 0) return 0;
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (second < 0) return errno;
  *kept = second;
  return 0;
}

bool NoRunHolds(std::FILE* file) {
  const int fd = fileno(file);
  if (LockRetrying(fd, LOCK_EX | LOCK_NB) != 0) return false;
  LockRetrying(fd, LOCK_UN);
  return true;
}

int RenameInFolder(const Folder* folder, const char* from, const char* to) {
  return renameat(folder->fd, from, folder->fd, to) == 0 ? 0 : errno;
}

int ExchangeInFolder(const Folder* folder, const char* a, const char* b) {
  return renameat2(folder->fd, a, folder->fd, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool IsExchangeUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

namespace {

void StampOf(const struct stat& status, FileStamp* stamp) {
  stamp->size = static_cast<std::int64_t>(status.st_size);
  stamp->modifiedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

}  // namespace

int GetHandleStamp(FileHandle file, FileStamp* stamp, FileId* id) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) return errno;
  StampOf(status, stamp);
  if (id != nullptr) FileIdOf(status, id);
  return 0;
}

int GetNameStampIn(const Folder* folder, const char* name, FileId* id, FileStamp* stamp) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  FileIdOf(status, id);
  StampOf(status, stamp);
  return 0;
}

int CreateUnnamedIn(const Folder* folder, FileHandle* file) {
  *file = kNoFile;
#ifdef O_TMPFILE
  int fd = OpenAtRetrying(folder->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return IsUnnamedUnsupported(errno) ? kNoUnnamedFiles : errno;
  *file = fd;
  return 0;
#else
  (void)folder;
  return kNoUnnamedFiles;
#endif
}

int NameUnnamedIn(FileHandle file, const Folder* folder, const char* name) {
  int error = LinkOpenFile(static_cast<int>(file), folder->fd, name);
  // A refused link (no links here, link protection) leaves only the way
  // through a name.
  return IsLinkRefused(error) ? kNoUnnamedFiles : error;
}

namespace {

// True when name in dir (a link not followed) is the open file fd.
bool NamesDescriptorAt(int dir, const char* name, int fd) {
  struct stat named;
  struct stat open;
  return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// True when the folder dir keeps every name made in it: an append-only
// folder (Linux: chattr +a), in which no name can be removed or moved out.
bool KeepsNamesAt(int dir) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool keeps = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(fd);
  return keeps;
#else
  (void)dir;
  return false;
#endif
}

// KeepsNamesAt for the current directory, asked once per run: kvfix never
// changes its current directory.
bool CurrentDirectoryKeepsNamesCached() {
  static const bool keeps = KeepsNamesAt(AT_FDCWD);
  return keeps;
}

// A folder of this process beside a name to be removed, mode 0700 and the
// caller's, so that no other user can change the names in it: the name is
// moved in there and looked at where nobody else can swap it.
struct PrivateFolder {
  int fd = -1;
  char name[64] = {};
  struct stat status {};  // the folder's status as it was made
};

// Makes the private folder in dir, under the first free name of this
// process. Returns 0 or an errno value.
int MakePrivateFolder(int dir, PrivateFolder* folder) {
  for (unsigned n = 0; n < 100; ++n) {
    std::snprintf(folder->name, sizeof folder->name, ".kvfix-%ld-%u.removing", static_cast<long>(TheCaller().process),
                  n);
    if (mkdirat(dir, folder->name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    const int fd = OpenAtRetrying(dir, folder->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // Locked while it lives: a folder that no live run holds locked is an
    // interrupted run's (SweepRemovingFolders).
    struct stat& status = folder->status;
    if (fstat(fd, &status) == 0 && status.st_uid == CallerUser() && (status.st_mode & 077) == 0) {
      const int error = LockRetrying(fd, LOCK_EX | LOCK_NB);
      if (error == 0) {
        folder->fd = fd;
        return 0;
      }
      if (error != EWOULDBLOCK) {
        // No locks here: no later run could tell this folder from a live
        // run's, so it goes again at once, and the removal does without.
        if (NamesDescriptorAt(dir, folder->name, fd)) unlinkat(dir, folder->name, AT_REMOVEDIR);
        close(fd);
        return error;
      }
    }
    // Another folder took the name at once: it is not this run's.
    close(fd);
  }
  return EEXIST;
}

// Removes the private folder, empty again, while its name still leads to
// it, and closes it.
void RemovePrivateFolder(int dir, PrivateFolder* folder) {
  // The folder's identity is the one it was made with.
  struct stat named;
  if (fstatat(dir, folder->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == folder->status.st_dev &&
      named.st_ino == folder->status.st_ino) {
    unlinkat(dir, folder->name, AT_REMOVEDIR);
  }
  close(folder->fd);
  folder->fd = -1;
}

// Gives the file held as held in folder back its name in dir, never in
// place of a file that took the name meanwhile. Returns 0 or an errno
// value (the file then stays in folder).
int PutBack(const PrivateFolder& folder, const char* held, int dir, const char* name) {
  if (renameat2(folder.fd, held, dir, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No such rename on this file system: a new link, then the held one goes.
  if (linkat(folder.fd, held, dir, name, 0) != 0) return errno;
  return unlinkat(folder.fd, held, 0) == 0 ? 0 : errno;
}

// Removes name in dir when it names the open file fd (RemoveIfNames).
int RemoveIfNamesAt(int dir, const char* name, int fd) {
  // Where no name can be removed, no private folder is made: it could not
  // be removed again either.
  const bool keeps = dir == AT_FDCWD ? CurrentDirectoryKeepsNamesCached() : KeepsNamesAt(dir);
  PrivateFolder aside;
  if (keeps || MakePrivateFolder(dir, &aside) != 0) {
    // No folder of its own here: a look and then the removal.
    if (!NamesDescriptorAt(dir, name, fd)) return kNotTheFile;
    return unlinkat(dir, name, 0) == 0 ? 0 : errno;
  }
  constexpr const char* kHeld = "held";
  int error = renameat(dir, name, aside.fd, kHeld) == 0 ? 0 : errno;
  if (error == 0 && NamesDescriptorAt(aside.fd, kHeld, fd)) {
    error = unlinkat(aside.fd, kHeld, 0) == 0 ? 0 : errno;
  } else if (error == 0) {
    // Another file was swapped in: it goes back under its name; where that
    // cannot be, it keeps the name in the private folder, which stays.
    error = kNotTheFile;
    if (PutBack(aside, kHeld, dir, name) != 0) {
      close(aside.fd);
      return error;
    }
  }
  RemovePrivateFolder(dir, &aside);
  return error;
}

}  // namespace

int RemoveIfNames(const char* path, FileHandle file) {
  const char* name = LastPathPart(path);
  if (name == path) return RemoveIfNamesAt(AT_FDCWD, path, static_cast<int>(file));
  Folder* folder = OpenFolderOf(path);
  if (folder == nullptr) return errno;
  const int error = RemoveIfNamesAt(folder->fd, name, static_cast<int>(file));
  CloseFolder(folder);
  return error;
}

bool CurrentDirectoryKeepsNames() { return CurrentDirectoryKeepsNamesCached(); }

std::FILE* CreateUnnamedOutput(FileHandle* kept) {
  *kept = kNoFile;
#ifdef O_TMPFILE
  const int fd = OpenRetrying(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Locked as a claimed copy is, so that a name it gets beside its base is
  // known as a live run's (NoRunHolds); without locks here it goes unheld.
  LockRetrying(fd, LOCK_EX | LOCK_NB);
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = second >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    if (second >= 0) CloseKeepingErrno(second);
    CloseKeepingErrno(fd);
    return nullptr;
  }
  *kept = second;
  return stream;
#else
  errno = EOPNOTSUPP;
  return nullptr;
#endif
}

namespace {

// True when name is ".kvfix-<digits>-<digits>.removing", the name of a
// private folder of MakePrivateFolder.
bool IsRemovingFolderName(const char* name) {
  constexpr const char* kStart = ".kvfix-";
  constexpr const char* kEnd = ".removing";
  const std::size_t length = std::strlen(name);
  const std::size_t start = std::strlen(kStart);
  const std::size_t end = std::strlen(kEnd);
  if (length <= start + end || std::strncmp(name, kStart, start) != 0 || std::strcmp(name + length - end, kEnd) != 0) {
    return false;
  }
  int dashes = 0;
  for (std::size_t i = start; i < length - end; ++i) {
    if (name[i] == '-' && i > start && name[i - 1] != '-') {
      ++dashes;
    } else if (name[i] < '0' || name[i] > '9') {
      return false;
    }
  }
  return dashes == 1 && name[length - end - 1] != '-';
}

// Removes the private folder name of the current directory, open as fd and
// locked by this process: the name held in it first, when it is the
// caller's. Returns true when the folder is gone.
bool RemoveLeftFolder(const char* name, int fd) {
  struct stat held;
  if (fstatat(fd, "held", &held, AT_SYMLINK_NOFOLLOW) == 0) {
    // A file of another user that was swapped in and could not be put
    // back stays with its folder.
    if (held.st_uid != CallerUser() || unlinkat(fd, "held", 0) != 0) return false;
  }
  return NamesDescriptorAt(AT_FDCWD, name, fd) && unlinkat(AT_FDCWD, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int SweepRemovingFolders(void (*removed)(void* context, const char* name), void* context) {
  DIR* dir = opendir(".");
  if (dir == nullptr) return errno;
  while (const dirent* entry = readdir(dir)) {
    if (!IsRemovingFolderName(entry->d_name)) continue;
    const int fd = OpenAtRetrying(AT_FDCWD, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    // Only a folder of the caller's that no live run holds.
    if (fstat(fd, &status) == 0 && status.st_uid == CallerUser() && (status.st_mode & 077) == 0 &&
        LockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && RemoveLeftFolder(entry->d_name, fd)) {
      removed(context, entry->d_name);
    }
    close(fd);
  }
  closedir(dir);
  return 0;
}

int RemoveOwnLeftover(const char* path) {
  // The name itself is opened, a link not followed, and without reading it
  // (a FIFO does not block): the file looked at is the one removed.
#ifdef O_PATH
  const int fd = OpenRetrying(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  const int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
#endif
  if (fd < 0) return errno;
  struct stat status;
  int error = fstat(fd, &status) != 0 ? errno : status.st_uid != CallerUser() ? kNotTheFile : 0;
  if (error == 0) error = RemoveIfNames(path, fd);
  close(fd);
  return error;
}

int RemoveIn(const Folder* folder, const char* name) { return unlinkat(folder->fd, name, 0) == 0 ? 0 : errno; }

int FlushFolder(const Folder* folder) {
  // A folder opened for reading is flushed through its own descriptor.
  if (folder->readable) {
    const int error = SyncDescriptor(folder->fd);
    return IsSyncNotApplicable(error) ? 0 : error;
  }
  int fd = OpenAtRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = SyncDescriptor(fd);
  close(fd);  // Read-only: nothing can be lost on close.
  return IsSyncNotApplicable(error) ? 0 : error;
}

#ifdef __linux__
namespace {

// True when the ext2/3/4 file system on device has a journal: its entry in
// /sys/fs/ext4 names a journal task, or /proc/fs/jbd2 holds one of its
// journals. False when neither can be told: a file system without one
// keeps no order among the changes to names.
bool HasJournal(dev_t device) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const char* slash = std::strrchr(target, '/');
  const char* name = slash != nullptr ? slash + 1 : target;
  char path[4200];
  std::snprintf(path, sizeof path, "/sys/fs/ext4/%s/journal_task", name);
  if (const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    char task[64] = {};
    const ssize_t n = read(fd, task, sizeof task - 1);
    close(fd);
    if (n > 0) return std::strncmp(task, "<none>", 6) != 0;
  }
  DIR* journals = opendir("/proc/fs/jbd2");
  if (journals == nullptr) return false;
  const std::size_t nameLength = std::strlen(name);
  bool found = false;
  while (const struct dirent* entry = readdir(journals)) {
    if (std::strncmp(entry->d_name, name, nameLength) == 0 && entry->d_name[nameLength] == '-') found = true;
  }
  closedir(journals);
  return found;
}

}  // namespace
#endif

int GetFlushKind(const Folder* folder, FlushKind* kind) {
  *kind = FlushKind::kEachFolder;
#ifdef __linux__
  struct statfs about;
  struct stat status;
  if (fstatfs(folder->fd, &about) != 0 || fstat(folder->fd, &status) != 0) return errno;
  // The magic numbers of linux/magic.h; ext2, ext3 and ext4 share one.
  constexpr unsigned long kTmpfs = 0x01021994;
  constexpr unsigned long kRamfs = 0x858458f6;
  constexpr unsigned long kExt = 0xEF53;
  constexpr unsigned long kXfs = 0x58465342;
  const auto type = static_cast<unsigned long>(about.f_type);
  if (type == kTmpfs || type == kRamfs) *kind = FlushKind::kNone;
  if ((type == kExt && HasJournal(status.st_dev)) || type == kXfs) *kind = FlushKind::kLatestFolder;
#else
  (void)folder;
#endif
  return 0;
}

int HoldFolderHandle(const Folder* folder, FileHandle* held) {
  // Opened anew for reading, as FlushFolder does: the folder's own
  // descriptor may be one that cannot be flushed (O_PATH).
  const int fd = OpenAtRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *held = fd;
  return fd < 0 ? errno : 0;
}

int FlushHeldFolder(FileHandle held) {
  const int error = SyncDescriptor(static_cast<int>(held));
  return IsSyncNotApplicable(error) ? 0 : error;
}

DirListing* ListFolder(const Folder* folder) {
  int fd = OpenAtRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  DirListing* listing = new (std::nothrow) DirListing{dir, Folder{fd}, DT_UNKNOWN, nullptr};
  if (listing == nullptr) {
    closedir(dir);
    errno = ENOMEM;
  }
  return listing;
}

// --- Checks before a repair ----------------------------------------------------

const int kNameTooLongError = ENAMETOOLONG;
const int kIsDirectoryError = EISDIR;
const int kAccessDeniedError = EACCES;
const int kFileExistsError = EEXIST;

namespace {

// The room of a file system's status for an unprivileged caller.
long long RoomOf(const struct statvfs& status) {
  return static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize);
}

}  // namespace

int FreeSpaceIn(const Folder* folder, long long* bytes, long long* unit) {
  struct statvfs status;
  if (fstatvfs(folder->fd, &status) != 0) return errno;
  *bytes = RoomOf(status);
  if (unit != nullptr) *unit = status.f_frsize > 0 ? static_cast<long long>(status.f_frsize) : 1;
  return 0;
}

int FreeSpaceAt(const char* path, long long* bytes, long long* unit) {
  struct statvfs status;
  if (statvfs(path, &status) != 0) return errno;
  *bytes = RoomOf(status);
  if (unit != nullptr) *unit = status.f_frsize > 0 ? static_cast<long long>(status.f_frsize) : 1;
  return 0;
}

bool IsHeldByAnotherProgramIn(const Folder* /* folder */, const char* /* name */) { return false; }

bool CanWriteIn(const Folder* folder) { return FolderWriteError(folder) == 0; }

int ReplaceErrorIn(const Folder* /* folder */, const char* /* name */) { return 0; }

int FolderWriteError(const Folder* folder) {
  return faccessat(folder->fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool ExistsIn(const Folder* folder, const char* name) {
  struct stat status;
  return fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool BackupNeedsCopyIn(const Folder* folder, const char* name) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, 0) != 0) return false;
  const uid_t self = CallerUser();
  if (self != 0 && status.st_uid != self) return true;
#ifdef __linux__
  // FAT and exFAT have no hard links.
  struct statfs system;
  if (fstatfs(folder->fd, &system) == 0 && (system.f_type == 0x4d44 || system.f_type == 0x2011BAB0)) return true;
#endif
  return false;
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

// The arguments are the system's bytes, as the paths are.
bool TakeCommandLine(int* /* argc */, char*** /* argv */) { return true; }

bool IsPathTooLong(int error) { return error == ENAMETOOLONG; }

// --- Sizes through a held folder ----------------------------------------------

std::int64_t FileSizeIn(const Folder* folder, const char* name) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A link that the walk follows counts as the file it leads to.
  if (S_ISLNK(status.st_mode) && fstatat(folder->fd, name, &status, 0) != 0) return -1;
  return S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1;
}

// --- Owners of leftovers --------------------------------------------------------

bool IsAnotherUsersFile(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && status.st_uid != CallerUser();
}

namespace {

void ShapeOf(const struct stat& status, CopyShape* shape) {
  FileIdOf(status, &shape->id);
  shape->size = status.st_size;
  // The owner last: only a file that can be such a copy costs the call.
  shape->asKvfixMakes = S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0600 && status.st_nlink == 1 &&
                        status.st_uid == CallerUser();
}

}  // namespace

int GetNameShape(const char* path, CopyShape* shape) {
  struct stat status;
  if (lstat(path, &status) != 0) return errno;
  ShapeOf(status, shape);
  return 0;
}

int GetHandleShape(FileHandle file, CopyShape* shape) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) return errno;
  ShapeOf(status, shape);
  return 0;
}

// --- Whole listings -------------------------------------------------------------

namespace {

// The kind of the entry name of the open folder fd, looked at without
// following a link.
EntryKind KindByStatus(int fd, const char* name) {
  struct stat status;
  if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kUnknown;
  if (S_ISLNK(status.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(status.st_mode)) return EntryKind::kFolder;
  return S_ISREG(status.st_mode) ? EntryKind::kFile : EntryKind::kOther;
}

// The kind a listing's type tells; a look at the entry where it tells none.
EntryKind KindOfEntry(int fd, unsigned char type, const char* name) {
  switch (type) {
    case DT_UNKNOWN: return KindByStatus(fd, name);
    case DT_LNK: return EntryKind::kLink;
    case DT_DIR: return EntryKind::kFolder;
    case DT_REG: return EntryKind::kFile;
    default: return EntryKind::kOther;
  }
}

}  // namespace

int ReadWholeListing(const Folder* folder, bool (*take)(void* context, const char* name, EntryKind kind),
                     void* context) {
#ifdef __linux__
  // The records straight from the system, without a directory stream:
  // that saves the stream's own checks of the descriptor on every folder.
  // A folder opened for reading is read from its start through its own
  // descriptor; any other through a descriptor of its own.
  int fd = folder->readable ? folder->fd : OpenAtRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (folder->readable && folder->listed && lseek(fd, 0, SEEK_SET) != 0) return errno;
  folder->listed = true;
  alignas(struct dirent64) char records[32768];
  bool going = true;
  int error = 0;
  while (going) {
    const ssize_t got = getdents64(fd, records, sizeof records);
    // Only a read that gives nothing ends the listing; a failed one is no
    // end, and what was read before it is not the whole folder.
    if (got < 0) error = errno;
    if (got <= 0) break;
    for (ssize_t at = 0; going && at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(records + at);
      at += entry->d_reclen;
      going = take(context, entry->d_name, KindOfEntry(fd, entry->d_type, entry->d_name));
    }
  }
  if (!folder->readable) close(fd);  // Read-only: nothing can be lost on close.
  return error;
#else
  DirListing* listing = ListFolder(folder);
  if (listing == nullptr) return errno;
  while (const char* name = ReadDirEntry(listing)) {
    if (!take(context, name, KindOfEntry(listing->folder.fd, listing->lastType, name))) break;
  }
  CloseDirListing(listing);
  return 0;
#endif
}

Folder* OpenSubfolderToList(const Folder* parent, const char* name, [[maybe_unused]] const char* path,
                            bool followLink) {
#ifdef __linux__
  const int fd = OpenAtRetrying(parent->fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  Folder* folder = FolderOfDescriptor(fd);
  if (folder != nullptr) folder->readable = true;
  return folder;
#else
  return OpenSubfolder(parent, name, path, followLink);
#endif
}

char* ClientPathOf(const char* path) {
  const std::size_t length = std::strlen(path);
  auto* copy = static_cast<char*>(AllocBytes(length + 1));
  if (copy != nullptr) std::memcpy(copy, path, length + 1);
  return copy;
}
