// Preloaded into kvfix by the outside-actor tests: every lock is refused
// with ENOLCK, as on a file system without locks.
#include <errno.h>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
