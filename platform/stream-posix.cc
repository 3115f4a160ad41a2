// The streams of stream.h on POSIX systems: opening, seeking, sizes,
// flushes and write-back, the terminal, and the output streams made for a
// repair.
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/file.h"
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/posix-internal.h"

int SeekStream(std::FILE* stream, std::int64_t offset) {
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : errno;
}

std::int64_t StreamFileSize(std::FILE* stream) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t StreamBytesLeft(std::FILE* stream) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // The descriptor's own offset would not do: buffered reading may have moved it ahead of the
  // stream's position.
  off_t pos = ftello(stream);
  if (pos < 0) return -1;
  // A seek may pass the end: size 10 at position 12 gives 0, not -2.
  return st.st_size > pos ? static_cast<std::int64_t>(st.st_size - pos) : 0;
}

int StreamWriteError() { return errno != 0 ? errno : EIO; }

void StartWriteBack(std::FILE* stream) {
#ifdef __linux__
  // The whole file (length 0): what is already being written is passed over.
  sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)stream;
#endif
}

int WriteStreamPieces(std::FILE* stream, const StreamPiece* pieces, int count) {
  constexpr int kMaxPieces = 16;
  const int fd = fileno(stream);
  iovec vectors[kMaxPieces];
  int first = 0;
  std::size_t skip = 0;  // bytes of pieces[first] already written
  while (first < count) {
    int n = 0;
    for (int i = first; i < count && n < kMaxPieces; ++i) {
      const std::size_t offset = i == first ? skip : 0;
      if (pieces[i].size == offset) continue;
      vectors[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].bytes) + offset);
      vectors[n].iov_len = pieces[i].size - offset;
      ++n;
    }
    if (n == 0) return 0;
    const ssize_t written = writev(fd, vectors, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    if (written == 0) return EIO;
    // Steps past what was written: whole pieces, then part of one.
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= pieces[first].size - skip) {
      left -= pieces[first].size - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
  return 0;
}

int CloseEmptied(std::FILE* stream) {
  const int kept = dup(fileno(stream));
  std::fclose(stream);
  if (kept < 0) return errno;
  const int error = ftruncate(kept, 0) == 0 ? 0 : errno;
  close(kept);
  return error;
}

void PrintText(std::FILE* stream, const char* format, std::va_list args) { std::vfprintf(stream, format, args); }

namespace {

// Removes path without changing errno (for paths that already failed).
void UnlinkKeepingErrno(const char* path) {
  int saved = errno;
  unlink(path);
  errno = saved;
}

}  // namespace

std::FILE* OpenForReading(const char* path) { return ReadStreamAt(AT_FDCWD, path); }

int FlushToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return errno;
  int error = SyncDescriptor(fileno(stream));
  return IsSyncNotApplicable(error) ? 0 : error;
}

bool IsTerminal(std::FILE* stream) {
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

bool CannotShowOnTerminal(std::FILE* stream) {
  const int fd = fileno(stream);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return false;
  return S_ISREG(status.st_mode) || ((S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) && isatty(fd) != 1);
}

std::FILE* CreateOutputFile(const char* path, FileHandle* kept) {
  *kept = kNoFile;
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // The second descriptor is never one of the standard ones.
  int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = second >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    // The file was made by this call a moment ago: take it away again.
    if (second >= 0) CloseKeepingErrno(second);
    CloseKeepingErrno(fd);
    UnlinkKeepingErrno(path);
    return nullptr;
  }
  *kept = second;
  return stream;
}

int GetStreamId(std::FILE* stream, FileId* id) { return GetHandleId(fileno(stream), id); }

int KeepStreamHandle(std::FILE* stream, FileHandle* kept) {
  // The second descriptor is never one of the standard ones.
  const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 3);
  *kept = fd;
  return fd < 0 ? errno : 0;
}

std::FILE* CreateUnnamedOutput(FileHandle* kept) {
  *kept = kNoFile;
#ifdef O_TMPFILE
  const int fd = OpenRetrying(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Locked as a claimed copy is, so that a name it gets beside its base is
  // known as a live run's (NoRunHolds); without locks here it goes unheld.
  LockRetrying(fd, LOCK_EX | LOCK_NB);
  const int second = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  std::FILE* stream = second >= 0 ? fdopen(fd, "wb") : nullptr;
  if (stream == nullptr) {
    if (second >= 0) CloseKeepingErrno(second);
    CloseKeepingErrno(fd);
    return nullptr;
  }
  *kept = second;
  return stream;
#else
  errno = EOPNOTSUPP;
  return nullptr;
#endif
}
