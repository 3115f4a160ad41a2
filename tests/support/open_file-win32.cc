// Opening a file by its path (open_file.h), Windows half.
#include <windows.h>

#include <string>

#include "platform/wide-win32.h"
#include "platform/win32-internal.h"
#include "tests/support/open_file.h"

int OpenFileHandle(const char* path, FileHandle* file) {
  *file = kNoFile;
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) return error;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the attributes read below are the link's
  // and not its target's.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    // Read before CloseHandle, which may replace the thread's last error.
    error = LastError();
    CloseHandle(handle);
    return error;
  }
  // Either bit is enough: a link to a regular file is refused for its reparse bit alone.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(handle);
    return ERROR_DIRECTORY_NOT_SUPPORTED;
  }
  *file = reinterpret_cast<FileHandle>(handle);
  return 0;
}
