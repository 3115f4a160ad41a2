// Preloaded into kvfix by the crash test: KVFIX_CRASH_AT names a moment of
// the replacement step at which the process kills itself with SIGKILL, as
// if the power went at that instant (the calls by path and the calls
// relative to a folder alike):
//   before-link   when the backup link (to a name ending in ".old" or
//                 ".old.N") is about to be made
//   after-link    the backup link made, the repaired copy not yet renamed
//   after-rename  the repaired copy renamed onto the base
//   after-beside  the repaired copy linked beside the base (a name ending in
//                 ".tmp" with ".kvfix." in it), the backup not yet made
// With KVFIX_SAVE_BEFORE_PUT=1, another program saves the base (a new file
// written, then renamed onto the base) at the last instant before the
// repair beside it is put in its place, by a rename or by an exchange of
// the two names.
//   after-exchange the repair beside the base and the base exchanged in one
//                 step (the put-in-place where the system has it)
//   after-syncfs  a sync of a whole file system made
//   after-folder-flush  a folder flushed (fsync of a directory)
// With KVFIX_CRASH_COUNT=N the process dies at the Nth call of that moment
// (the first one without it), as in the middle of a batch of bases.
// With KVFIX_CRASH_SIGNAL set to a signal's number, the process raises that
// signal instead, once, at that call of that moment, as if the user
// interrupted it there.
// Beside the moments, for the batch of a mailbox run:
//   KVFIX_SYNC_LOG=FILE   appends one line to FILE per flush: "syncfs", "fsync
//                         folder" or "fsync file", with " failed" after a
//                         flush that failed
//   KVFIX_FS_TYPE=HEX     fstatfs reports that file system type, so that a
//                         folder looks as if it lay on another kind
//   KVFIX_FS_JOURNAL=TEXT the journal task that /sys/fs/ext4/DEVICE/journal_task
//                         names, so that an ext4 file system without a
//                         journal looks as if it had one ("<none>": none)
//   KVFIX_FAIL_EXCHANGE_IN=TEXT  an exchange of two names in a folder whose
//                         path holds TEXT fails with EIO, as a put-in-place
//                         that the device refuses
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

void DieIfAt(const char* moment) {
  static bool raised = false;
  static int calls = 0;
  const char* wanted = getenv("KVFIX_CRASH_AT");
  if (wanted == nullptr || strcmp(wanted, moment) != 0 || raised) return;
  const char* count = getenv("KVFIX_CRASH_COUNT");
  if (++calls < (count != nullptr ? atoi(count) : 1)) return;
  const char* signal = getenv("KVFIX_CRASH_SIGNAL");
  raised = signal != nullptr;
  raise(signal != nullptr ? atoi(signal) : SIGKILL);
}

// True when name ends in ".old" or ".old." and digits: a backup name.
bool IsBackupName(const char* name) {
  const char* old = nullptr;
  for (const char* at = strstr(name, ".old"); at != nullptr; at = strstr(at + 1, ".old")) old = at;
  if (old == nullptr) return false;
  const char* rest = old + 4;
  if (*rest == '\0') return true;
  if (*rest != '.' || rest[1] == '\0') return false;
  for (++rest; *rest != '\0'; ++rest) {
    if (*rest < '0' || *rest > '9') return false;
  }
  return true;
}

// True when name is one beside a base: "<base>.kvfix.tmp" or "<base>.kvfix.N.tmp".
bool IsBesideName(const char* name) {
  const std::size_t length = strlen(name);
  return strstr(name, ".kvfix.") != nullptr && length > 4 && strcmp(name + length - 4, ".tmp") == 0;
}

// Appends what to the file KVFIX_SYNC_LOG names, when it names one.
void LogSync(const char* what) {
  const char* path = getenv("KVFIX_SYNC_LOG");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int length = snprintf(line, sizeof line, "%s\n", what);
  if (write(fd, line, static_cast<size_t>(length)) != length) _exit(126);
  close(fd);
}

// True when the folder open as dir has a path that holds the text of
// KVFIX_FAIL_EXCHANGE_IN.
bool InFailingFolder(int dir) {
  const char* wanted = getenv("KVFIX_FAIL_EXCHANGE_IN");
  if (wanted == nullptr) return false;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return false;
  path[length] = '\0';
  return strstr(path, wanted) != nullptr;
}

using TwoPathCall = int (*)(const char*, const char*);

TwoPathCall Next(const char* name) { return reinterpret_cast<TwoPathCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int link(const char* existing, const char* created) {
  static const TwoPathCall next = Next("link");
  const bool backup = IsBackupName(created);
  if (backup) DieIfAt("before-link");
  const int result = next(existing, created);
  if (backup) DieIfAt("after-link");
  return result;
}

using LinkAtCall = int (*)(int, const char*, int, const char*, int);
using RenameAtCall = int (*)(int, const char*, int, const char*);

extern "C" int linkat(int fromDir, const char* existing, int toDir, const char* created, int flags) {
  static const auto next = reinterpret_cast<LinkAtCall>(dlsym(RTLD_NEXT, "linkat"));
  const bool backup = IsBackupName(created);
  if (backup) DieIfAt("before-link");
  const int result = next(fromDir, existing, toDir, created, flags);
  if (backup) DieIfAt("after-link");
  if (result == 0 && IsBesideName(created)) DieIfAt("after-beside");
  return result;
}

// The text of the base that another program saves at the last instant.
constexpr const char kSaved[] = "saved by another program\n";

// Saves the base to at the last instant, once, when KVFIX_SAVE_BEFORE_PUT
// asks for it and from is the repair's name beside the base.
void SaveBeforePut(RenameAtCall rename, int fromDir, const char* from, int toDir, const char* to) {
  static bool saved = false;
  const char* wanted = getenv("KVFIX_SAVE_BEFORE_PUT");
  if (saved || wanted == nullptr || strcmp(wanted, "1") != 0 || !IsBesideName(from)) return;
  saved = true;
  const int fd = openat(toDir, "saved.new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, kSaved, sizeof kSaved - 1) != static_cast<ssize_t>(sizeof kSaved - 1)) _exit(126);
  close(fd);
  if (rename(toDir, "saved.new", toDir, to) != 0) _exit(126);
  (void)fromDir;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto next = reinterpret_cast<RenameAtCall>(dlsym(RTLD_NEXT, "renameat"));
  SaveBeforePut(next, fromDir, from, toDir, to);
  const int result = next(fromDir, from, toDir, to);
  DieIfAt("after-rename");
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const TwoPathCall next = Next("rename");
  const int result = next(from, to);
  DieIfAt("after-rename");
  return result;
}

using RenameAt2Call = int (*)(int, const char*, int, const char*, unsigned);

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static const auto next = reinterpret_cast<RenameAt2Call>(dlsym(RTLD_NEXT, "renameat2"));
  static const auto plain = reinterpret_cast<RenameAtCall>(dlsym(RTLD_NEXT, "renameat"));
  if ((flags & RENAME_EXCHANGE) != 0) SaveBeforePut(plain, fromDir, from, toDir, to);
  if ((flags & RENAME_EXCHANGE) != 0 && InFailingFolder(toDir)) {
    errno = EIO;
    return -1;
  }
  const int result = next(fromDir, from, toDir, to, flags);
  if (result == 0 && (flags & RENAME_EXCHANGE) != 0) DieIfAt("after-exchange");
  return result;
}

extern "C" int syncfs(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
  const int result = next(fd);
  LogSync("syncfs");
  DieIfAt("after-syncfs");
  return result;
}

extern "C" int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat status;
  const bool folder = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  const int result = next(fd);
  // A flush that failed is no flush.
  if (result == 0) LogSync(folder ? "fsync folder" : "fsync file");
  if (result != 0) LogSync(folder ? "fsync folder failed" : "fsync file failed");
  if (folder) DieIfAt("after-folder-flush");
  return result;
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, unsigned)) : 0;
  va_end(rest);
  const char* journal = getenv("KVFIX_FS_JOURNAL");
  const std::size_t length = strlen(path);
  constexpr char kTask[] = "/journal_task";
  if (journal != nullptr && strncmp(path, "/sys/fs/ext4/", 13) == 0 && length > sizeof kTask &&
      strcmp(path + length - (sizeof kTask - 1), kTask) == 0) {
    const int fd = memfd_create("journal_task", MFD_CLOEXEC);
    if (fd < 0 || write(fd, journal, strlen(journal)) < 0 || lseek(fd, 0, SEEK_SET) != 0) _exit(126);
    return fd;
  }
  return next(path, flags, mode);
}

extern "C" int fstatfs(int fd, struct statfs* about) {
  static const auto next = reinterpret_cast<int (*)(int, struct statfs*)>(dlsym(RTLD_NEXT, "fstatfs"));
  const int result = next(fd, about);
  const char* type = getenv("KVFIX_FS_TYPE");
  if (result == 0 && type != nullptr) about->f_type = static_cast<decltype(about->f_type)>(strtoul(type, nullptr, 16));
  return result;
}
