// Preloaded into kvfix by the outside-actor tests: another program takes a
// backup name at the last moment, after kvfix chose it as free and before
// its hard link. Before each hard link to a name ending in ".old" or
// ".old.<digits>", as long as the count in KVFIX_TAKE_BACKUPS lasts, the
// shim makes a file of that name holding "taken\n", so that the link finds
// the name taken. With KVFIX_TAKE_BACKUPS_REFUSE=1 every link to a backup
// name is refused (EPERM), as on a file system without links, so that the
// backup is made as a copy and finds its name taken too.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// True when name ends in ".old" or ".old." followed by digits.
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

int TakesLeft() {
  static int left = -1;
  if (left < 0) {
    const char* count = getenv("KVFIX_TAKE_BACKUPS");
    left = count != nullptr ? atoi(count) : 0;
  }
  return left--;
}

bool RefuseLinks() {
  const char* refuse = getenv("KVFIX_TAKE_BACKUPS_REFUSE");
  return refuse != nullptr && strcmp(refuse, "1") == 0;
}

}  // namespace

extern "C" int linkat(int oldDir, const char* oldName, int newDir, const char* newName, int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const Linkat real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  if (IsBackupName(newName) && TakesLeft() > 0) {
    const int fd = openat(newDir, newName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t written = write(fd, "taken\n", 6);
      close(fd);
      if (written != 6) _exit(126);
    }
  }
  if (IsBackupName(newName) && RefuseLinks()) {
    errno = EPERM;
    return -1;
  }
  return real(oldDir, oldName, newDir, newName, flags);
}
