// Files of the platform layer: paths, open files (handles) and the
// identities that tell two names of one file apart from two files.
//
// Paths are byte texts: on POSIX in the system's own encoding, passed
// through unchanged; on Windows UTF-8, which the Windows half turns into
// the UTF-16 of the system's calls (wide-win32.h). A path here is taken
// from the current directory; the names reached through an open folder,
// which another program cannot redirect, are in folder.h.
//
// An open file is a FileHandle: a descriptor on POSIX, a HANDLE on
// Windows; kNoFile stands for none. Whoever receives one closes it
// (CloseFile). Errors as in error.h: 0 or an error code. Nothing here
// prints.
#ifndef KVFIX_PLATFORM_FILE_H_
#define KVFIX_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>

// The separator of joins that only reach the file system ('/' or '\\').
extern const char kPathSeparator;

// The longest path, in bytes without the NUL, that the file calls accept.
// (On Windows a path of fewer bytes may still be too long in UTF-16 units;
// the file calls then fail.)
extern const std::size_t kMaxPathLength;

// The last part of a path: what follows its last separator ("" when it ends
// in one), the whole path when it has none.
const char* LastPathPart(const char* path);

// True when name equals wanted, a name in small letters, with the letters
// A-Z of name taken as a-z (as the mail client's own names are matched).
bool NameMatches(const char* name, const char* wanted);

// An open file of this layer: a descriptor on POSIX, a handle on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Closes an open file; kNoFile is ignored. Returns 0 or an error code.
int CloseFile(FileHandle file);

// Identity of a file: device/volume and inode/file index. Two identities
// are equal when they name the same file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// Fills *id for the open file file. Returns 0 or an error code.
int GetHandleId(FileHandle file, FileId* id);

// Fills *id for path (following links). Returns 0 or an error code.
int GetFileId(const char* path, FileId* id);

// Fills *id for the file that path itself names, a link not followed.
// Returns 0 or an error code.
int GetNameId(const char* path, FileId* id);

// True when path exists (any kind of file, a dangling link included).
bool PathExists(const char* path);

// Removes a file. Returns 0, or an error code (also when it does not exist).
int RemoveFile(const char* path);

// Removes path when it names the open file file, and leaves whatever else
// it names alone, also when another program swaps the name meanwhile. On
// POSIX the name is moved into a new folder of this process beside it
// (mode 0700, which no other user can change), looked at there, removed
// when it is file and otherwise moved back; the folder is removed again.
// Where no such folder can be made, or none that a later run could tell
// from a live run's (no locks here) or remove (the current directory keeps
// its names), the name is looked at and removed in place. Returns 0 when
// file's name was removed, or an error code (ENOENT-like when nothing was
// there, kNotTheFile when path names another file).
int RemoveIfNames(const char* path, FileHandle file);

// True when the current directory keeps every name made in it, so that no
// name there can be removed or renamed away (Linux: an append-only folder,
// chattr +a). RemoveIfNames then makes no private folder there and fails.
// Windows: never.
bool CurrentDirectoryKeepsNames();

// Result of RemoveIfNames when path names another file.
extern const int kNotTheFile;

// Removes every private folder of RemoveIfNames in the current directory
// (".kvfix-PID-N.removing") that an interrupted run left: a folder of the
// caller's, mode 0700, that no live run holds (each holds its own locked
// while it lives), with the name held in it when that is the caller's
// file; a file of another user held there keeps its folder. removed is
// told the name of each folder removed. Returns 0, or the error code of
// the listing. Windows, whose removal needs no such folder: 0.
int SweepRemovingFolders(void (*removed)(void* context, const char* name), void* context);

// Removes path, a leftover of an earlier run, when the file that it itself
// names (a link not followed) is the caller's: the file is opened by the
// name, its owner read from the open file, and its name removed by
// RemoveIfNames, so that a file another user swaps in is left alone.
// Returns 0, kNotTheFile when it is another user's file, or an error code.
// Windows, whose files are not told apart by owner: removed by its name.
int RemoveOwnLeftover(const char* path);

// True when path itself (a link not followed) names a file of another user
// than the caller: one that RemoveOwnLeftover leaves alone (Windows: never).
bool IsAnotherUsersFile(const char* path);

// How a file looks to the removal of a copy that an interrupted run left:
// its identity and size, and whether it is made as kvfix makes its copies,
// a regular file of the caller's, readable and writable by its owner alone
// (mode 0600) and of one name.
struct CopyShape {
  FileId id;
  std::int64_t size = -1;
  bool asKvfixMakes = false;
};

// Fills *shape for path itself (a link not followed), or for the open file
// file. Return 0 or an error code (Windows, where no copy is left so:
// always an error).
int GetNameShape(const char* path, CopyShape* shape);
int GetHandleShape(FileHandle file, CopyShape* shape);

// Gives the open file target what the open file source carries besides its
// bytes: where the caller may, its owner and group; its extended
// attributes, its access list among them; and its permission bits. An
// attribute that target's file system or the caller cannot set is left
// out, except the access list, which grants or withholds access: when that
// cannot be carried over, the result is its error code, and 0 otherwise
// (Windows: always 0, its files take their rights from their folder).
int CarryAttributes(FileHandle source, FileHandle target);

// The path of the folder at path as the mail client reads it, for a
// directory written into mails: on Windows its full path (the current
// directory of its drive put in front where it has none), without the
// "\\?\" prefix ("\\?\UNC\" read as "\\") and without separators at
// its end, so that "D:\" gives "D:"; elsewhere path as it stands, since
// the client does not see this machine's paths. A path that the system
// cannot make full is given as it stands. Returns a NUL-terminated text of
// AllocBytes, or null without memory.
char* ClientPathOf(const char* path);

#endif  // KVFIX_PLATFORM_FILE_H_
