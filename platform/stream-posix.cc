#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/stream.h"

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
  off_t pos = ftello(stream);
  if (pos < 0) return -1;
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
