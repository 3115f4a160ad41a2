// The platform layer on POSIX systems (Linux with the GNU C Library first).
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/platform.h"

#include <limits.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/alloc.h"
#include "platform/platform-posix-internal.h"

const char kPathSeparator = '/';
const std::size_t kMaxPathLength = PATH_MAX - 1;

namespace {

// Size of the buffer through which file data is copied.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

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
bool IsSyncNotApplicable(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

// The directory that holds path: "." for a bare name, "/" for a name in the
// root. Trailing slashes and runs of slashes are passed over.
std::string ParentDirectory(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = slash;
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return "/";
  return p.substr(0, end);
}

// Writes all n bytes of data to fd. Returns 0 or an errno value.
int WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t written = write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Copies everything from source (read from its current offset to its end)
// to target. Returns 0 or an errno value (ENOMEM when no buffer was had).
int CopyDescriptor(int source, int target) {
  HeapPtr<char> buffer(static_cast<char*>(AllocBytes(kCopyBufferSize)));
  if (!buffer) return ENOMEM;
  for (;;) {
    ssize_t got = read(source, buffer.get(), kCopyBufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    int error = WriteAll(target, buffer.get(), static_cast<std::size_t>(got));
    if (error != 0) return error;
  }
}

// Copies source into the already created, empty target descriptor, flushes
// it to disk and closes it (target is closed on every path). Returns 0 or an
// errno value.
int FillAndClose(int source, int target) {
  int error = CopyDescriptor(source, target);
  if (error == 0) error = SyncDescriptor(target);
  if (close(target) != 0 && error == 0) error = errno;
  return error;
}

// Opens path for reading and fails with EISDIR on a directory. With
// regularOnly, only a regular file that is not a symbolic link is accepted
// (others fail with EINVAL, a link with ELOOP), and a FIFO does not block
// the open. Returns the descriptor or -1 with errno set.
int OpenSourceFile(const char* path, bool regularOnly, struct stat* status) {
  int flags = O_RDONLY | O_CLOEXEC | (regularOnly ? O_NOFOLLOW | O_NONBLOCK : 0);
  int fd = OpenRetrying(path, flags);
  if (fd < 0) return -1;
  if (fstat(fd, status) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (S_ISDIR(status->st_mode) || (regularOnly && !S_ISREG(status->st_mode))) {
    close(fd);
    errno = S_ISDIR(status->st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return fd;
}

// Creates path exclusively for writing; never follows a link at that name.
int CreateExclusive(const char* path) {
  return OpenRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// rename(from, to) that fails with EEXIST instead of replacing, in one step.
// ENOSYS where neither the C library nor the kernel has the call.
int RenameNoReplace(const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#elif defined(SYS_renameat2)
  return syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0
             ? 0
             : errno;
#else
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

// True when an error of RenameNoReplace means the call or its flag is not
// available here (not that the move itself failed).
bool IsNoReplaceUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The moves within one file system, best way first. EXDEV is returned as is.
int MoveSameDevice(const char* from, const char* to) {
  int error = RenameNoReplace(from, to);
  if (!IsNoReplaceUnsupported(error)) return error;
  return MoveByLink(from, to);
}

}  // namespace

std::string ErrorText(int error) { return std::strerror(error); }

bool IsAlreadyExists(int error) { return error == EEXIST; }

bool IsNoMemory(int error) { return error == ENOMEM; }

// --- Option scanning -------------------------------------------------------

int ScanOption(int argc, char** argv, const char* optionString, const char** argument) {
  optarg = nullptr;
  int option = getopt(argc, argv, optionString);
  if (argument != nullptr) *argument = optarg;
  return option;
}

// --- Files -------------------------------------------------------------------

std::FILE* OpenForReading(const char* path) {
  // Opened without blocking, so that a FIFO at that name cannot stall the
  // run, and taken only when it is a regular file (links followed).
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

std::FILE* CreateNewForWriting(const char* path) {
  int fd = CreateExclusive(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    // The file was made by this call a moment ago: take it away again.
    CloseKeepingErrno(fd);
    UnlinkKeepingErrno(path);
  }
  return stream;
}

int FlushToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return errno;
  int error = SyncDescriptor(fileno(stream));
  return IsSyncNotApplicable(error) ? 0 : error;
}

int FlushDirectoryOf(const char* path) {
  if (path[0] == '\0') return ENOENT;
  std::string directory;
  try {
    directory = ParentDirectory(path);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  int fd = OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = SyncDescriptor(fd);
  close(fd);  // Read-only: nothing can be lost on close.
  return IsSyncNotApplicable(error) ? 0 : error;
}

int RemoveFile(const char* path) { return unlink(path) == 0 ? 0 : errno; }

bool PathExists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

bool IsDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

int GetFileId(const char* path, FileId* id) {
  struct stat status;
  if (stat(path, &status) != 0) return errno;
  id->device = static_cast<std::uint64_t>(status.st_dev);
  id->index = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

bool IsSameFile(const char* a, const char* b) {
  FileId first;
  FileId second;
  return GetFileId(a, &first) == 0 && GetFileId(b, &second) == 0 &&
         first.device == second.device && first.index == second.index;
}

int CopyPermissions(const char* source, const char* target) {
  struct stat status;
  if (stat(source, &status) != 0) return errno;
  // The owner first (only the super-user may give a file away; for anyone
  // else the owner is the same already), then the bits, since changing the
  // owner clears set-user-ID.
  struct stat targetStatus;
  if (stat(target, &targetStatus) != 0) return errno;
  if ((targetStatus.st_uid != status.st_uid || targetStatus.st_gid != status.st_gid) &&
      chown(target, status.st_uid, status.st_gid) != 0 && errno != EPERM) {
    return errno;
  }
  return chmod(target, status.st_mode & 07777) == 0 ? 0 : errno;
}

// --- Names -------------------------------------------------------------------

int HardLink(const char* existingPath, const char* newPath) {
  return link(existingPath, newPath) == 0 ? 0 : errno;
}

// EPERM: Linux's answer of a file system without hard links (FAT and the
// like); it is also given when the kernel's link protection refuses a file
// of another owner, where moving without a link is just as good a way.
// ENOTSUP/EOPNOTSUPP and ENOSYS: network and user-space file systems without
// the operation. EMLINK (the file has the most links it can have) is not among
// them: the file system has links, this one failed.
bool IsLinkUnsupported(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

bool IsCrossDevice(int error) { return error == EXDEV; }

int RenameReplace(const char* from, const char* to) {
  return std::rename(from, to) == 0 ? 0 : errno;
}

int MoveByLink(const char* from, const char* to) {
  if (link(from, to) != 0) {
    int error = errno;
    if (IsLinkUnsupported(error)) return MoveByCheckAndRename(from, to);
    return error;
  }
  if (unlink(from) != 0) {
    int error = errno;
    unlink(to);  // The link made above: from still holds the file.
    return error;
  }
  return 0;
}

int MoveByCheckAndRename(const char* from, const char* to) {
  struct stat status;
  if (lstat(to, &status) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return std::rename(from, to) == 0 ? 0 : errno;
}

int MoveAcrossDevices(const char* from, const char* to) {
  struct stat status;
  if (lstat(to, &status) == 0) return EEXIST;
  if (errno != ENOENT) return errno;

  int source = OpenSourceFile(from, true, &status);
  // Only the data of a regular file can be carried to another file system.
  if (source < 0) {
    return errno == EINVAL || errno == ELOOP || errno == EISDIR ? EXDEV : errno;
  }

  std::string temporary;
  try {
    temporary = ParentDirectory(to);
    if (temporary.back() != '/') temporary += '/';
    temporary += ".kvfix-move-XXXXXX";
  } catch (const std::bad_alloc&) {
    close(source);
    return ENOMEM;
  }
  int target = mkstemp(temporary.data());
  if (target < 0) {
    int error = errno;
    close(source);
    return error;
  }
  fcntl(target, F_SETFD, FD_CLOEXEC);
  // The copy takes from's permission bits where the file system keeps them;
  // one that cannot hold them does not stop the move.
  fchmod(target, status.st_mode & 07777);

  int error = FillAndClose(source, target);
  close(source);
  if (error == 0) error = MoveSameDevice(temporary.c_str(), to);
  if (error != 0) {
    unlink(temporary.c_str());
    return error;
  }
  // The new name must be on disk before the old one goes.
  error = FlushDirectoryOf(to);
  if (error == 0 && unlink(from) != 0) error = errno;
  if (error != 0) {
    unlink(to);  // The copy made above: from still holds the file.
    return error;
  }
  return 0;
}

int MoveNoReplace(const char* from, const char* to) {
  int error = MoveSameDevice(from, to);
  if (error == EXDEV) return MoveAcrossDevices(from, to);
  return error;
}

int CopyToNewFile(const char* from, const char* to) {
  struct stat status;
  int source = OpenSourceFile(from, false, &status);
  if (source < 0) return errno;
  int target = CreateExclusive(to);
  if (target < 0) {
    int error = errno;
    close(source);
    return error;
  }
  int error = FillAndClose(source, target);
  close(source);
  if (error != 0) unlink(to);
  return error;
}

// --- Directory listing ---------------------------------------------------------

struct Folder {
  int fd;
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
  return fstatat(listing->folder.fd, listing->lastName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

const Folder* ListedFolder(const DirListing* listing) { return &listing->folder; }

int CloseDirListing(DirListing* listing) {
  if (listing == nullptr) return 0;
  int error = closedir(listing->dir) == 0 ? 0 : errno;
  delete listing;
  return error;
}

// --- Long options, terminals and write access --------------------------------

int ScanLongOption(int argc, char** argv, const char* optionString, const LongOption* longOptions,
                   const char** argument, bool* longError) {
  struct option table[16] = {};
  for (int i = 0; i < 15 && longOptions[i].name != nullptr; ++i) {
    table[i] = {longOptions[i].name, longOptions[i].hasArgument ? required_argument : no_argument, nullptr,
                longOptions[i].value};
  }
  optarg = nullptr;
  optopt = 0;
  int option = getopt_long(argc, argv, optionString, table, nullptr);
  if (argument != nullptr) *argument = optarg;
  // The scanner leaves optopt at 0 for an unknown or ambiguous long option
  // and at the option's value for a misused one; a letter leaves itself.
  *longError = (option == '?' || option == ':') && (optopt == 0 || optopt >= 256);
  return option;
}

bool IsTerminal(std::FILE* stream) {
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

bool CanWriteFolder(const char* path) { return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0; }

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

// True when gid is the caller's own group in the user-private-group scheme:
// the caller's primary group, named like the caller, with no member but the
// caller. Write access for that group gives nobody else anything. Anything
// that cannot be looked up counts as shared.
bool IsPrivateGroup(gid_t gid, uid_t caller) {
  const struct passwd* user = getpwuid(caller);
  if (user == nullptr || user->pw_gid != gid) return false;
  char name[256];
  const int length = std::snprintf(name, sizeof name, "%s", user->pw_name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) return false;
  const struct group* group = getgrgid(gid);
  if (group == nullptr || std::strcmp(group->gr_name, name) != 0) return false;
  for (char** member = group->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, name) != 0) return false;
  }
  return true;
}

}  // namespace

bool CurrentDirectoryIsShared(char* path, std::size_t size) {
  struct stat status;
  if (stat(".", &status) != 0) return false;
  const uid_t caller = geteuid();
  const bool groupWrites = (status.st_mode & S_IWGRP) != 0 && !IsPrivateGroup(status.st_gid, caller);
  const bool othersWrite = (groupWrites || (status.st_mode & S_IWOTH) != 0) && (status.st_mode & S_ISVTX) == 0;
  const bool otherOwner = status.st_uid != caller && status.st_uid != 0;
  if (!othersWrite && !otherOwner) return false;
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

}  // namespace

int TryClaimCurrentDirectory(DirClaim* claim) {
  ReleaseClaim(claim);
  int fd = OpenRetrying(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = LockRetrying(fd, LOCK_EX | LOCK_NB);
  if (error != 0 && error != EWOULDBLOCK) {
    close(fd);
    return error;
  }
  claim->handle = fd;
  return error == 0 ? 0 : kClaimBusy;
}

int WaitClaimCurrentDirectory(DirClaim* claim) {
  if (claim->handle < 0) return EBADF;
  int error = LockRetrying(static_cast<int>(claim->handle), LOCK_EX);
  if (error != 0) ReleaseClaim(claim);
  return error;
}

void ReleaseClaim(DirClaim* claim) {
  // Closing the only descriptor of the directory releases its lock.
  if (claim->handle >= 0) close(static_cast<int>(claim->handle));
  claim->handle = -1;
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
int OpenRegularAt(int dir, const char* name, struct stat* status) {
  int fd = OpenAtRetrying(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

// Gives the open file target the owner (where the caller may) and then the
// permission bits of status; changing the owner clears set-user-ID, so the
// bits come last.
int ApplyPermissions(const struct stat& status, int target) {
  struct stat targetStatus;
  if (fstat(target, &targetStatus) != 0) return errno;
  if ((targetStatus.st_uid != status.st_uid || targetStatus.st_gid != status.st_gid) &&
      fchown(target, status.st_uid, status.st_gid) != 0 && errno != EPERM) {
    return errno;
  }
  return fchmod(target, status.st_mode & 07777) == 0 ? 0 : errno;
}

// Copies source from its start into target, then flushes target to disk.
int CopyFromStart(int source, int target) {
  if (lseek(source, 0, SEEK_SET) != 0) return errno;
  int error = CopyDescriptor(source, target);
  if (error == 0) error = SyncDescriptor(target);
  return IsSyncNotApplicable(error) ? 0 : error;
}

// True when an error of open(O_TMPFILE) means the file system or kernel
// has no unnamed files.
bool IsUnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// Gives the unnamed file fd the name besideName in dir, removing a leftover
// of that name first. Returns 0 or an errno value.
int NameUnnamed(int fd, int dir, const char* besideName) {
  if (unlinkat(dir, besideName, 0) != 0 && errno != ENOENT) return errno;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, dir, besideName, AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
#ifdef AT_EMPTY_PATH
  // Without /proc; needs the right to reach files by descriptor.
  if (linkat(fd, "", dir, besideName, AT_EMPTY_PATH) == 0) return 0;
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
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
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
  id->device = static_cast<std::uint64_t>(status.st_dev);
  id->index = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

int GetStreamId(std::FILE* stream, FileId* id) { return GetHandleId(fileno(stream), id); }

int GetNameId(const char* path, FileId* id) {
  struct stat status;
  if (lstat(path, &status) != 0) return errno;
  id->device = static_cast<std::uint64_t>(status.st_dev);
  id->index = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

Folder* OpenFolder(const char* path) { return FolderOfDescriptor(OpenRetrying(path, kFolderFlags)); }

Folder* OpenFolderOf(const char* path) {
  const char* name = LastPathPart(path);
  if (name == path) return OpenFolder(".");
  // The folder's part, its last separator kept, so that "/name" opens "/".
  const std::size_t length = static_cast<std::size_t>(name - path);
  char parent[PATH_MAX];
  if (length >= sizeof parent) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(parent, path, length);
  parent[length] = '\0';
  return OpenFolder(parent);
}

Folder* OpenSubfolder(const Folder* parent, const char* name, const char* /* path */, bool followLink) {
  return FolderOfDescriptor(OpenAtRetrying(parent->fd, name, kFolderFlags | (followLink ? 0 : O_NOFOLLOW)));
}

int GetFolderId(const Folder* folder, FileId* id) { return GetHandleId(folder->fd, id); }

void CloseFolder(Folder* folder) {
  if (folder == nullptr) return;
  close(folder->fd);
  delete folder;
}

const char* LastPathPart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

std::FILE* OpenForReadingIn(const Folder* folder, const char* name) {
  struct stat status;
  int fd = OpenRegularAt(folder->fd, name, &status);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) CloseKeepingErrno(fd);
  return stream;
}

bool IsDirectoryIn(const Folder* folder, const char* name) {
  struct stat status;
  return fstatat(folder->fd, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

int GetFileIdIn(const Folder* folder, const char* name, FileId* id) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, 0) != 0) return errno;
  id->device = static_cast<std::uint64_t>(status.st_dev);
  id->index = static_cast<std::uint64_t>(status.st_ino);
  return 0;
}

int CopyPermissionsIn(const Folder* folder, const char* name, FileHandle target) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, 0) != 0) return errno;
  return ApplyPermissions(status, static_cast<int>(target));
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

int CopyToNewFileIn(const Folder* folder, const char* name, const char* newName) {
  struct stat status;
  int source = OpenRegularAt(folder->fd, name, &status);
  if (source < 0) return errno;
  int target = OpenAtRetrying(folder->fd, newName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) {
    int error = errno;
    close(source);
    return error;
  }
  // A file system that keeps no owners or bits does not stop the copy.
  ApplyPermissions(status, target);
  int error = CopyFromStart(source, target);
  if (close(target) != 0 && error == 0) error = errno;
  close(source);
  if (error != 0) unlinkat(folder->fd, newName, 0);
  return error;
}

int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name) {
  return renameat(AT_FDCWD, fromPath, folder->fd, name) == 0 ? 0 : errno;
}

namespace {

// Writes a copy of source under besideName in dir, a leftover of that name
// being removed first: the way without unnamed files. Returns 0 or an errno
// value; on failure besideName does not exist.
int CopyNamed(int source, int dir, const char* besideName, const struct stat* status) {
  if (unlinkat(dir, besideName, 0) != 0 && errno != ENOENT) return errno;
  int target = OpenAtRetrying(dir, besideName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) return errno;
  if (status != nullptr) ApplyPermissions(*status, target);
  int error = CopyFromStart(source, target);
  if (close(target) != 0 && error == 0) error = errno;
  if (error != 0) unlinkat(dir, besideName, 0);
  return error;
}

// Writes a copy of source into an unnamed file in dir and names it
// besideName once it is complete. Returns 0, an errno value, or ENOTSUP
// (and nothing is left) where unnamed files or their naming are not had.
int CopyUnnamed(int source, int dir, const char* besideName, const struct stat* status) {
#ifdef O_TMPFILE
  int target = OpenAtRetrying(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (target < 0) return IsUnnamedUnsupported(errno) ? ENOTSUP : errno;
  if (status != nullptr) ApplyPermissions(*status, target);
  int error = CopyFromStart(source, target);
  if (error == 0) {
    error = NameUnnamed(target, dir, besideName);
    // A refused link (no links here, link protection) leaves only the way
    // through a name.
    if (IsLinkRefused(error)) error = ENOTSUP;
  }
  if (close(target) != 0 && error == 0) error = errno;
  return error;
#else
  (void)source;
  (void)dir;
  (void)besideName;
  (void)status;
  return ENOTSUP;
#endif
}

}  // namespace

int CopyIntoFolder(FileHandle source, const Folder* folder, const char* name, const char* besideName) {
  struct stat status;
  const bool haveBase = fstatat(folder->fd, name, &status, 0) == 0;
  const int fd = static_cast<int>(source);
  int error = CopyUnnamed(fd, folder->fd, besideName, haveBase ? &status : nullptr);
  // No unnamed files here: the copy is written under besideName, which a
  // run killed before has left behind at most once.
  if (error == ENOTSUP) error = CopyNamed(fd, folder->fd, besideName, haveBase ? &status : nullptr);
  if (error != 0) return error;
  if (renameat(folder->fd, besideName, folder->fd, name) != 0) {
    error = errno;
    unlinkat(folder->fd, besideName, 0);
    return error;
  }
  FlushFolder(folder);
  return 0;
}

int RemoveIn(const Folder* folder, const char* name) {
  return unlinkat(folder->fd, name, 0) == 0 ? 0 : errno;
}

int FlushFolder(const Folder* folder) {
  int fd = OpenAtRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = SyncDescriptor(fd);
  close(fd);  // Read-only: nothing can be lost on close.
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
