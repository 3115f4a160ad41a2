// Preloaded into kvfix by the cut-short copy test: the system has no
// unnamed files (open and openat with O_TMPFILE fail with EOPNOTSUPP, as on
// a file system without them), so that a copy carried to the base's file
// system is written under its name beside the base. With
// KVFIX_DIE_IN_BESIDE=N the process kills itself with SIGKILL once N bytes
// or more have gone to a file whose name ends in ".kvfix.tmp" or
// ".kvfix.N.tmp", as if the power went during that copy.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);
using WriteCall = ssize_t (*)(int, const void*, size_t);

bool IsUnnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument of an open that creates a file.
mode_t ModeOf(int flags, va_list args) { return (flags & O_CREAT) != 0 || IsUnnamed(flags) ? va_arg(args, mode_t) : 0; }

// True when the open file fd has a name beside a base.
bool IsBesideFile(int fd) {
  char proc[64];
  char name[4096];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, name, sizeof name - 1);
  if (n <= 4) return false;
  name[n] = '\0';
  return strstr(name, ".kvfix.") != nullptr && strcmp(name + n - 4, ".tmp") == 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (IsUnnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open64"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (IsUnnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<OpenAtCall>(dlsym(RTLD_NEXT, "openat"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (IsUnnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(dir, path, flags, mode);
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<OpenAtCall>(dlsym(RTLD_NEXT, "openat64"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (IsUnnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(dir, path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* data, size_t n) {
  static const auto next = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  static const char* die = getenv("KVFIX_DIE_IN_BESIDE");
  static long long written = 0;
  const ssize_t result = next(fd, data, n);
  if (die != nullptr && result > 0 && IsBesideFile(fd)) {
    written += result;
    if (written >= atoll(die)) raise(SIGKILL);
  }
  return result;
}
