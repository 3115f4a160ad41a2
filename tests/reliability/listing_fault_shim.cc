// Preloaded into kvfix by the I/O fault tests: the listing of every folder
// whose last name is $KVFIX_UNREADABLE_FOLDER fails part way. Its first
// read gives only the first entry or two; every later read fails with EIO,
// as a failing disk does.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// True when the folder open at fd is one to fail.
bool IsUnreadable(int fd) {
  const char* name = getenv("KVFIX_UNREADABLE_FOLDER");
  if (name == nullptr || *name == '\0') return false;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* last = strrchr(path, '/');
  return last != nullptr && strcmp(last + 1, name) == 0;
}

}  // namespace

extern "C" ssize_t getdents64(int fd, void* buffer, size_t count) {
  if (IsUnreadable(fd)) {
    // A listing read from its start gets a small first part; any later read fails.
    if (lseek(fd, 0, SEEK_CUR) != 0) {
      errno = EIO;
      return -1;
    }
    if (count > 64) count = 64;
  }
  return syscall(SYS_getdents64, fd, buffer, count);
}
