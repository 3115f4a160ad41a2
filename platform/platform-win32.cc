// The platform layer on Windows (built with MinGW-w64).
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are ANSI texts handed to the "A" functions unchanged;
// both '\\' and '/' separate their parts. Handles are closed on every path.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform-internal.h"

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

const char kPathSeparator = '\\';

// The "A" file functions take paths of at most MAX_PATH bytes with the NUL;
// a folder is listed through its path and "\\*", so two bytes stay free for
// that.
const std::size_t kMaxPathLength = MAX_PATH - 3;

namespace {

int LastError() { return static_cast<int>(GetLastError()); }

// The C library's value nearest to a system error code.
int ErrnoOf(int error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return EISDIR;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EINVAL;
  }
}

// Records error as this layer's failure for a function returning a pointer.
void SetFailure(int error) {
  SetLastError(static_cast<DWORD>(error));
  errno = ErrnoOf(error);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// path followed by one separator, unless it already ends in one or is a bare
// drive ("X:").
std::string WithSeparator(const std::string& path) {
  if (path.empty()) return path;
  if (IsSeparator(path.back()) || (path.size() == 2 && path[1] == ':')) return path;
  return path + kPathSeparator;
}

// True when a flush error only says that this kind of handle (a console, a
// pipe) has nothing that could be flushed.
bool IsFlushNotApplicable(int error) {
  return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION;
}

// Flushes a handle's data to the device. Returns 0 or an error code.
int FlushHandle(HANDLE handle) {
  if (FlushFileBuffers(handle)) return 0;
  int error = LastError();
  return IsFlushNotApplicable(error) ? 0 : error;
}

// Opens an existing file for reading, sharing it with every other user (the
// mail client may hold it open). A directory fails with
// ERROR_DIRECTORY_NOT_SUPPORTED. Returns the handle or INVALID_HANDLE_VALUE
// with the last error set.
HANDLE OpenSource(const char* path) {
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      CloseHandle(handle);
      SetLastError(ERROR_DIRECTORY_NOT_SUPPORTED);
      return INVALID_HANDLE_VALUE;
    }
    return handle;
  }
  // A directory cannot be opened as a file: the system answers "access
  // denied", which is told apart here.
  if (GetLastError() == ERROR_ACCESS_DENIED) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      SetLastError(ERROR_DIRECTORY_NOT_SUPPORTED);
    } else {
      SetLastError(ERROR_ACCESS_DENIED);
    }
  }
  return INVALID_HANDLE_VALUE;
}

// Creates path as a new file for writing; fails when any file of that name
// exists, a link included (which is never followed).
HANDLE CreateExclusive(const char* path) {
  return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wraps a handle of this layer in a C stream of the given mode; the handle
// belongs to the stream afterwards. On failure the handle is closed and null
// is returned with the last error set.
std::FILE* StreamOfHandle(HANDLE handle, int flags, const char* mode) {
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
int QueryFile(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  // No access rights are asked for, only the attributes: this works on a file
  // that others hold open, and on directories (backup semantics).
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  int error = GetFileInformationByHandle(handle, info) ? 0 : LastError();
  CloseHandle(handle);
  return error;
}

// True when path exists, taken as it stands (a link is not followed).
bool NameExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Fills *id from a file's attributes.
void FileIdOf(const BY_HANDLE_FILE_INFORMATION& info, FileId* id) {
  id->device = info.dwVolumeSerialNumber;
  id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// True when path names a directory (following links). A failed query is false.
bool IsDirectory(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link: what counts is the file it leads to.
  BY_HANDLE_FILE_INFORMATION info;
  return QueryFile(path, &info) == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes a hard link newPath to existingPath; fails when newPath exists.
int HardLink(const char* existingPath, const char* newPath) {
  return CreateHardLinkA(newPath, existingPath, nullptr) ? 0 : LastError();
}

// True when an error of HardLink means the volume has no hard links.
// ERROR_INVALID_FUNCTION: FAT and exFAT volumes; ERROR_NOT_SUPPORTED and
// ERROR_CALL_NOT_IMPLEMENTED: network and other file systems without the
// operation.
bool IsLinkUnsupported(int error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames from onto to in one atomic step, replacing an existing to. Without
// MOVEFILE_COPY_ALLOWED, a move onto another volume fails with
// ERROR_NOT_SAME_DEVICE instead of copying.
int RenameReplace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastError();
}

}  // namespace

std::string ErrorText(int error) {
  char* buffer = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0,
      nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return "Unknown error " + std::to_string(error);
  }
  std::string text;
  try {
    text.assign(buffer, length);
  } catch (const std::bad_alloc&) {
    LocalFree(buffer);  // the system's buffer is not lost with the text
    throw;
  }
  LocalFree(buffer);
  // The system ends its messages with a line end.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// --- Files -------------------------------------------------------------------

std::FILE* OpenForReading(const char* path) {
  HANDLE handle = OpenSource(path);
  if (handle == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(handle, _O_RDONLY, "rb");
  if (stream == nullptr) SetFailure(LastError());
  return stream;
}

// The C library records the system's error of a failed write in _doserrno.
int FlushToDisk(std::FILE* stream) {
  _doserrno = 0;
  if (std::fflush(stream) != 0) return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_WRITE_FAULT;
  intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return ERROR_INVALID_HANDLE;
  return FlushHandle(reinterpret_cast<HANDLE>(handle));
}

int RemoveFile(const char* path) { return DeleteFileA(path) ? 0 : LastError(); }

bool PathExists(const char* path) { return NameExists(path); }

int GetFileId(const char* path, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  int error = QueryFile(path, &info);
  if (error != 0) return error;
  FileIdOf(info, id);
  return 0;
}

bool IsCrossDevice(int error) { return error == ERROR_NOT_SAME_DEVICE; }

// --- Directory listing ---------------------------------------------------------

// A folder is its path (with a separator at its end unless empty or a bare
// drive) and the volume and file index it had when opened; "" stands for
// the current directory.
struct Folder {
  char path[MAX_PATH + 2];
  FileId id;
};

struct DirListing {
  HANDLE find;
  WIN32_FIND_DATAA data;
  bool pending;   // data holds an entry not yet handed out
  Folder folder;  // for listings of ListFolder: the folder listed
};

DirListing* OpenDirListing(const char* path) {
  // An empty path names no folder (the pattern would list the current one).
  if (*path == '\0') {
    SetFailure(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  DirListing* listing = new (std::nothrow) DirListing{};
  if (listing == nullptr) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::string pattern;
  try {
    pattern = WithSeparator(path) + "*";
  } catch (const std::bad_alloc&) {
    delete listing;
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  listing->find = FindFirstFileA(pattern.c_str(), &listing->data);
  if (listing->find == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    delete listing;
    return nullptr;
  }
  listing->pending = true;
  return listing;
}

const char* ReadDirEntry(DirListing* listing) {
  if (listing->pending) {
    listing->pending = false;
    return listing->data.cFileName;
  }
  if (!FindNextFileA(listing->find, &listing->data)) return nullptr;
  return listing->data.cFileName;
}

int CloseDirListing(DirListing* listing) {
  if (listing == nullptr) return 0;
  int error = FindClose(listing->find) ? 0 : LastError();
  delete listing;
  return error;
}

// --- Terminals and write access -----------------------------------------------

bool IsTerminal(std::FILE* stream) {
  // A console answers GetConsoleMode; the NUL device, which _isatty takes
  // for a terminal, does not.
  int fd = _fileno(stream);
  if (fd < 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool CanWriteFolder(const char* path) {
  // Asking for the right to add files checks the folder's access list
  // without making anything in it.
  HANDLE folder = CreateFileA(path, FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  CloseHandle(folder);
  return true;
}

bool IsNoMemory(int error) { return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY; }

// --- Start-up --------------------------------------------------------------

// A process started without a standard handle has neither the handle nor
// the C library's descriptor; both are made from one opening of NUL. (The
// descriptor is not probed itself: the C library may end the process on a
// query of a closed one.)
void OpenNullOnClosedStandardFiles() {
  struct Standard {
    int fd;
    DWORD id;
    std::FILE* stream;
    const char* mode;
  };
  const Standard standards[] = {{0, STD_INPUT_HANDLE, stdin, "rb"},
                                {1, STD_OUTPUT_HANDLE, stdout, "wb"},
                                {2, STD_ERROR_HANDLE, stderr, "wb"}};
  for (const Standard& s : standards) {
    HANDLE handle = GetStdHandle(s.id);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    HANDLE null = CreateFileA("NUL", s.fd == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null == INVALID_HANDLE_VALUE) continue;
    SetStdHandle(s.id, null);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(null), s.fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (fd >= 0 && fd != s.fd) _dup2(fd, s.fd);
    if (_fileno(s.stream) < 0) std::freopen("NUL", s.mode, s.stream);
  }
}

void IgnoreFileSizeLimitSignal() {}

// Whether others could change names in the folder would need its access
// control list read and weighed; left to the folder's ACL here.
bool CurrentDirectoryIsShared(char* /* path */, std::size_t /* size */) { return false; }

// --- The claim on the current directory's temporary output -------------------

const int kClaimBusy = WAIT_TIMEOUT;

namespace {

// The claim is a named mutex of this session, named after the current
// directory's volume and file index; the system releases it (abandoned)
// when its process ends.
int OpenClaimMutex(HANDLE* mutex) {
  BY_HANDLE_FILE_INFORMATION info;
  int error = QueryFile(".", &info);
  if (error != 0) return error;
  char name[80];
  std::snprintf(name, sizeof name, "Local\\kvfix-claim-%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  *mutex = CreateMutexA(nullptr, FALSE, name);
  return *mutex != nullptr ? 0 : LastError();
}

// Waits for the mutex up to timeout; an abandoned one is taken over.
int TakeMutex(HANDLE mutex, DWORD timeout) {
  switch (WaitForSingleObject(mutex, timeout)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return 0;
    case WAIT_TIMEOUT: return WAIT_TIMEOUT;
    default: return LastError();
  }
}

}  // namespace

int TryClaimCurrentDirectory(DirClaim* claim) {
  ReleaseClaim(claim);
  HANDLE mutex = nullptr;
  int error = OpenClaimMutex(&mutex);
  if (error != 0) return error;
  error = TakeMutex(mutex, 0);
  if (error != 0 && error != WAIT_TIMEOUT) {
    CloseHandle(mutex);
    return error;
  }
  claim->handle = reinterpret_cast<std::intptr_t>(mutex);
  return error;
}

int WaitClaimCurrentDirectory(DirClaim* claim) {
  if (claim->handle == -1) return ERROR_INVALID_HANDLE;
  int error = TakeMutex(reinterpret_cast<HANDLE>(claim->handle), INFINITE);
  if (error != 0) {
    CloseHandle(reinterpret_cast<HANDLE>(claim->handle));
    claim->handle = -1;
  }
  return error;
}

void ReleaseClaim(DirClaim* claim) {
  if (claim->handle == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(claim->handle);
  ReleaseMutex(mutex);  // fails harmlessly when the wait never succeeded
  CloseHandle(mutex);
  claim->handle = -1;
}

// --- Open files and folders ---------------------------------------------------

namespace {

// Room for a path of a name in a folder.
struct JoinedPath {
  char text[MAX_PATH + 2];
};

// The identity of the folder at path ("" for the current one).
int FolderIdOf(const char* path, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  int error = QueryFile(*path == '\0' ? "." : path, &info);
  if (error != 0) return error;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  FileIdOf(info, id);
  return 0;
}

// Forms the path of name in folder, after checking that the folder's path
// still leads to the folder that was opened. Returns 0 or an error code.
int Join(const Folder* folder, const char* name, JoinedPath* joined) {
  FileId now;
  int error = FolderIdOf(folder->path, &now);
  if (error != 0) return error;
  if (now != folder->id) return ERROR_FILE_INVALID;
  const int length = std::snprintf(joined->text, sizeof joined->text, "%s%s", folder->path, name);
  if (length < 0 || static_cast<std::size_t>(length) > kMaxPathLength) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

// Opens a folder of the prefix text (length bytes of path).
Folder* FolderOfPrefix(const char* path, std::size_t length) {
  if (length + 2 > sizeof(Folder::path)) {
    SetFailure(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  Folder* folder = new (std::nothrow) Folder{};
  if (folder == nullptr) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(folder->path, path, length);
  folder->path[length] = '\0';
  const bool bareDrive = length == 2 && path[1] == ':';
  if (length > 0 && !IsSeparator(path[length - 1]) && !bareDrive) {
    folder->path[length] = kPathSeparator;
    folder->path[length + 1] = '\0';
  }
  int error = FolderIdOf(folder->path, &folder->id);
  if (error != 0) {
    delete folder;
    SetFailure(error);
    return nullptr;
  }
  return folder;
}

}  // namespace

int CloseFile(FileHandle file) {
  if (file == kNoFile) return 0;
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : LastError();
}

int OpenFileHandle(const char* path, FileHandle* file) {
  *file = kNoFile;
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    int error = LastError();
    CloseHandle(handle);
    return error;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(handle);
    return ERROR_DIRECTORY_NOT_SUPPORTED;
  }
  *file = reinterpret_cast<FileHandle>(handle);
  return 0;
}

int LastErrorCode() { return LastError(); }

std::FILE* CreateOutputFile(const char* path, FileHandle* kept) {
  *kept = kNoFile;
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    return nullptr;
  }
  HANDLE second = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &second, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    int error = LastError();
    CloseHandle(handle);
    DeleteFileA(path);
    SetFailure(error);
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(handle, _O_RDWR, "wb");
  if (stream == nullptr) {
    int error = LastError();
    CloseHandle(second);
    DeleteFileA(path);
    SetFailure(error);
    return nullptr;
  }
  *kept = reinterpret_cast<FileHandle>(second);
  return stream;
}

int GetHandleId(FileHandle file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &info)) return LastError();
  FileIdOf(info, id);
  return 0;
}

int GetStreamId(std::FILE* stream, FileId* id) {
  intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return ERROR_INVALID_HANDLE;
  return GetHandleId(handle, id);
}

int GetNameId(const char* path, FileId* id) {
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  int error = GetHandleId(reinterpret_cast<FileHandle>(handle), id);
  CloseHandle(handle);
  return error;
}

const char* LastPathPart(const char* path) {
  const char* part = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p) || (*p == ':' && p == path + 1)) part = p + 1;
  }
  return part;
}

Folder* OpenFolder(const char* path) {
  if (*path == '\0') {
    SetFailure(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return FolderOfPrefix(path, std::strlen(path));
}

Folder* OpenFolderOf(const char* path) {
  return FolderOfPrefix(path, static_cast<std::size_t>(LastPathPart(path) - path));
}

Folder* OpenSubfolder(const Folder* parent, const char* name, const char* /* path */, bool followLink) {
  JoinedPath joined;
  int error = Join(parent, name, &joined);
  if (error == 0 && !followLink) {
    DWORD attributes = GetFileAttributesA(joined.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) error = LastError();
    else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) error = ERROR_CANT_ACCESS_FILE;
  }
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  return FolderOfPrefix(joined.text, std::strlen(joined.text));
}

int GetFolderId(const Folder* folder, FileId* id) {
  *id = folder->id;
  return 0;
}

void CloseFolder(Folder* folder) { delete folder; }

std::FILE* OpenForReadingIn(const Folder* folder, const char* name) {
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  return OpenForReading(joined.text);
}

bool IsDirectoryIn(const Folder* folder, const char* name) {
  JoinedPath joined;
  return Join(folder, name, &joined) == 0 && IsDirectory(joined.text);
}

int GetFileIdIn(const Folder* folder, const char* name, FileId* id) {
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  return error != 0 ? error : GetFileId(joined.text, id);
}

// Windows files have no permission bits. Their access rights are the ACL of
// the folder they are made in, and the read-only attribute is not copied on
// purpose: on Windows it also forbids renaming onto and removing the file, so
// a read-only "messages.tmp" would block the replacement and the next run.
// The name must exist; nothing is changed.
int CopyPermissionsIn(const Folder* folder, const char* name, FileHandle /* target */) {
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  return NameExists(joined.text) ? 0 : LastError();
}

int HardLinkIn(const Folder* folder, const char* name, const char* newName) {
  JoinedPath existing;
  JoinedPath created;
  int error = Join(folder, name, &existing);
  if (error == 0) error = Join(folder, newName, &created);
  return error != 0 ? error : HardLink(existing.text, created.text);
}

bool IsLinkRefused(int error) {
  return IsLinkUnsupported(error) || error == ERROR_TOO_MANY_LINKS || error == ERROR_NOT_SAME_DEVICE;
}

int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name) {
  JoinedPath target;
  int error = Join(folder, name, &target);
  return error != 0 ? error : RenameReplace(fromPath, target.text);
}

int RemoveIn(const Folder* folder, const char* name) {
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  return error != 0 ? error : RemoveFile(joined.text);
}

int FlushFolder(const Folder* folder) {
  FileId now;
  return FolderIdOf(folder->path, &now);
}

DirListing* ListFolder(const Folder* folder) {
  FileId now;
  int error = FolderIdOf(folder->path, &now);
  if (error == 0 && now != folder->id) error = ERROR_FILE_INVALID;
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  DirListing* listing = OpenDirListing(*folder->path == '\0' ? "." : folder->path);
  if (listing != nullptr) listing->folder = *folder;
  return listing;
}

const Folder* ListedFolder(const DirListing* listing) { return &listing->folder; }

bool LastEntryIsLink(DirListing* listing) {
  return (listing->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// --- Primitives of the shared algorithms -----------------------------------------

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
int OpenIn(const Folder* folder, const char* name, HANDLE (*open)(const char*), FileHandle* file) {
  *file = kNoFile;
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  HANDLE handle = open(joined.text);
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

// See CopyPermissionsIn: nothing is carried over.
int CopyPermissionsOf(FileHandle /* source */, FileHandle /* target */) { return 0; }

int RemoveLeftoverIn(const Folder* folder, const char* name) {
  JoinedPath joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  return DeleteFileA(joined.text) || GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : LastError();
}

int RenameInFolder(const Folder* folder, const char* from, const char* to) {
  JoinedPath source;
  JoinedPath target;
  int error = Join(folder, from, &source);
  if (error == 0) error = Join(folder, to, &target);
  return error != 0 ? error : RenameReplace(source.text, target.text);
}

// Windows has no unnamed files that can be given a name later.
int CreateUnnamedIn(const Folder* /* folder */, FileHandle* file) {
  *file = kNoFile;
  return kNoUnnamedFiles;
}

int NameUnnamedIn(FileHandle /* file */, const Folder* /* folder */, const char* /* name */) { return kNoUnnamedFiles; }

// --- Attributes, kept handles and the open-file limit ------------------------

// Windows files take their access rights from the folder they are made in
// (see CopyPermissionsIn): nothing is carried, and nothing can fail.
int CarryAttributes(FileHandle /* source */, FileHandle /* target */) { return 0; }

// A file held open cannot be renamed over here, so the base is not held
// open past its pass: *kept is kNoFile, and callers reach the base by its
// name as before.
int KeepStreamHandle(std::FILE* /* stream */, FileHandle* kept) {
  *kept = kNoFile;
  return 0;
}

// Windows has no per-process limit on open handles to raise.
void RaiseOpenFileLimit() {}

// An open file cannot be given a new name through its handle here: the
// replacement renames the repaired copy by its name, as before.
bool CanLinkOpenFiles() { return false; }

int LinkOpenFileIn(FileHandle /* file */, const Folder* /* folder */, const char* /* name */) {
  return ERROR_NOT_SUPPORTED;
}

bool IsNameTaken(int error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }
