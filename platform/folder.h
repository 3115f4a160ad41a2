// Open folders of the platform layer, the names in them, and their
// listings.
//
// An open folder: the names in it are reached through it, so that moving
// or replacing the folder (or a folder above it) while it is open cannot
// lead them elsewhere. On Windows the folder is held open without sharing
// deletion while the Folder lives, so that nobody can rename or remove it
// (nor, through the subfolders opened from it, the folders above those);
// its names are reached by its path, and every operation first checks that
// the path still leads to the folder that was opened (volume and file
// index), failing with an error code if not.
//
// A name in a folder is one part of a path, without a separator. Whoever
// opens a Folder or a DirListing closes it. Errors as in error.h: 0 or an
// error code. Nothing here prints.
#ifndef KVFIX_PLATFORM_FOLDER_H_
#define KVFIX_PLATFORM_FOLDER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/file.h"

struct Folder;
struct DirListing;

// --- Opening folders -------------------------------------------------------------

// Opens the folder at path (links followed); null when it is missing, not
// a folder or cannot be opened.
Folder* OpenFolder(const char* path);

// Opens the folder that holds the file at path ("." for a bare name).
Folder* OpenFolderOf(const char* path);

// Opens the folder name in parent; a link there is followed only with
// followLink (otherwise the call fails). path is that folder's full path.
Folder* OpenSubfolder(const Folder* parent, const char* name, const char* path, bool followLink);

// Opens the folder that holds the file at path, a path taken from folder
// when it is relative (links on the way followed), as a symbolic link's
// text is taken from the link's folder. Windows, whose bases are not
// reached through such links here: null.
Folder* OpenFolderOfIn(const Folder* folder, const char* path);

// Fills *id for an open folder. Returns 0 or an error code.
int GetFolderId(const Folder* folder, FileId* id);

// Closes a folder; null is ignored.
void CloseFolder(Folder* folder);

// --- Files in a folder -------------------------------------------------------

// Opens the regular file name in folder for reading in binary mode; null
// when it cannot be opened or is no regular file (a directory, a FIFO ...).
std::FILE* OpenForReadingIn(const Folder* folder, const char* name);

// The same, but a name that is itself a symbolic link (or other reparse
// point) is never followed: the opening fails.
std::FILE* OpenNameForReadingIn(const Folder* folder, const char* name);

// True when the open file backup may be trusted as a backup of the open
// file base: it belongs to base's owner, and nobody else may write it
// beyond what base lets them (its permission bits, and an access list
// other than base's own). A repair gives the base the owner, bits and
// list of what it read, so a backup of kvfix's always passes. Windows,
// whose files are not told apart by owner: always true.
bool IsTrustedBackupOf(std::FILE* backup, std::FILE* base);

// True when name in folder is a directory (links followed).
bool IsDirectoryIn(const Folder* folder, const char* name);

// Fills *id for name in folder (links followed). Returns 0 or an error code.
int GetFileIdIn(const Folder* folder, const char* name, FileId* id);

// When name in folder is a symbolic link: its text, NUL-terminated, into
// target (size bytes), and 0. kNotALink when name is no symbolic link (or
// Windows: always); otherwise an error code.
int ReadLinkIn(const Folder* folder, const char* name, char* target, std::size_t size);
extern const int kNotALink;

// The longest text of a symbolic link, in bytes without its NUL: the
// system's limit of a path less its NUL (PATH_MAX - 1 on POSIX; Windows
// links are not read), so a target of kMaxLinkLength + 1 bytes holds any.
inline constexpr std::size_t kMaxLinkLength = 4095;

// Fills *id for what name itself in folder names, a link not followed.
// Returns 0 or an error code.
int GetNameIdIn(const Folder* folder, const char* name, FileId* id);

// The size in bytes of the regular file name in folder (a link taken as the
// file it leads to), told without opening it; -1 when it is no regular file
// or its size cannot be told.
std::int64_t FileSizeIn(const Folder* folder, const char* name);

// True when name in folder is a symbolic link that leads to a file whose
// owner is neither the link's owner nor the caller (Windows: never). A link
// whose target cannot be looked at counts as not leading there: opening it
// fails later with its own line.
bool LeadsToAnotherUser(const Folder* folder, const char* name);

// True when the open file opened, which was opened as name in folder,
// belongs neither to the caller nor to the owner of what name itself
// names now (a link not followed): the name led to another user's file,
// through a link, when it was opened (Windows: never). Looked at after the
// opening, on the file opened, so that a link repointed meanwhile is
// caught. A name gone meanwhile counts as leading there.
bool OpenedForAnotherUser(const Folder* folder, const char* name, std::FILE* opened);

// Makes the hard link newName to name, both in folder; fails when newName
// exists.
int HardLinkIn(const Folder* folder, const char* name, const char* newName);

// Copies name into the new file newName, both in folder: newName is created
// exclusively (never through a link), gets name's permission bits and,
// where the caller may, owner, and is flushed to disk. Returns 0 or an
// error code; on failure newName does not exist afterwards.
int CopyToNewFileIn(const Folder* folder, const char* name, const char* newName);

// The same from the open file source (from its start), which also gives
// newName its attributes (CarryAttributes; an access list that cannot be
// carried fails the copy).
int CopyHandleToNewFileIn(FileHandle source, const Folder* folder, const char* newName);

// Renames the file fromPath (relative to the current directory) onto name
// in folder in one atomic step, replacing it. Fails with a cross-device
// code when both are not on one file system.
int RenameIntoFolder(const char* fromPath, const Folder* folder, const char* name);

// Copies all of the open file source (from its start) into the new file
// besideName in folder. The copy gets the attributes of the open file
// attributes (CarryAttributes; an access list that cannot be carried fails
// the copy) and is flushed to disk. Where the system has unnamed files
// (Linux: O_TMPFILE), the copy has no name until it is complete; elsewhere
// it is written under besideName, so that a run killed meanwhile leaves a
// partial copy there. A file of that name is never removed or changed: the
// call then fails with a code of IsNameTaken. Returns 0 or an error code;
// on failure the copy of this call is gone.
// With kept: *kept receives a second handle of the copy, locked for this
// process where the system has locks, so that a later run can tell this
// live run's name from an interrupted run's while the caller holds it
// (the caller closes it; kNoFile on failure, or where there are no locks).
int CopyBesideIn(FileHandle source, FileHandle attributes, const Folder* folder, const char* besideName,
                 FileHandle* kept = nullptr);

// True when no process holds the open file file locked as CopyBesideIn's
// kept handle, or a claim, does (POSIX). Windows: when no handle of the
// file may write it, as CopyBesideIn's kept handle may.
bool NoRunHolds(std::FILE* file);

// True when LinkOpenFileIn can be used here (Linux); false where open files
// are put in place by their names instead (Windows).
bool CanLinkOpenFiles();

// Gives the open file file the new name name in folder, a hard link made
// through the open file itself (never through a name that another program
// could have changed): through /proc/self/fd, or by the descriptor where
// the process may. Fails with a code of IsNameTaken when name exists, and
// with another code where no such link can be made here (another file
// system, no links, no /proc).
int LinkOpenFileIn(FileHandle file, const Folder* folder, const char* name);

// Renames from onto to, both in folder, in one atomic step, replacing to.
int RenameWithinFolder(const Folder* folder, const char* from, const char* to);

// Exchanges the names a and b, both in folder, in one atomic step (Linux:
// renameat2 with RENAME_EXCHANGE): each then names the file the other
// named. Returns 0, an error code, or a code of IsExchangeUnsupported where
// the system or the file system has no such step (Windows: always).
int ExchangeInFolder(const Folder* folder, const char* a, const char* b);
bool IsExchangeUnsupported(int error);

// What tells that a file's bytes changed in place: its size and the time
// of its last change. size -1: not known.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// Fills *stamp for the open file file, and *id when id is not null, from
// one look at it. Returns 0 or an error code (Windows: not supported, the
// base is not held open there).
int GetHandleStamp(FileHandle file, FileStamp* stamp, FileId* id = nullptr);

// Fills *id and *stamp for what name itself in folder names, a link not
// followed. Returns 0 or an error code (Windows: not supported).
int GetNameStampIn(const Folder* folder, const char* name, FileId* id, FileStamp* stamp);

// Removes name in folder. Returns 0 or an error code.
int RemoveIn(const Folder* folder, const char* name);

// Flushes folder itself, so that renames in it survive a power cut.
int FlushFolder(const Folder* folder);

// How the renames made in a folder become durable.
enum class FlushKind {
  kEachFolder,  // the folder itself is flushed (FlushFolder): any file system not named below, and Windows
  kNone,        // nothing to flush: the file system lives in memory (tmpfs, ramfs)
  // A file system with one journal that keeps every change to names in
  // the order it was made (ext3/ext4 with a journal, xfs): a flush of the
  // folder of the latest rename makes durable every rename made before it
  // anywhere on that file system. An ext2/3/4 file system without a journal
  // (or whose journal cannot be told) is flushed folder by folder.
  kLatestFolder,
};

// Tells how the renames in folder become durable. Returns 0 or an error
// code (kind then kEachFolder).
int GetFlushKind(const Folder* folder, FlushKind* kind);

// A second handle of folder, for FlushHeldFolder later; the caller closes
// it (CloseFile). Returns 0 or an error code (Windows: always an error).
int HoldFolderHandle(const Folder* folder, FileHandle* held);

// Flushes the folder held as held, as FlushFolder does. Returns 0 or an
// error code.
int FlushHeldFolder(FileHandle held);

// --- Listings ----------------------------------------------------------------

// Opens a listing of folder. The folder may be closed while it is listed.
DirListing* ListFolder(const Folder* folder);

// The folder that a listing of ListFolder lists, open as long as the
// listing (never closed by the caller).
const Folder* ListedFolder(const DirListing* listing);

// Opens a folder for listing; null when it is missing or unreadable.
DirListing* OpenDirListing(const char* path);

// Returns the next entry name ("." and ".." included) in the platform's
// order, or null after the last one. The text lives until the next call.
const char* ReadDirEntry(DirListing* listing);

// Closes a listing. Returns 0, or an error code when closing failed.
int CloseDirListing(DirListing* listing);

// True when the entry that ReadDirEntry returned last was a symbolic link
// (or other reparse point) at the moment it was listed.
bool LastEntryIsLink(DirListing* listing);

// --- Checks before a repair -------------------------------------------------

// The longest name that a folder entry may have, as NameLength counts it.
inline constexpr std::size_t kMaxNameLength = 255;

// The length of the name of a folder entry as its file system counts it
// against kMaxNameLength: its bytes on POSIX; on Windows, where NTFS and
// FAT count UTF-16 units, the units its UTF-8 takes (two for a character
// past U+FFFF, one for each byte that is no UTF-8).
std::size_t NameLength(const char* name);

// Fills *bytes with the room that the caller may fill on the file system of
// folder, or of the file or folder at path, and *unit (when not null) with
// the size of the blocks in which files take that room (1 when it cannot
// be told). Returns 0 or an error code.
int FreeSpaceIn(const Folder* folder, long long* bytes, long long* unit = nullptr);
int FreeSpaceAt(const char* path, long long* bytes, long long* unit = nullptr);

// True when this process may create and remove entries in folder, as far as
// the system tells without changing anything.
bool CanWriteIn(const Folder* folder);

// The same as an error code: 0 when entries may be made in folder, or in
// the folder at path; otherwise why not (access denied, a read-only
// medium).
int FolderWriteError(const Folder* folder);
int FolderWriteErrorAt(const char* path);

// 0 when the file name in folder may be moved aside and replaced, as far as
// the system tells without changing anything; otherwise why not. POSIX,
// where the folder's rights decide (FolderWriteError): always 0. Windows:
// the file is opened for writing its attributes, which a read-only medium
// refuses even where the folder's rights do not show it (as under Wine).
int ReplaceErrorIn(const Folder* folder, const char* name);

// True when another program holds the file name in folder open in a way
// that keeps it from being renamed or removed (Windows: opened without
// sharing deletion, as a mail client holds its base); POSIX: never.
bool IsHeldByAnotherProgramIn(const Folder* folder, const char* name);

// True when name exists in folder (any kind of file, a dangling link
// included). A name that cannot be asked about (too long, for one) counts
// as not existing: the step that makes it fails with its own error.
bool ExistsIn(const Folder* folder, const char* name);

// True when the hard link of name in folder will probably be refused, so
// that its backup has to be a copy: a file of another owner (the kernel's
// link protection) or a file system without hard links.
bool BackupNeedsCopyIn(const Folder* folder, const char* name);

// True when this process may create and remove entries in the folder at
// path, as far as the system tells without changing anything.
bool CanWriteFolder(const char* path);

// --- Whole listings ------------------------------------------------------------

// What a listing tells of an entry at the moment it was listed, without a
// look at the entry itself where the system's listing carries its type.
// kUnknown: the listing did not tell and the entry could not be looked at.
enum class EntryKind : unsigned char { kUnknown, kFolder, kFile, kLink, kOther };

// Reads the whole listing of folder ("." and ".." included, in the
// platform's order) and hands each entry's name and kind to take, until
// take returns false. The name lives until take returns. Returns 0, or the
// error code of opening the listing; an entry that cannot be read ends the
// listing, as it ends one of ReadDirEntry. Costs fewer calls of the system
// than a ListFolder listing with a look at each entry.
int ReadWholeListing(const Folder* folder, bool (*take)(void* context, const char* name, EntryKind kind),
                     void* context);

// OpenSubfolder for a folder that is to be listed with ReadWholeListing
// (Linux: opened for reading, so that it lists itself without a second
// opening). A folder that may be searched but not read cannot be opened
// so: its listing would fail all the same.
Folder* OpenSubfolderToList(const Folder* parent, const char* name, const char* path, bool followLink);

#endif  // KVFIX_PLATFORM_FOLDER_H_
