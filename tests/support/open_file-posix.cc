// Opening a file by its path (open_file.h), POSIX half.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix-internal.h"
#include "tests/support/open_file.h"

int OpenFileHandle(const char* path, FileHandle* file) {
  *file = kNoFile;
  // O_NONBLOCK lets the open of a FIFO return without a writer, so that the type check below can
  // refuse it with EINVAL; a symbolic link fails here with ELOOP.
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno;
  struct stat status;
  int error = fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (error != 0) {
    close(fd);
    return error;
  }
  *file = fd;
  return 0;
}
