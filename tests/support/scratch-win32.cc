// Scratch trees on Windows. Texts are UTF-8, as kvfix's own, and reach the
// system as UTF-16, so that tests can use names outside the code page.
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/wide-win32.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  return WideFromUtf8(text.c_str(), text.size(), &wide) == 0 ? wide : std::wstring();
}

std::string Narrow(const std::wstring& wide) {
  std::string text;
  Utf8FromWide(wide.c_str(), wide.size(), &text);
  return text;
}

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return length == 0 || length > MAX_PATH ? std::string(".\\") : Narrow(std::wstring(buffer, length));
}

namespace {

// The form of path that the file functions take (long paths included); a
// full path in the "\\?\" form, so that names such as CON or "notes." are
// reached as they stand.
std::wstring SystemForm(const std::string& path) {
  if (path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) {
    std::string full = path;
    for (char& c : full) {
      if (c == '/') c = '\\';
    }
    return L"\\\\?\\" + Wide(full);
  }
  std::wstring wide;
  return SystemPath(path.c_str(), &wide) == 0 ? wide : std::wstring();
}

// Removes a directory tree; read-only files are made writable first. Links
// are removed, never followed.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(SystemForm(path + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = Narrow(data.cFileName);
      if (name == "." || name == "..") continue;
      std::string child = path + "\\" + name;
      const std::wstring wideChild = SystemForm(child);
      bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if (directory && !link) {
        RemoveTree(child);
      } else {
        SetFileAttributesW(wideChild.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (directory) {
          RemoveDirectoryW(wideChild.c_str());
        } else {
          DeleteFileW(wideChild.c_str());
        }
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  const std::wstring widePath = SystemForm(path);
  SetFileAttributesW(widePath.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  RemoveDirectoryW(widePath.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string base = TempDirectory() + "kvfix-test-" + std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    std::string candidate = base + std::to_string(GetTickCount()) + "-" + std::to_string(attempt);
    if (CreateDirectoryW(Wide(candidate).c_str(), nullptr)) {
      path = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

ScratchDir::~ScratchDir() {
  if (!path.empty()) RemoveTree(path);
}

std::string ScratchDir::operator/(const std::string& name) const { return path + "\\" + name; }

// No second volume is assumed to be at hand on Windows.
std::string MakeDirElsewhere(const std::string&) { return ""; }

bool RunningAsRoot() { return false; }

std::string AlreadyExistsText() { return ErrorText(ERROR_ALREADY_EXISTS).text; }

bool WriteSystemFile(const std::wstring& systemPath, const std::string& bytes, bool replace) {
  HANDLE file = CreateFileW(systemPath.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  return CloseHandle(file) && ok;
}

std::string ReadSystemFile(const std::wstring& systemPath) {
  HANDLE file = CreateFileW(systemPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}
