// The process of process.h on Windows: the standard files at start-up,
// the console's interruptions, the command line in UTF-8 and the open-file
// limit.
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/wide-win32.h"

// A process started without a standard handle has neither the handle nor
// the C library's descriptor; both are made from one opening of NUL. (The
// descriptor is not probed itself: the C library may end the process on a
// query of a closed one.)
void OpenNullOnClosedStandardFiles() {
  struct Standard {
    int fd;
    DWORD id;
    std::FILE* stream;
    const wchar_t* mode;
  };
  const Standard standards[] = {{0, STD_INPUT_HANDLE, stdin, L"rb"},
                                {1, STD_OUTPUT_HANDLE, stdout, L"wb"},
                                {2, STD_ERROR_HANDLE, stderr, L"wb"}};
  for (const Standard& s : standards) {
    HANDLE handle = GetStdHandle(s.id);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    HANDLE null = CreateFileW(L"NUL", s.fd == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null == INVALID_HANDLE_VALUE) continue;
    SetStdHandle(s.id, null);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(null), s.fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (fd >= 0 && fd != s.fd) _dup2(fd, s.fd);
    if (_fileno(s.stream) < 0) _wfreopen(L"NUL", s.mode, s.stream);
  }
}

void IgnoreFileSizeLimitSignal() {}

namespace {

// The C library's signal number of the first interruption, 0 before it.
volatile LONG interruption = 0;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  const LONG signalNumber = type == CTRL_C_EVENT ? SIGINT : SIGBREAK;
  // A second one: at once.
  if (InterlockedCompareExchange(&interruption, signalNumber, 0) != 0) ExitProcess(128 + signalNumber);
  return TRUE;
}

}  // namespace

void CatchInterruptions() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupted() { return InterlockedCompareExchange(&interruption, 0, 0) != 0; }

void EndByInterruption() {
  const LONG signalNumber = InterlockedCompareExchange(&interruption, 0, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(128 + (signalNumber != 0 ? signalNumber : SIGINT));
}

// The arguments and their texts take one block, which lives for the run.
bool TakeCommandLine(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return false;
  const auto n = static_cast<std::size_t>(count);
  const std::size_t tableBytes = (n + 1) * sizeof(char*);
  std::size_t bytes = tableBytes;
  for (std::size_t i = 0; i < n; ++i) bytes += Utf8IntoBuffer(wide[i], std::wcslen(wide[i]), nullptr, 0) + 1;
  char* block = static_cast<char*>(std::malloc(bytes));
  if (block != nullptr) {
    auto** table = reinterpret_cast<char**>(block);
    char* text = block + tableBytes;
    for (std::size_t i = 0; i < n; ++i) {
      table[i] = text;
      text += Utf8IntoBuffer(wide[i], std::wcslen(wide[i]), text, bytes - static_cast<std::size_t>(text - block)) + 1;
    }
    table[n] = nullptr;
    *argc = count;
    *argv = table;
  }
  LocalFree(wide);
  return block != nullptr;
}

// Windows has no per-process limit on open handles to raise.
void RaiseOpenFileLimit() {}

long long OpenFileLimit() { return 1LL << 62; }
