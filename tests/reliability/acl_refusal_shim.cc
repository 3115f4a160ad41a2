// Preloaded into kvfix by the outside-actor tests: every attempt to set a
// file's access list fails with EOPNOTSUPP, as on a file system that keeps
// none; other attributes are set as usual.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/types.h>

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (strcmp(name, "system.posix_acl_access") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  using Real = int (*)(int, const char*, const void*, size_t, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsetxattr"));
  return real(fd, name, value, size, flags);
}
