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
// With KVFIX_CRASH_SIGNAL set to a signal's number, the process raises that
// signal instead, once, at the first call of that moment, as if the user
// interrupted it there.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

void DieIfAt(const char* moment) {
  static bool raised = false;
  const char* wanted = getenv("KVFIX_CRASH_AT");
  if (wanted == nullptr || strcmp(wanted, moment) != 0 || raised) return;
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
  return next(fromDir, from, toDir, to, flags);
}
