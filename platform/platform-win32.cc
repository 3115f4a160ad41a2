// The platform layer on Windows (built with MinGW-w64).
//
// Error codes are GetLastError() values: a failure returns the code of the
// call that failed. The functions that return a pointer leave that code in
// GetLastError() and also set errno to the nearest C library value, as their
// POSIX twins do. Paths are UTF-8 texts; every file call goes through its
// "W" function with the path's form of SystemPath (wide-win32.h), so any
// name Windows allows is reached, and a path past MAX_PATH too. Both '\\'
// and '/' separate their parts. Handles are closed on every path.
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <shellapi.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/platform-internal.h"
#include "platform/wide-win32.h"

#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

const char kPathSeparator = '\\';

// The system takes paths of kMostSystemPathUnits UTF-16 units with the NUL
// (in the "\\?\" form); no UTF-8 text of more than three bytes a unit can
// fit. A text within this that is still too long for the system fails with
// ERROR_FILENAME_EXCED_RANGE.
const std::size_t kMaxPathLength = 3 * (kMostSystemPathUnits - 1);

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
bool IsFlushNotApplicable(int error) { return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION; }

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
HANDLE OpenSource(const wchar_t* path) {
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
HANDLE CreateNewFile(const wchar_t* path, DWORD access) {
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

// Creates path as a new file for writing, as CreateNewFile.
HANDLE CreateExclusive(const wchar_t* path) { return CreateNewFile(path, GENERIC_WRITE); }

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
int QueryFile(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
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
bool NameExists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Fills *id from a file's attributes.
void FileIdOf(const BY_HANDLE_FILE_INFORMATION& info, FileId* id) {
  id->device = info.dwVolumeSerialNumber;
  id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// True when path names a directory (following links). A failed query is false.
bool IsDirectory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A link: what counts is the file it leads to.
  BY_HANDLE_FILE_INFORMATION info;
  return QueryFile(path, &info) == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes a hard link newPath to existingPath; fails when newPath exists.
int HardLink(const wchar_t* existingPath, const wchar_t* newPath) {
  return CreateHardLinkW(newPath, existingPath, nullptr) ? 0 : LastError();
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
int RenameReplace(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastError();
}

}  // namespace

ErrorWords ErrorText(int error) {
  ErrorWords words;
  wchar_t wide[kErrorTextRoom];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error),
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, static_cast<DWORD>(kErrorTextRoom), nullptr);
  if (length == 0) {
    std::snprintf(words.text, sizeof words.text, "Unknown error %d", error);
    return words;
  }
  // The system ends its messages with a line end.
  while (length > 0 && (wide[length - 1] == L'\n' || wide[length - 1] == L'\r' || wide[length - 1] == L' ')) --length;
  // The text is UTF-8, as every text the program prints.
  Utf8IntoBuffer(wide, length, words.text, sizeof words.text);
  return words;
}

// --- Files -------------------------------------------------------------------

namespace {

// OpenForReading of a path in its system form.
std::FILE* OpenForReadingAt(const wchar_t* path) {
  HANDLE handle = OpenSource(path);
  if (handle == INVALID_HANDLE_VALUE) {
    SetFailure(LastError());
    return nullptr;
  }
  std::FILE* stream = StreamOfHandle(handle, _O_RDONLY, "rb");
  if (stream == nullptr) SetFailure(LastError());
  return stream;
}

}  // namespace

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

bool IsCrossDevice(int error) { return error == ERROR_NOT_SAME_DEVICE; }

bool IsReadOnlyMedium(int error) { return error == ERROR_WRITE_PROTECT; }

bool IsNotFound(int error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// --- Directory listing ---------------------------------------------------------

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

struct DirListing {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  std::string name;          // the UTF-8 of the entry handed out last
  bool pending = false;      // data holds an entry not yet handed out
  Folder* folder = nullptr;  // for listings of ListFolder: the folder listed
};

void CloseFolder(Folder* folder) {
  if (folder == nullptr) return;
  if (folder->handle != INVALID_HANDLE_VALUE) CloseHandle(folder->handle);
  delete folder;
}

namespace {

// The most UTF-8 bytes of a listed name: cFileName holds MAX_PATH units, no
// unit more than three bytes.
constexpr std::size_t kMostNameBytes = 3 * MAX_PATH;

// Starts a listing of the folder at path (UTF-8, not empty). Returns 0 or an
// error code.
int StartListing(const char* path, DirListing* listing) {
  std::wstring pattern;
  try {
    listing->name.reserve(kMostNameBytes + 1);  // so that no entry needs memory
    int error = SystemPath((WithSeparator(path) + "*").c_str(), &pattern);
    if (error != 0) return error;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  listing->find = FindFirstFileW(pattern.c_str(), &listing->data);
  if (listing->find == INVALID_HANDLE_VALUE) return LastError();
  listing->pending = true;
  return 0;
}

// The UTF-8 name of the entry in listing->data.
const char* EntryName(DirListing* listing) {
  // The room was taken when the listing was opened.
  const int error = Utf8FromWide(listing->data.cFileName, &listing->name);
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return nullptr;
  }
  return listing->name.c_str();
}

}  // namespace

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
  int error = StartListing(path, listing);
  if (error != 0) {
    delete listing;
    SetFailure(error);
    return nullptr;
  }
  return listing;
}

const char* ReadDirEntry(DirListing* listing) {
  if (listing->pending) {
    listing->pending = false;
    return EntryName(listing);
  }
  if (!FindNextFileW(listing->find, &listing->data)) return nullptr;
  return EntryName(listing);
}

int CloseDirListing(DirListing* listing) {
  if (listing == nullptr) return 0;
  int error = FindClose(listing->find) ? 0 : LastError();
  CloseFolder(listing->folder);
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

bool CanWriteFolder(const char* path) { return FolderWriteErrorAt(path) == 0; }

int FolderWriteErrorAt(const char* path) {
  std::wstring wide;
  if (const int error = SystemPath(path, &wide); error != 0) return error;
  // Asking for the right to add files checks the folder's access list
  // without making anything in it.
  HANDLE folder = CreateFileW(wide.c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return LastError();
  CloseHandle(folder);
  // A volume that says it is read-only refuses every change.
  wchar_t root[MAX_PATH + 2];
  DWORD flags = 0;
  if (GetVolumePathNameW(wide.c_str(), root, MAX_PATH + 2) &&
      GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME) != 0) {
    return ERROR_WRITE_PROTECT;
  }
  return 0;
}

bool IsNoMemory(int error) { return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY; }

bool IsPathTooLong(int error) { return error == ERROR_FILENAME_EXCED_RANGE; }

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

// --- The shared current directory ------------------------------------------------

namespace {

// The rights by which a user adds, removes or renames names in a folder, or
// gives himself those rights.
constexpr ACCESS_MASK kNameChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                            WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when sid is one of those whose rights on the folder do not count:
// the caller, the folder's owner, SYSTEM and the Administrators.
bool IsTrusted(PSID sid, PSID caller, PSID owner) {
  if (caller != nullptr && EqualSid(sid, caller)) return true;
  if (owner != nullptr && EqualSid(sid, owner)) return true;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The SID of the user that this process runs as, in *buffer.
bool CallerSid(std::string* buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  bool ok = false;
  try {
    buffer->resize(size);
    ok = size != 0 && GetTokenInformation(token, TokenUser, buffer->data(), size, &size);
  } catch (const std::bad_alloc&) {
  }
  CloseHandle(token);
  return ok;
}

}  // namespace

bool DescriptorLetsOthersChangeNames(const void* descriptor, const void* callerSid) {
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(const_cast<void*>(descriptor));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  // No access list at all lets everyone do everything.
  if (!present || dacl == nullptr) return true;
  PSID owner = nullptr;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  PSID caller = const_cast<void*>(callerSid);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to what is made in the folder do not apply
    // to the folder itself; denials are not weighed against grants, which
    // can only make the answer more careful.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kNameChangingRights) == 0) continue;
    if (!IsTrusted(const_cast<DWORD*>(&allowed->SidStart), caller, owner)) return true;
  }
  return false;
}

// The current directory's security descriptor is read through a handle of
// it; one that cannot be read counts as not shared (the operations on the
// directory fail later with their own lines).
bool CurrentDirectoryIsShared(char* path, std::size_t size) {
  HANDLE folder = CreateFileW(L".", READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(folder);
  if (got != ERROR_SUCCESS) return false;
  std::string caller;
  const bool shared =
      CallerSid(&caller) &&
      DescriptorLetsOthersChangeNames(descriptor, reinterpret_cast<const TOKEN_USER*>(caller.data())->User.Sid);
  LocalFree(descriptor);
  if (!shared) return false;
  std::snprintf(path, size, ".");
  try {
    std::wstring full(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(full.size()), full.data());
    std::string text;
    if (length > 0 && length < full.size() && Utf8FromWide(full.data(), length, &text) == 0 && text.size() < size) {
      std::snprintf(path, size, "%s", text.c_str());
    }
  } catch (const std::bad_alloc&) {
  }
  return true;
}

// --- The claim on the current directory's temporary output -------------------

const int kClaimBusy = WAIT_TIMEOUT;

void RemoveUnusedClaimFile(DirClaim* /* claim */) {}

namespace {

// The claim is a named mutex of this session, named after the current
// directory's volume and file index; the system releases it (abandoned)
// when its process ends.
int OpenClaimMutex(HANDLE* mutex) {
  BY_HANDLE_FILE_INFORMATION info;
  int error = QueryFile(L".", &info);
  if (error != 0) return error;
  wchar_t name[80];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\kvfix-claim-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  *mutex = CreateMutexW(nullptr, FALSE, name);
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
  // Waited for in steps, so that an interruption ends the wait.
  int error = WAIT_TIMEOUT;
  while (error == WAIT_TIMEOUT) {
    error = Interrupted() ? ERROR_OPERATION_ABORTED : TakeMutex(reinterpret_cast<HANDLE>(claim->handle), 50);
  }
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

// The identity of the folder at path ("" for the current one).
int FolderIdOf(const std::string& path, FileId* id) {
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
int Join(const Folder* folder, const char* name, std::wstring* joined) {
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

// Opens the folder at the system path wide and holds it: listing and
// traversal, shared for reading and writing but not for deletion. With
// asIs a reparse point at that name is opened itself and refused
// (ERROR_CANT_ACCESS_FILE), so that the folder is the one that was listed.
// Returns 0 or an error code.
int HoldFolder(const wchar_t* wide, bool asIs, Folder* folder) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (asIs ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  folder->handle = CreateFileW(wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (folder->handle == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(folder->handle, &info)) return LastError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ERROR_CANT_ACCESS_FILE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  FileIdOf(info, &folder->id);
  return 0;
}

// The reach of a folder (see Folder) opened by the path as given: its
// full path, as the system makes it, in the "\\?\" form. Returns 0 or an
// error code.
int ReachOf(const std::string& path, std::string* reach) {
  std::wstring wide;
  int error = WideFromUtf8(path.empty() ? "." : path.c_str(), &wide);
  if (error != 0) return error;
  std::wstring full;
  const auto startsWith = [](const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
  };
  if (startsWith(wide, L"\\\\?\\")) {
    full = wide;
  } else {
    DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return LastError();
    full.assign(length, L'\0');
    length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) return length == 0 ? LastError() : ERROR_INVALID_NAME;
    full.resize(length);
    if (startsWith(full, L"\\\\.\\")) return ERROR_INVALID_NAME;  // a device, no folder
    full = startsWith(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  }
  if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
  return Utf8FromWide(full.c_str(), full.size(), reach);
}

// Opens the folder whose path is the first length bytes of path and whose
// reach is reach ("": made from the path); with asIs a reparse point there
// is refused (see HoldFolder).
Folder* FolderOfPrefix(const char* path, std::size_t length, bool asIs, const std::string& reach = "") {
  Folder* folder = new (std::nothrow) Folder{};
  if (folder == nullptr) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  int error = 0;
  try {
    folder->path.assign(path, length);
    const bool bareDrive = length == 2 && path[1] == ':';
    if (length > 0 && !IsSeparator(path[length - 1]) && !bareDrive) folder->path += kPathSeparator;
    folder->reach = reach;
    if (reach.empty()) error = ReachOf(folder->path, &folder->reach);
    // The folder itself, without the separator at the end of its reach
    // but for a drive's root ("\\?\D:" would be the volume).
    std::string own = folder->reach;
    if (own.size() > 1 && own[own.size() - 2] != ':') own.pop_back();
    std::wstring wide;
    if (error == 0) error = SystemPath(own.c_str(), &wide);
    if (error == 0) error = HoldFolder(wide.c_str(), asIs, folder);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != 0) {
    CloseFolder(folder);
    SetFailure(error);
    return nullptr;
  }
  return folder;
}

// A second Folder for the folder of folder, with a handle of its own.
Folder* CopyFolder(const Folder* folder) {
  Folder* copy = new (std::nothrow) Folder{};
  if (copy == nullptr) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  int error = 0;
  try {
    copy->path = folder->path;
    copy->reach = folder->reach;
    copy->id = folder->id;
    if (!DuplicateHandle(GetCurrentProcess(), folder->handle, GetCurrentProcess(), &copy->handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      copy->handle = INVALID_HANDLE_VALUE;
      error = LastError();
    }
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error != 0) {
    CloseFolder(copy);
    SetFailure(error);
    return nullptr;
  }
  return copy;
}

}  // namespace

int CloseFile(FileHandle file) {
  if (file == kNoFile) return 0;
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : LastError();
}

int OpenFileHandle(const char* path, FileHandle* file) {
  *file = kNoFile;
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) return error;
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = LastError();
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

namespace {

// Fills *id for what the system path wide itself names, a reparse point not
// followed.
int NameIdOf(const std::wstring& wide, FileId* id) {
  HANDLE handle =
      CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  const int error = GetHandleId(reinterpret_cast<FileHandle>(handle), id);
  CloseHandle(handle);
  return error;
}

}  // namespace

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

Folder* OpenFolder(const char* path) {
  if (*path == '\0') {
    SetFailure(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return FolderOfPrefix(path, std::strlen(path), false);
}

Folder* OpenFolderOf(const char* path) {
  return FolderOfPrefix(path, static_cast<std::size_t>(LastPathPart(path) - path), false);
}

Folder* OpenFolderOfIn(const Folder* /* folder */, const char* /* path */) {
  SetFailure(ERROR_NOT_SUPPORTED);
  return nullptr;
}

// The subfolder is opened by its path below the parent, which is held open
// and so cannot have been moved; a reparse point listed as a plain folder
// is refused on the handle that was opened, not on an earlier look.
Folder* OpenSubfolder(const Folder* parent, const char* name, const char* /* path */, bool followLink) {
  std::wstring joined;
  int error = Join(parent, name, &joined);
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  std::string path;
  std::string reach;
  try {
    path = parent->path + name;
    // "." and ".." are no names of their own: the system resolves them.
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) reach = parent->reach + name + kPathSeparator;
  } catch (const std::bad_alloc&) {
    SetFailure(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return FolderOfPrefix(path.c_str(), path.size(), !followLink, reach);
}

int GetFolderId(const Folder* folder, FileId* id) {
  *id = folder->id;
  return 0;
}

std::FILE* OpenForReadingIn(const Folder* folder, const char* name) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  return OpenForReadingAt(joined.c_str());
}

std::FILE* OpenNameForReadingIn(const Folder* folder, const char* name) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error == 0) {
    const DWORD attributes = GetFileAttributesW(joined.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error = LastError();
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      error = ERROR_CANT_ACCESS_FILE;
    }
  }
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  std::FILE* stream = OpenForReadingAt(joined.c_str());
  if (stream == nullptr) return nullptr;
  // The name may have become a reparse point between the look and the
  // opening: the file opened must be what the name itself names.
  FileId open;
  FileId named;
  if (GetStreamId(stream, &open) != 0 || NameIdOf(joined, &named) != 0 || open != named) {
    std::fclose(stream);
    SetFailure(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  return stream;
}

bool IsTrustedBackupOf(std::FILE* /* backup */, std::FILE* /* base */) { return true; }

bool IsDirectoryIn(const Folder* folder, const char* name) {
  std::wstring joined;
  return Join(folder, name, &joined) == 0 && IsDirectory(joined.c_str());
}

int GetFileIdIn(const Folder* folder, const char* name, FileId* id) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  error = QueryFile(joined.c_str(), &info);
  if (error != 0) return error;
  FileIdOf(info, id);
  return 0;
}

const int kNotALink = ERROR_NOT_A_REPARSE_POINT;

int ReadLinkIn(const Folder* /* folder */, const char* /* name */, char* /* target */, std::size_t /* size */) {
  return kNotALink;
}

int GetNameIdIn(const Folder* folder, const char* name, FileId* id) {
  std::wstring joined;
  const int error = Join(folder, name, &joined);
  return error != 0 ? error : NameIdOf(joined, id);
}

// Windows files have no permission bits. Their access rights are the ACL of
// the folder they are made in, and the read-only attribute is not copied on
// purpose: on Windows it also forbids renaming onto and removing the file, so
// a read-only "messages.tmp" would block the replacement and the next run.
// The name must exist; nothing is changed.
int CopyPermissionsIn(const Folder* folder, const char* name, FileHandle /* target */) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  return NameExists(joined.c_str()) ? 0 : LastError();
}

int HardLinkIn(const Folder* folder, const char* name, const char* newName) {
  std::wstring existing;
  std::wstring created;
  int error = Join(folder, name, &existing);
  if (error == 0) error = Join(folder, newName, &created);
  return error != 0 ? error : HardLink(existing.c_str(), created.c_str());
}

bool IsLinkRefused(int error) {
  return IsLinkUnsupported(error) || error == ERROR_TOO_MANY_LINKS || error == ERROR_NOT_SAME_DEVICE;
}

int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name) {
  std::wstring source;
  std::wstring target;
  int error = SystemPath(fromPath, &source);
  if (error == 0) error = Join(folder, name, &target);
  return error != 0 ? error : RenameReplace(source.c_str(), target.c_str());
}

int RemoveIn(const Folder* folder, const char* name) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  return DeleteFileW(joined.c_str()) ? 0 : LastError();
}

int FlushFolder(const Folder* folder) {
  FileId now;
  return FolderIdOf(folder->reach, &now);
}

int GetFlushKind(const Folder* /* folder */, FlushKind* kind) {
  // Each folder is flushed itself, as FlushFolder does it here.
  *kind = FlushKind::kEachFolder;
  return 0;
}

int HoldFolderHandle(const Folder* /* folder */, FileHandle* held) {
  *held = kNoFile;
  return ERROR_NOT_SUPPORTED;
}

int FlushHeldFolder(FileHandle /* held */) { return 0; }

DirListing* ListFolder(const Folder* folder) {
  FileId now;
  int error = FolderIdOf(folder->reach, &now);
  if (error == 0 && now != folder->id) error = ERROR_FILE_INVALID;
  if (error != 0) {
    SetFailure(error);
    return nullptr;
  }
  Folder* held = CopyFolder(folder);
  if (held == nullptr) return nullptr;
  DirListing* listing = OpenDirListing(folder->reach.c_str());
  if (listing == nullptr) {
    error = LastError();
    CloseFolder(held);
    SetFailure(error);
    return nullptr;
  }
  listing->folder = held;
  return listing;
}

const Folder* ListedFolder(const DirListing* listing) { return listing->folder; }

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

// See CopyPermissionsIn: nothing is carried over.
int CopyPermissionsOf(FileHandle /* source */, FileHandle /* target */) { return 0; }

int RemoveLeftoverIn(const Folder* folder, const char* name) {
  std::wstring joined;
  int error = Join(folder, name, &joined);
  if (error != 0) return error;
  return DeleteFileW(joined.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : LastError();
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

bool NoRunHolds(std::FILE* file) {
  const intptr_t handle = _get_osfhandle(_fileno(file));
  if (handle == -1) return false;
  // An open that does not share writing fails while any handle of the file
  // may write it: a live run's lock, or another program's.
  HANDLE alone = ReOpenFile(reinterpret_cast<HANDLE>(handle), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  if (alone == INVALID_HANDLE_VALUE) return false;
  CloseHandle(alone);
  return true;
}

int ExchangeInFolder(const Folder* /* folder */, const char* /* a */, const char* /* b */) {
  return ERROR_NOT_SUPPORTED;
}

bool IsExchangeUnsupported(int error) { return error == ERROR_NOT_SUPPORTED; }

int GetHandleStamp(FileHandle /* file */, FileStamp* /* stamp */, FileId* /* id */) { return ERROR_NOT_SUPPORTED; }

int GetNameStampIn(const Folder* /* folder */, const char* /* name */, FileId* /* id */, FileStamp* /* stamp */) {
  return ERROR_NOT_SUPPORTED;
}

int RenameInFolder(const Folder* folder, const char* from, const char* to) {
  std::wstring source;
  std::wstring target;
  int error = Join(folder, from, &source);
  if (error == 0) error = Join(folder, to, &target);
  return error != 0 ? error : RenameReplace(source.c_str(), target.c_str());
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

long long OpenFileLimit() { return 1LL << 62; }

// --- Checks before a repair ----------------------------------------------------

const int kNameTooLongError = ERROR_FILENAME_EXCED_RANGE;
const int kIsDirectoryError = ERROR_DIRECTORY_NOT_SUPPORTED;
const int kAccessDeniedError = ERROR_ACCESS_DENIED;
const int kFileExistsError = ERROR_FILE_EXISTS;

int FreeSpaceAt(const char* path, long long* bytes, long long* unit) {
  std::wstring wide;
  int error = SystemPath(path, &wide);
  if (error != 0) return error;
  ULARGE_INTEGER room;
  if (!GetDiskFreeSpaceExW(wide.c_str(), &room, nullptr, nullptr)) return LastError();
  *bytes = static_cast<long long>(room.QuadPart);
  if (unit != nullptr) {
    // Files take room in clusters of their volume.
    *unit = 1;
    wchar_t root[MAX_PATH + 2];
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (GetVolumePathNameW(wide.c_str(), root, MAX_PATH + 2) &&
        GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
        sectorsPerCluster > 0 && bytesPerSector > 0) {
      *unit = static_cast<long long>(sectorsPerCluster) * static_cast<long long>(bytesPerSector);
    }
  }
  return 0;
}

namespace {

// The path by which the calls below reach folder.
const char* PathOfFolder(const Folder* folder) { return folder->reach.c_str(); }

}  // namespace

int FreeSpaceIn(const Folder* folder, long long* bytes, long long* unit) {
  return FreeSpaceAt(PathOfFolder(folder), bytes, unit);
}

bool IsHeldByAnotherProgramIn(const Folder* folder, const char* name) {
  std::wstring joined;
  if (Join(folder, name, &joined) != 0) return false;
  // The access that a rename or a removal needs, beside every handle that
  // shares deletion (kvfix's own reading one does).
  HANDLE handle = CreateFileW(joined.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

bool CanWriteIn(const Folder* folder) { return CanWriteFolder(PathOfFolder(folder)); }

int FolderWriteError(const Folder* folder) { return FolderWriteErrorAt(PathOfFolder(folder)); }

int ReplaceErrorIn(const Folder* folder, const char* name) {
  std::wstring joined;
  if (Join(folder, name, &joined) != 0) return 0;
  // Only a look: the file is opened, nothing in it changed. Other failures
  // (the mail client holding the base, say) are left to the steps that meet
  // them, with their own lines.
  HANDLE file =
      CreateFileW(joined.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return 0;
  }
  const int error = LastError();
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ? error : 0;
}

bool ExistsIn(const Folder* folder, const char* name) {
  std::wstring joined;
  return Join(folder, name, &joined) == 0 && NameExists(joined.c_str());
}

bool BackupNeedsCopyIn(const Folder* folder, const char* /* name */) {
  std::wstring wide;
  if (SystemPath(PathOfFolder(folder), &wide) != 0) return false;
  wchar_t root[MAX_PATH + 2];
  DWORD flags = 0;
  if (!GetVolumePathNameW(wide.c_str(), root, MAX_PATH + 2) ||
      !GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return false;
  }
  return (flags & FILE_SUPPORTS_HARD_LINKS) == 0;
}

bool CurrentDirectoryRemoved() { return false; }

bool CanReplaceLeftover(const char* path) {
  std::wstring wide;
  if (SystemPath(path, &wide) != 0) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  // A read-only file cannot be removed, nor can a folder be taken for a file.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) return false;
  return CanWriteFolder(".");
}

// An open file cannot be given a new name through its handle here: the
// replacement renames the repaired copy by its name, as before.
bool CanLinkOpenFiles() { return false; }

int LinkOpenFileIn(FileHandle /* file */, const Folder* /* folder */, const char* /* name */) {
  return ERROR_NOT_SUPPORTED;
}

bool IsNameTaken(int error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

bool IsLinkNotFollowed(int error) { return error == ERROR_CANT_ACCESS_FILE; }

bool IsHeldByAnotherProgram(int error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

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

// No unnamed files here: the copy is always made under its name.
std::FILE* CreateUnnamedOutput(FileHandle* kept) {
  *kept = kNoFile;
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

// The claim here is a mutex, not the output file: the output is made anew
// by its name.
std::FILE* OutputOfClaim(const DirClaim* /* claim */, FileHandle* kept) {
  *kept = kNoFile;
  return nullptr;
}

int ClaimNewOutput(DirClaim* /* claim */, FileHandle /* output */) { return 0; }

// Links here carry no owner of their own to compare: followed as before.
bool LeadsToAnotherUser(const Folder* /* folder */, const char* /* name */) { return false; }

bool OpenedForAnotherUser(const Folder* /* folder */, const char* /* name */, std::FILE* /* opened */) { return false; }

bool IsTooManyOpenFiles(int error) { return error == ERROR_TOO_MANY_OPEN_FILES; }

// --- Sizes through a held folder ----------------------------------------------

// The attributes a listing would give, by the name in the held folder; a
// reparse point is asked through a handle of what it leads to.
std::int64_t FileSizeIn(const Folder* folder, const char* name) {
  std::wstring joined;
  if (Join(folder, name, &joined) != 0) return -1;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(joined.c_str(), GetFileExInfoStandard, &data)) return -1;
  DWORD attributes = data.dwFileAttributes;
  DWORD high = data.nFileSizeHigh;
  DWORD low = data.nFileSizeLow;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    BY_HANDLE_FILE_INFORMATION info;
    if (QueryFile(joined.c_str(), &info) != 0) return -1;
    attributes = info.dwFileAttributes;
    high = info.nFileSizeHigh;
    low = info.nFileSizeLow;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// --- Owners of leftovers --------------------------------------------------------

// Files here are not told apart by owner (RemoveOwnLeftover removes any).
bool IsAnotherUsersFile(const char* /* path */) { return false; }

int GetNameShape(const char* /* path */, CopyShape* /* shape */) { return ERROR_NOT_SUPPORTED; }

int GetHandleShape(FileHandle /* file */, CopyShape* /* shape */) { return ERROR_NOT_SUPPORTED; }

// --- Whole listings -------------------------------------------------------------

int ReadWholeListing(const Folder* folder, bool (*take)(void* context, const char* name, EntryKind kind),
                     void* context) {
  DirListing* listing = ListFolder(folder);
  if (listing == nullptr) return LastError();
  int error = 0;
  for (;;) {
    const char* name = ReadDirEntry(listing);
    if (name == nullptr) {
      // Only the end of the folder ends its listing; a failed read is no
      // end, and what was read before it is not the whole folder.
      const DWORD last = GetLastError();
      if (last != ERROR_NO_MORE_FILES) error = static_cast<int>(last);
      break;
    }
    const DWORD attributes = listing->data.dwFileAttributes;
    const EntryKind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::kLink
                           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::kFolder
                                                                            : EntryKind::kFile;
    if (!take(context, name, kind)) break;
  }
  CloseDirListing(listing);
  return error;
}

Folder* OpenSubfolderToList(const Folder* parent, const char* name, const char* path, bool followLink) {
  return OpenSubfolder(parent, name, path, followLink);
}

// --- Paths for the mail client -----------------------------------------------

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
