// Preloaded into kvfix by the crash test: KVFIX_CRASH_AT names a moment of
// the replacement step at which the process kills itself with SIGKILL, as
// if the power went at that instant (the calls by path and the calls
// relative to a folder alike):
//   before-link   when the backup link is about to be made
//   after-link    the backup link made, the repaired copy not yet renamed
//   after-rename  the repaired copy renamed onto the base
// With KVFIX_CRASH_SIGNAL set to a signal's number, the process raises that
// signal instead, once, at the first call of that moment, as if the user
// interrupted it there.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

void DieIfAt(const char* moment) {
  static bool raised = false;
  const char* wanted = getenv("KVFIX_CRASH_AT");
  if (wanted == nullptr || strcmp(wanted, moment) != 0 || raised) return;
  const char* signal = getenv("KVFIX_CRASH_SIGNAL");
  raised = signal != nullptr;
  raise(signal != nullptr ? atoi(signal) : SIGKILL);
}

using TwoPathCall = int (*)(const char*, const char*);

TwoPathCall Next(const char* name) { return reinterpret_cast<TwoPathCall>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int link(const char* existing, const char* created) {
  static const TwoPathCall next = Next("link");
  DieIfAt("before-link");
  const int result = next(existing, created);
  DieIfAt("after-link");
  return result;
}

using LinkAtCall = int (*)(int, const char*, int, const char*, int);
using RenameAtCall = int (*)(int, const char*, int, const char*);

extern "C" int linkat(int fromDir, const char* existing, int toDir, const char* created, int flags) {
  static const auto next = reinterpret_cast<LinkAtCall>(dlsym(RTLD_NEXT, "linkat"));
  DieIfAt("before-link");
  const int result = next(fromDir, existing, toDir, created, flags);
  DieIfAt("after-link");
  return result;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto next = reinterpret_cast<RenameAtCall>(dlsym(RTLD_NEXT, "renameat"));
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
