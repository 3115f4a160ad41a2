// Preloaded into kvfix by the power-loss test's row of a kill at the removal:
// with KVFIX_KILL_AT_REMOVAL=1 the process kills itself with SIGKILL when
// it is about to make its private folder for the removal of
// "messages.tmp" (a name ".kvfix-...removing"), that is after its repair
// took the base's place and before "messages.tmp" is moved away.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <dlfcn.h>

namespace {

void DieIfRemovalFolder(const char* path) {
  const char* wanted = getenv("KVFIX_KILL_AT_REMOVAL");
  if (wanted == nullptr || strcmp(wanted, "1") != 0) return;
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  const size_t length = strlen(name);
  if (strncmp(name, ".kvfix-", 7) == 0 && length > 9 && strcmp(name + length - 9, ".removing") == 0) raise(SIGKILL);
}

}  // namespace

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  using Call = int (*)(int, const char*, mode_t);
  static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "mkdirat"));
  DieIfRemovalFolder(path);
  return next(dir, path, mode);
}

extern "C" int mkdir(const char* path, mode_t mode) {
  using Call = int (*)(const char*, mode_t);
  static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "mkdir"));
  DieIfRemovalFolder(path);
  return next(path, mode);
}
