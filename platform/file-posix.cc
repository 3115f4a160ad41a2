// The files of file.h on POSIX systems, and the primitives of
// platform-internal.h over descriptors: open files and their identity,
// attributes and shape, removal only of the file held, and the sweep of
// folders left by killed runs.
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/alloc.h"
#include "platform/platform-internal.h"
#include "platform/posix-internal.h"

const char kPathSeparator = '/';

const std::size_t kMaxPathLength = PATH_MAX - 1;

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

namespace {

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

}  // namespace

int CloseFile(FileHandle file) {
  if (file < 0) return 0;
  return close(static_cast<int>(file)) == 0 ? 0 : errno;
}

int GetHandleId(FileHandle file, FileId* id) {
  struct stat status;
  if (fstat(static_cast<int>(file), &status) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

int GetNameId(const char* path, FileId* id) {
  struct stat status;
  if (lstat(path, &status) != 0) return errno;
  FileIdOf(status, id);
  return 0;
}

const char* LastPathPart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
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

char* ClientPathOf(const char* path) {
  const std::size_t length = std::strlen(path);
  auto* copy = static_cast<char*>(AllocBytes(length + 1));
  if (copy != nullptr) std::memcpy(copy, path, length + 1);
  return copy;
}
