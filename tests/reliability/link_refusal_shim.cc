// Preloaded into kvfix by the outside-actor tests: every hard link is
// refused with EPERM, as the kernel's link protection refuses a file of
// another owner, or a file system without links does.
#include <errno.h>

extern "C" int link(const char*, const char*) {
  errno = EPERM;
  return -1;
}

extern "C" int linkat(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}
