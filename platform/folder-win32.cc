// The held folders of folder.h on Windows: folders held open by a handle
// and reached by their full path, listings, renames and links, flushes,
// free space and the checks before a repair.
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
#include "platform/stream.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/platform-internal.h"
#include "platform/wide-win32.h"
#include "platform/win32-internal.h"

namespace {

// path followed by one separator, unless it already ends in one or is a bare
// drive ("X:").
std::string WithSeparator(const std::string& path) {
  if (path.empty()) return path;
  if (IsSeparator(path.back()) || (path.size() == 2 && path[1] == ':')) return path;
  return path + kPathSeparator;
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

// Renames from onto to in one atomic step, replacing an existing to. Without
// MOVEFILE_COPY_ALLOWED, a move onto another volume fails with
// ERROR_NOT_SAME_DEVICE instead of copying.
int RenameReplace(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastError();
}

}  // namespace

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

namespace {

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

std::size_t NameLength(const char* name) {
  const char* end = name + std::strlen(name);
  std::size_t units = 0;
  while (name < end) {
    char32_t point;
    const std::size_t bytes = DecodeUtf8(name, end, &point);
    units += bytes != 0 && point > 0xFFFF ? 2 : 1;
    name += bytes != 0 ? bytes : 1;
  }
  return units;
}

int ReadLinkIn(const Folder* /* folder */, const char* /* name */, char* /* target */, std::size_t /* size */) {
  return kNotALink;
}

int GetNameIdIn(const Folder* folder, const char* name, FileId* id) {
  std::wstring joined;
  const int error = Join(folder, name, &joined);
  return error != 0 ? error : NameIdOf(joined, id);
}

int HardLinkIn(const Folder* folder, const char* name, const char* newName) {
  std::wstring existing;
  std::wstring created;
  int error = Join(folder, name, &existing);
  if (error == 0) error = Join(folder, newName, &created);
  return error != 0 ? error : HardLink(existing.c_str(), created.c_str());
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

// An open file cannot be given a new name through its handle here: the
// replacement renames the repaired copy by its name, as before.
bool CanLinkOpenFiles() { return false; }

int LinkOpenFileIn(FileHandle /* file */, const Folder* /* folder */, const char* /* name */) {
  return ERROR_NOT_SUPPORTED;
}

// Links here carry no owner of their own to compare: followed as before.
bool LeadsToAnotherUser(const Folder* /* folder */, const char* /* name */) { return false; }

bool OpenedForAnotherUser(const Folder* /* folder */, const char* /* name */, std::FILE* /* opened */) { return false; }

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
