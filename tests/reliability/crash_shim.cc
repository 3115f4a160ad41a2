// Preloaded into kvfix by the crash test: KVFIX_CRASH_AT names a moment of
// the replacement step at which the process kills itself with SIGKILL, as
// if the power went at that instant:
//   before-link   when the backup link is about to be made
//   after-link    the backup link made, the repaired copy not yet renamed
//   after-rename  the repaired copy renamed onto the base
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

void DieIfAt(const char* moment) {
  const char* wanted = getenv("KVFIX_CRASH_AT");
  if (wanted != nullptr && strcmp(wanted, moment) == 0) raise(SIGKILL);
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

extern "C" int rename(const char* from, const char* to) {
  static const TwoPathCall next = Next("rename");
  const int result = next(from, to);
  DieIfAt("after-rename");
  return result;
}
