// The held folders of folder.h on POSIX systems: folders held by a
// descriptor and the names reached through them, listings, renames and
// links, flushes, free space and the checks before a repair.
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/file.h"
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform-internal.h"
#include "platform/posix-internal.h"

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

bool CanWriteFolder(const char* path) { return FolderWriteErrorAt(path) == 0; }

int FolderWriteErrorAt(const char* path) { return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno; }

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

}  // namespace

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

std::size_t NameLength(const char* name) { return std::strlen(name); }

static_assert(kMaxLinkLength == PATH_MAX - 1, "a link's text is a path");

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

int HardLinkIn(const Folder* folder, const char* name, const char* newName) {
  return linkat(folder->fd, name, folder->fd, newName, 0) == 0 ? 0 : errno;
}

bool CanLinkOpenFiles() { return true; }

int LinkOpenFileIn(FileHandle file, const Folder* folder, const char* name) {
  return LinkOpenFile(static_cast<int>(file), folder->fd, name);
}

int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name) {
  return renameat(AT_FDCWD, fromPath, folder->fd, name) == 0 ? 0 : errno;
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

std::int64_t FileSizeIn(const Folder* folder, const char* name) {
  struct stat status;
  if (fstatat(folder->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A link that the walk follows counts as the file it leads to.
  if (S_ISLNK(status.st_mode) && fstatat(folder->fd, name, &status, 0) != 0) return -1;
  return S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1;
}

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
