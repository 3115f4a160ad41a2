// The files of file.h on Windows, and the primitives of platform-internal.h
// over handles: open files and their identity, removal only of the file
// held, and what Windows has not (shapes, unnamed files, kept attributes).
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/file.h"
#include "platform/folder.h"

#include <fcntl.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/alloc.h"
#include "platform/platform-internal.h"
#include "platform/wide-win32.h"
#include "platform/win32-internal.h"

namespace {

// Creates path as a new file for writing, as CreateNewFile.
HANDLE CreateExclusive(const wchar_t* path) { return CreateNewFile(path, GENERIC_WRITE); }

}  // namespace

const char kPathSeparator = '\\';

// The system takes paths of kMostSystemPathUnits UTF-16 units with the NUL
// (in the "\\?\" form); no UTF-8 text of more than three bytes a unit can
// fit. A text within this that is still too long for the system fails with
// ERROR_FILENAME_EXCED_RANGE.
const std::size_t kMaxPathLength = 3 * (kMostSystemPathUnits - 1);

int RemoveFile(const char* path) {
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) return error;
  return DeleteFileW(wide.c_str()) ? 0 : LastError();
}

bool PathExists(const char* path) {
  std::wstring wide;
  return SystemPath(path, &wide) == 0 && NameExists(wide.c_str());
}

int GetFileId(const char* path, FileId* id) {
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  error = QueryFile(wide.c_str(), &info);
  if (error != 0) return error;
  FileIdOf(info, id);
  return 0;
}

int CloseFile(FileHandle file) {
  if (file == kNoFile) return 0;
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : LastError();
}

int GetHandleId(FileHandle file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &info)) return LastError();
  FileIdOf(info, id);
  return 0;
}

int GetNameId(const char* path, FileId* id) {
  std::wstring wide;
  const int error = SystemPath(path, &wide);
  return error != 0 ? error : NameIdOf(wide, id);
}

const char* LastPathPart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p) || (*p == ':' && p == path + 1)) part = p + 1;
  }
  return part;
}

const int kNoMemoryError = ERROR_NOT_ENOUGH_MEMORY;

const int kWriteStalledError = ERROR_WRITE_FAULT;

const int kNoUnnamedFiles = ERROR_NOT_SUPPORTED;

namespace {

HANDLE HandleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The most bytes one ReadFile or WriteFile call is given.
constexpr std::size_t kMostBytesPerCall = DWORD{1} << 30;

// The byte count to give a ReadFile or WriteFile call for n bytes.
DWORD CallSize(std::size_t n) { return static_cast<DWORD>(n < kMostBytesPerCall ? n : kMostBytesPerCall); }

// The result of a ReadFile or WriteFile call that returned ok after moving
// count bytes (to be called right after it, while its error stands).
int Transferred(BOOL ok, DWORD count, std::size_t* done) {
  if (!ok) return LastError();
  *done = count;
  return 0;
}

}  // namespace

int ReadSome(FileHandle file, char* data, std::size_t n, std::size_t* got) {
  DWORD count = 0;
  const BOOL ok = ReadFile(HandleOf(file), data, CallSize(n), &count, nullptr);
  return Transferred(ok, count, got);
}

int WriteSome(FileHandle file, const char* data, std::size_t n, std::size_t* written) {
  DWORD count = 0;
  const BOOL ok = WriteFile(HandleOf(file), data, CallSize(n), &count, nullptr);
  return Transferred(ok, count, written);
}

int RewindFile(FileHandle file) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(HandleOf(file), start, nullptr, FILE_BEGIN) ? 0 : LastError();
}

int SyncFile(FileHandle file) { return FlushHandle(HandleOf(file)); }

namespace {

// Opens name in folder with open (OpenSource or CreateExclusive) and returns
// its handle in *file (kNoFile on failure).
int OpenIn(const Folder* folder, const char* name, HANDLE (*open)(const wchar_t*), FileHandle* file) {
  *file = kNoFile;
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  HANDLE handle = open(joined.c_str());
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  *file = reinterpret_cast<FileHandle>(handle);
  return 0;
}

}  // namespace

int OpenRegularIn(const Folder* folder, const char* name, FileHandle* file) {
  return OpenIn(folder, name, OpenSource, file);
}

int CreateNewIn(const Folder* folder, const char* name, FileHandle* file) {
  return OpenIn(folder, name, CreateExclusive, file);
}

// The lock is a second handle of the copy open for writing, which the
// system closes when the run ends however it ends: while it is open, no
// other run can open the file without sharing its writing (NoRunHolds).
int KeepLockedHandle(FileHandle file, FileHandle* kept) {
  *kept = kNoFile;
  HANDLE second = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(file), GetCurrentProcess(), &second, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return LastError();
  }
  *kept = reinterpret_cast<FileHandle>(second);
  return 0;
}

// Windows has no unnamed files that can be given a name later.
int CreateUnnamedIn(const Folder* /* folder */, FileHandle* file) {
  *file = kNoFile;
  return kNoUnnamedFiles;
}

int NameUnnamedIn(FileHandle /* file */, const Folder* /* folder */, const char* /* name */) { return kNoUnnamedFiles; }

// Windows files have no permission bits. Their access rights are the ACL of
// the folder they are made in, and the read-only attribute is not copied on
// purpose: on Windows it also forbids renaming onto and removing the file, so
// a read-only "messages.tmp" would block the replacement and the next run.
// Nothing is carried, and nothing can fail.
int CarryAttributes(FileHandle /* source */, FileHandle /* target */) { return 0; }

// Files here carry no owner that the run could be refused by.

const int kNotTheFile = ERROR_FILE_NOT_FOUND + 10000;

// A name that another program swaps here between the look and the removal
// is not guarded against: an open file cannot be renamed over on Windows.
int RemoveIfNames(const char* path, FileHandle file) {
  FileId named;
  FileId open;
  int error = GetNameId(path, &named);
  if (error == 0) error = GetHandleId(file, &open);
  if (error != 0) return error;
  if (!(named == open)) return kNotTheFile;
  return RemoveFile(path);
}

// Files here have no owner of their own that could differ from the
// caller's: a leftover is removed by its name.
int SweepRemovingFolders(void (* /* removed */)(void* context, const char* name), void* /* context */) { return 0; }

int RemoveOwnLeftover(const char* path) { return RemoveFile(path); }

// Names here are kept only where the rights of the folder deny their
// removal, which the removal itself then says.
bool CurrentDirectoryKeepsNames() { return false; }

// Files here are not told apart by owner (RemoveOwnLeftover removes any).
bool IsAnotherUsersFile(const char* /* path */) { return false; }

int GetNameShape(const char* /* path */, CopyShape* /* shape */) { return ERROR_NOT_SUPPORTED; }

int GetHandleShape(FileHandle /* file */, CopyShape* /* shape */) { return ERROR_NOT_SUPPORTED; }

char* ClientPathOf(const char* path) {
  std::string text;
  try {
    text = path;
    std::wstring wide;
    std::wstring full(MAX_PATH, L'\0');
    const int error = WideFromUtf8(path, &wide);
    if (error == ERROR_NOT_ENOUGH_MEMORY) return nullptr;
    if (error == 0 && !wide.empty()) {
      DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length >= full.size()) {
        full.assign(length, L'\0');  // the room needed, with the NUL
        length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      }
      if (length > 0 && length < full.size()) {
        full.resize(length);
        if (full.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
          full.replace(0, 8, L"\\\\");
        } else if (full.compare(0, 4, L"\\\\?\\") == 0) {
          full.erase(0, 4);
        }
        while (full.size() > 1 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
        std::string narrow;
        if (Utf8FromWide(full.data(), full.size(), &narrow) != 0) return nullptr;
        text = std::move(narrow);
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* copy = static_cast<char*>(AllocBytes(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
