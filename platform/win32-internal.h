// The helpers that the Windows files of the platform layer share: error
// codes and errno, paths and separators, files opened and created by wide
// name, flushes, the streams of handles, and the held folder.
#ifndef KVFIX_PLATFORM_WIN32_INTERNAL_H_
#define KVFIX_PLATFORM_WIN32_INTERNAL_H_

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/wide-win32.h"

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

inline int LastError() { return static_cast<int>(GetLastError()); }

// The C library's value nearest to a system error code.
inline int ErrnoOf(int error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DIRECTORY_NOT_SUPPORTED: return EISDIR;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EINVAL;
  }
}

// Records error as this layer's failure for a function returning a pointer.
inline void SetFailure(int error) {
  SetLastError(static_cast<DWORD>(error));
  errno = ErrnoOf(error);
}

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// True when a flush error only says that this kind of handle (a console, a
// pipe) has nothing that could be flushed.
inline bool IsFlushNotApplicable(int error) { return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION; }

// Flushes a handle's data to the device. Returns 0 or an error code.
inline int FlushHandle(HANDLE handle) {
  if (FlushFileBuffers(handle)) return 0;
  int error = LastError();
  return IsFlushNotApplicable(error) ? 0 : error;
}

// Opens an existing file for reading, sharing it with every other user (the
// mail client may hold it open). A directory fails with
// ERROR_DIRECTORY_NOT_SUPPORTED. Returns the handle or INVALID_HANDLE_VALUE
// with the last error set.
inline HANDLE OpenSource(const wchar_t* path) {
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(handle);
      SetLastError(ERROR_DIRECTORY_NOT_SUPPORTED);
      return INVALID_HANDLE_VALUE;
    }
    return handle;
  }
  // A directory cannot be opened as a file: the system answers "access
  // denied", which is told apart here.
  if (GetLastError() == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      SetLastError(ERROR_DIRECTORY_NOT_SUPPORTED);
    } else {
      SetLastError(ERROR_ACCESS_DENIED);
    }
  }
  return INVALID_HANDLE_VALUE;
}

// Creates path as a new file with access (CREATE_NEW: fails when any file
// of that name exists, a link included). The name is opened as it stands
// (FILE_FLAG_OPEN_REPARSE_POINT), and the file made is checked to be a
// plain file, so it is never reached through a reparse point. Returns the
// handle or INVALID_HANDLE_VALUE with the last error set.
inline HANDLE CreateNewFile(const wchar_t* path, DWORD access) {
  HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info;
  int error = GetFileInformationByHandle(handle, &info) ? 0 : LastError();
  if (error == 0 && (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    error = ERROR_CANT_ACCESS_FILE;
  }
  if (error != 0) {
    CloseHandle(handle);
    SetLastError(static_cast<DWORD>(error));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Wraps a handle of this layer in a C stream of the given mode; the handle
// belongs to the stream afterwards. On failure the handle is closed and null
// is returned with the last error set.
inline std::FILE* StreamOfHandle(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    _close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return stream;
}

// Attributes of the file that path names, links followed. Returns 0 or an
// error code.
inline int QueryFile(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
  // No access rights are asked for, only the attributes: this works on a file
  // that others hold open, and on directories (backup semantics).
  HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  int error = GetFileInformationByHandle(handle, info) ? 0 : LastError();
  CloseHandle(handle);
  return error;
}

// True when path exists, taken as it stands (a link is not followed).
inline bool NameExists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Fills *id from a file's attributes.
inline void FileIdOf(const BY_HANDLE_FILE_INFORMATION& info, FileId* id) {
  id->device = info.dwVolumeSerialNumber;
  id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// A folder is its path (with a separator at its end unless empty or a bare
// drive), the volume and file index it had when opened, and a handle that
// holds it open for as long as the Folder lives; "" stands for the current
// directory. The handle does not share deletion, so while it is held
// nobody can rename or remove the folder: the paths formed from it keep
// leading into it. Every call reaches the folder and its names by reach:
// its full path in the "\\?\" form, with a separator at its end, which
// the system takes as it stands, so that a name such as CON or "notes."
// leads to that entry, not to a device or to "notes".
struct Folder {
  std::string path;
  std::string reach;
  FileId id;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// The identity of the folder at path ("" for the current one).
inline int FolderIdOf(const std::string& path, FileId* id) {
  std::wstring wide;
  int error = SystemPath(path.empty() ? "." : path.c_str(), &wide);
  if (error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  error = QueryFile(wide.c_str(), &info);
  if (error != 0) return error;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  FileIdOf(info, id);
  return 0;
}

// Forms the system path of name in folder, after checking that the
// folder's path still leads to the folder that was opened. Returns 0 or an
// error code.
inline int Join(const Folder* folder, const char* name, std::wstring* joined) {
  FileId now;
  int error = FolderIdOf(folder->reach, &now);
  if (error != 0) return error;
  if (now != folder->id) return ERROR_FILE_INVALID;
  try {
    return SystemPath((folder->reach + name).c_str(), joined);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// OpenForReading of a path in its system form.
inline std::FILE* OpenForReadingAt(const wchar_t* path) {
  HANDLE handle = OpenSource(path);
  if (handle == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(handle, _O_RDONLY, "rb");
  if (stream == nullptr) SetFailure(LastError());
  return stream;
}

// Fills *id for what the system path wide itself names, a reparse point not
// followed.
inline int NameIdOf(const std::wstring& wide, FileId* id) {
  HANDLE handle =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  const int error = GetHandleId(reinterpret_cast<FileHandle>(handle), id);
  CloseHandle(handle);
  return error;
}

#endif  // KVFIX_PLATFORM_WIN32_INTERNAL_H_
