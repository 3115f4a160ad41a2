// The streams of stream.h on Windows: opening, seeking, sizes, flushes,
// the console and its text, and the output streams made for a repair.
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/file.h"
#include "platform/stream.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/wide-win32.h"
#include "platform/win32-internal.h"

// The C library records the system's error of a failed call in _doserrno;
// an error of its own (a bad offset) leaves that 0.
int SeekStream(std::FILE* stream, std::int64_t offset) {
  _doserrno = 0;
  if (_fseeki64(stream, offset, SEEK_SET) == 0) return 0;
  return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_SEEK;
}

int StreamWriteError() { return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_WRITE_FAULT; }

void StartWriteBack(std::FILE*) {}

int WriteStreamPieces(std::FILE* stream, const StreamPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    if (pieces[i].size == 0) continue;
    _doserrno = 0;
    if (std::fwrite(pieces[i].bytes, 1, pieces[i].size, stream) != pieces[i].size) return StreamWriteError();
  }
  return 0;
}

int CloseEmptied(std::FILE* stream) {
  const int kept = _dup(_fileno(stream));
  std::fclose(stream);
  if (kept < 0) return ERROR_INVALID_HANDLE;
  _doserrno = 0;
  const int error = _chsize_s(kept, 0) == 0 ? 0 : (_doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_WRITE_FAULT);
  _close(kept);
  return error;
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

// --- Printed text ------------------------------------------------------------------

namespace {

// Room for a formatted text on the stack; a longer one takes heap memory.
constexpr std::size_t kStackTextBytes = 4096;

// UTF-16 units converted in one step (two more are room for a pair).
constexpr std::size_t kChunkUnits = 512;

// The console behind stream, or null when it goes to a file or pipe.
HANDLE ConsoleOf(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

bool IsAscii(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// UTF-16 units of a text on their way out, written whenever a step is full.
struct Units {
  wchar_t text[kChunkUnits + 2];
  std::size_t count = 0;
};

// Shows units on console.
void ShowOnConsole(HANDLE console, Units* units) {
  const wchar_t* at = units->text;
  DWORD left = static_cast<DWORD>(units->count);
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, at, left, &written, nullptr) || written == 0) break;
    at += written;
    left -= written;
  }
  units->count = 0;
}

// Writes units on stream in the ANSI code page; a character that the code
// page lacks becomes the system's replacement for it.
void WriteInCodePage(std::FILE* stream, Units* units) {
  if (units->count == 0) return;
  char bytes[4 * kChunkUnits + 8];
  const int n = WideCharToMultiByte(CP_ACP, 0, units->text, static_cast<int>(units->count), bytes, sizeof bytes,
                                    nullptr, nullptr);
  if (n > 0) std::fwrite(bytes, 1, static_cast<std::size_t>(n), stream);
  units->count = 0;
}

// Shows n bytes of UTF-8 text on a console. A byte that is no UTF-8 is
// shown as the ANSI code page reads it.
void WriteToConsole(HANDLE console, const char* text, std::size_t n) {
  Units units;
  const char* end = text + n;
  while (text < end) {
    char32_t point;
    std::size_t length = DecodeUtf8(text, end, &point);
    if (length == 0) {
      wchar_t unit = 0xFFFD;
      MultiByteToWideChar(CP_ACP, 0, text, 1, &unit, 1);
      units.text[units.count++] = unit;
      length = 1;
    } else {
      PutUtf16(point, units.text, &units.count);
    }
    text += length;
    if (units.count >= kChunkUnits) ShowOnConsole(console, &units);
  }
  ShowOnConsole(console, &units);
}

// Writes n bytes of UTF-8 text on a file or pipe in the ANSI code page. A
// byte that is no UTF-8 is written as it stands.
void WriteToFile(std::FILE* stream, const char* text, std::size_t n) {
  Units units;
  const char* end = text + n;
  while (text < end) {
    char32_t point;
    const std::size_t length = DecodeUtf8(text, end, &point);
    if (length == 0) {
      WriteInCodePage(stream, &units);
      std::fputc(static_cast<unsigned char>(*text), stream);
      ++text;
      continue;
    }
    PutUtf16(point, units.text, &units.count);
    text += length;
    if (units.count >= kChunkUnits) WriteInCodePage(stream, &units);
  }
  WriteInCodePage(stream, &units);
}

void WriteText(std::FILE* stream, const char* text, std::size_t n) {
  if (IsAscii(text, n)) {
    std::fwrite(text, 1, n, stream);
    return;
  }
  HANDLE console = ConsoleOf(stream);
  if (console == nullptr) {
    WriteToFile(stream, text, n);
    return;
  }
  // What the C library holds for the console goes out first.
  std::fflush(stream);
  WriteToConsole(console, text, n);
}

}  // namespace

void PrintText(std::FILE* stream, const char* format, std::va_list args) {
  char local[kStackTextBytes];
  std::va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(local, sizeof local, format, sizing);
  va_end(sizing);
  if (length < 0) return;
  const auto n = static_cast<std::size_t>(length);
  if (n < sizeof local) {
    WriteText(stream, local, n);
    return;
  }
  char* text = static_cast<char*>(std::malloc(n + 1));
  if (text == nullptr) {
    std::vfprintf(stream, format, args);
    return;
  }
  std::vsnprintf(text, n + 1, format, args);
  WriteText(stream, text, n);
  std::free(text);
}

std::FILE* OpenForReading(const char* path) {
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  return OpenForReadingAt(wide.c_str());
}

// The C library records the system's error of a failed write in _doserrno.
int FlushToDisk(std::FILE* stream) {
  _doserrno = 0;
  if (std::fflush(stream) != 0) return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_WRITE_FAULT;
  intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return ERROR_INVALID_HANDLE;
  return FlushHandle(reinterpret_cast<HANDLE>(handle));
}

bool IsTerminal(std::FILE* stream) {
  // A console answers GetConsoleMode; the NUL device, which _isatty takes
  // for a terminal, does not.
  int fd = _fileno(stream);
  if (fd < 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool CannotShowOnTerminal(std::FILE* stream) {
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  // A file, or a character device that is no console: the NUL device.
  const DWORD type = GetFileType(handle);
  DWORD mode;
  return type == FILE_TYPE_DISK || (type == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) == 0);
}

std::FILE* CreateOutputFile(const char* path, FileHandle* kept) {
  *kept = kNoFile;
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  HANDLE handle = CreateNewFile(wide.c_str(), GENERIC_READ | GENERIC_WRITE);
  if (handle == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    return nullptr;
  }
  HANDLE second = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = LastError();
    CloseHandle(handle);
    DeleteFileW(wide.c_str());
    SetFailure(error);
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(handle, _O_RDWR, "wb");
  if (stream == nullptr) {
    error = LastError();
    CloseHandle(second);
    DeleteFileW(wide.c_str());
    SetFailure(error);
    return nullptr;
  }
  *kept = reinterpret_cast<FileHandle>(second);
  return stream;
}

int GetStreamId(std::FILE* stream, FileId* id) {
  intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return ERROR_INVALID_HANDLE;
  return GetHandleId(handle, id);
}

// A file held open cannot be renamed over here, so the base is not held
// open past its pass: *kept is kNoFile, and callers reach the base by its
// name as before.
int KeepStreamHandle(std::FILE* /* stream */, FileHandle* kept) {
  *kept = kNoFile;
  return 0;
}

// No unnamed files here: the copy is always made under its name.
std::FILE* CreateUnnamedOutput(FileHandle* kept) {
  *kept = kNoFile;
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}
