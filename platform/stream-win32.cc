#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

// The C library records the system's error of a failed call in _doserrno;
// an error of its own (a bad offset) leaves that 0.
int SeekStream(std::FILE* stream, std::int64_t offset) {
  _doserrno = 0;
  if (_fseeki64(stream, offset, SEEK_SET) == 0) return 0;
  return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_SEEK;
}

std::int64_t StreamFileSize(std::FILE* stream) {
  struct _stat64 st;
  if (_fstat64(_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t StreamBytesLeft(std::FILE* stream) {
  struct _stat64 st;
  int fd = _fileno(stream);
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
  __int64 pos = _ftelli64(stream);
  if (pos < 0) return -1;
  return st.st_size > pos ? static_cast<std::int64_t>(st.st_size - pos) : 0;
}
