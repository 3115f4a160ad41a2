#include <sys/stat.h>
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

int CloseEmptied(std::FILE* stream) {
  const int kept = dup(fileno(stream));
  std::fclose(stream);
  if (kept < 0) return errno;
  const int error = ftruncate(kept, 0) == 0 ? 0 : errno;
  close(kept);
  return error;
}

void PrintText(std::FILE* stream, const char* format, std::va_list args) { std::vfprintf(stream, format, args); }
