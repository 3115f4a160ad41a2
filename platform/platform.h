// The thin layer over the operating system.
//
// Everything that differs between POSIX and Windows lives behind this header:
// platform-posix.cc and platform-win32.cc make the system calls, and
// platform-common.cc holds what is the same on both over their primitives
// (platform-internal.h). Paths are byte texts: on POSIX in the system's own
// encoding, passed through unchanged; on Windows UTF-8, which the Windows
// half turns into the UTF-16 of the system's calls (wide-win32.h).
//
// Error handling: functions that can fail return 0 on success and otherwise a
// platform error code (errno on POSIX, GetLastError() on Windows); ErrorText
// turns a code into the system's message. Nothing here prints.
#ifndef KVFIX_PLATFORM_PLATFORM_H_
#define KVFIX_PLATFORM_PLATFORM_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/printf_format.h"

// The separator of joins that only reach the file system ('/' or '\\').
extern const char kPathSeparator;

// The longest path, in bytes without the NUL, that the file calls accept.
// (On Windows a path of fewer bytes may still be too long in UTF-16 units;
// the file calls then fail.)
extern const std::size_t kMaxPathLength;

// Returns the system's text for an error code of this layer. Throws
// std::bad_alloc when no memory is left for the text.
std::string ErrorText(int error);

// True when an error code means that memory ran out.
bool IsNoMemory(int error);

// True when an error code means that the process (or the system) has as
// many files open as it may.
bool IsTooManyOpenFiles(int error);

// True when an error code means that a path is longer than the system
// takes (on Windows: past its limit of UTF-16 units).
bool IsPathTooLong(int error);

// --- Files -------------------------------------------------------------------

// Opens an existing regular file for reading in binary mode; returns null
// when it cannot be opened or is no regular file (a directory, a FIFO ...).
std::FILE* OpenForReading(const char* path);

// Moves a stream to a byte offset from its start (64-bit). Returns 0 or an
// error code.
int SeekStream(std::FILE* stream, std::int64_t offset);

// Returns the size of the file behind a stream without any operation on the
// stream itself (so its buffering may still be set), or -1 when unknown.
std::int64_t StreamFileSize(std::FILE* stream);

// Returns the number of bytes between a stream's position and the end of its
// file, or -1 when that cannot be told.
std::int64_t StreamBytesLeft(std::FILE* stream);

// Flushes a written stream's data to the storage device. Returns 0 or an
// error code.
int FlushToDisk(std::FILE* stream);

// Removes a file. Returns 0, or an error code (also when it does not exist).
int RemoveFile(const char* path);

// True when path exists (any kind of file, a dangling link included).
bool PathExists(const char* path);

// True when the file that path itself names (a link not followed) belongs
// to the caller (Windows: always true).
bool IsOwnedByCaller(const char* path);

// Identity of a file: device/volume and inode/file index. Two identities
// are equal when they name the same file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// Fills *id for path (following links). Returns 0 or an error code.
int GetFileId(const char* path, FileId* id);

// True when both paths exist and name the same file (links count).
bool IsSameFile(const char* a, const char* b);

// True when an error means source and target lie on different file systems.
bool IsCrossDevice(int error);

struct DirListing;

// --- Start-up --------------------------------------------------------------

// Replaces *argc and *argv by the program's arguments in the encoding of
// this layer's paths. POSIX: left as the system gave them. Windows: the
// UTF-16 command line (GetCommandLineW) split as the C runtime splits it,
// each argument in UTF-8; the texts live for the whole run. Returns false
// when memory ran out (nothing is changed then).
bool TakeCommandLine(int* argc, char*** argv);

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is closed (on Windows: the standard handles and the C library's streams),
// so that no file opened later by the run can take one of their numbers.
// Call it before anything else; nothing is reported.
void OpenNullOnClosedStandardFiles();

// Makes a write past the process's file-size limit fail with an error code
// instead of ending the process by a signal (nothing to do on Windows).
void IgnoreFileSizeLimitSignal();

// Raises the process's limit on open files to the most it may have, so
// that deep folder trees and long runs are not cut short by it (nothing to
// do on Windows). Nothing is reported; a limit that cannot be raised stays.
void RaiseOpenFileLimit();

// True when users other than the caller and the super-user could change the
// names in the current directory: it lacks the sticky bit and may be
// written by others, by a group other than the caller's primary group, or
// by a user or group named in its access list (other than the caller and
// the caller's primary group); or it belongs to another user. Everything is
// read from the directory itself, nothing from the user database. path
// (size bytes) then receives its absolute path ("." when that cannot be
// had). A directory whose status cannot be read counts as not changeable:
// the operations on it fail later with their own lines. Windows: when its
// access list lets others change names (DescriptorLetsOthersChangeNames).
bool CurrentDirectoryIsShared(char* path, std::size_t size);

#ifdef _WIN32
// True when the folder security descriptor descriptor (a
// SECURITY_DESCRIPTOR) lets anyone other than callerSid (a SID), the
// descriptor's owner, SYSTEM or the Administrators add, remove or rename
// names in the folder, or take the rights for that: an entry that grants
// FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE,
// WRITE_DAC, WRITE_OWNER, GENERIC_WRITE or GENERIC_ALL to another SID. A
// missing (NULL) access list lets everyone. Entries that only pass to new
// files (inherit-only) do not count; denials are not weighed.
bool DescriptorLetsOthersChangeNames(const void* descriptor, const void* callerSid);
#endif

// --- The claim on the current directory's temporary output -------------------

// A claim that only one run at a time uses the current directory's
// temporary output. A second claim in the same directory, from this or any
// other process, waits until the first is released (or its process ended).
// On POSIX the claim is a lock on the output file itself (name), which only
// its owner can open: created exclusively with mode 0600 when missing, and
// held only while name still names the locked file. Another user can
// neither take nor hold it. Windows names a mutex after the directory.
struct DirClaim {
  std::intptr_t handle = -1;
  const char* name = nullptr;  // the temporary output's name in the current directory
};

// Result of TryClaimCurrentDirectory when another claim holds the directory.
extern const int kClaimBusy;

// Takes the claim without waiting. Returns 0, kClaimBusy, or an error code
// when no claim can be had at all (POSIX: the output is no regular file of
// the caller's, or the file system has no locks); the claim is then not
// held.
int TryClaimCurrentDirectory(DirClaim* claim);

// Waits until the claim is had, after TryClaimCurrentDirectory returned
// kClaimBusy on the same claim. Returns 0 or an error code (claim not held).
int WaitClaimCurrentDirectory(DirClaim* claim);

// Releases a claim (held or not) and resets its handle.
void ReleaseClaim(DirClaim* claim);

// --- Open files and folders ---------------------------------------------------

// An open file of this layer: a descriptor on POSIX, a handle on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Closes an open file; kNoFile is ignored. Returns 0 or an error code.
int CloseFile(FileHandle file);

// Opens the regular file at path for reading, a link at that name not
// followed, and without blocking on a FIFO. Returns 0 or an error code.
int OpenFileHandle(const char* path, FileHandle* file);

// The error code of the last failed call of this layer that returned a
// pointer (errno on POSIX, GetLastError() on Windows).
int LastErrorCode();

// Creates path as a new file for reading and writing in binary mode, never
// following a link at that name, readable and writable by its owner alone
// (mode 0600 on POSIX), and returns its stream (written by the
// caller); *kept receives a second handle of the same open file, which
// stays valid after the stream is closed and which the caller closes. Fails
// (null, *kept is kNoFile) when any file of that name exists.
std::FILE* CreateOutputFile(const char* path, FileHandle* kept);

// The claimed output file itself, emptied and readable and writable by its
// owner alone again, as a stream for writing; *kept receives a second
// handle of it, which the caller closes. Null (and *kept kNoFile) where the
// claim holds no such file: Windows, a claim not held, a file with other
// names (a hard link), which must not be emptied, or one that others may
// have opened, which must not be written.
std::FILE* OutputOfClaim(const DirClaim* claim, FileHandle* kept);

// Moves the claim onto output, a new output file just made in the claim's
// name (POSIX): the file is locked at once, so that no other run takes it
// for its own. Returns 0, also where there are no locks, or kClaimBusy when
// another run locked it first (it is then that run's). Windows: 0.
int ClaimNewOutput(DirClaim* claim, FileHandle output);

// Fills *id for the file behind an open stream or handle. Returns 0 or an
// error code.
int GetStreamId(std::FILE* stream, FileId* id);
int GetHandleId(FileHandle file, FileId* id);

// Fills *id for the file that path itself names, a link not followed.
// Returns 0 or an error code.
int GetNameId(const char* path, FileId* id);

// Removes path when it names the open file file, and leaves whatever else
// it names alone, also when another program swaps the name meanwhile: on
// POSIX the name is first moved aside to a name of this process in the
// same folder, looked at there, and moved back when it is not file.
// Returns 0 when file's name was removed, or an error code (ENOENT-like
// when nothing was there, kNotTheFile when path names another file).
int RemoveIfNames(const char* path, FileHandle file);

// Result of RemoveIfNames when path names another file.
extern const int kNotTheFile;

// An open folder: the names in it are reached through it, so that moving
// or replacing the folder (or a folder above it) while it is open cannot
// lead them elsewhere. On Windows the folder is held open without sharing
// deletion while the Folder lives, so that nobody can rename or remove it
// (nor, through the subfolders opened from it, the folders above those);
// its names are reached by its path, and every operation first checks that
// the path still leads to the folder that was opened (volume and file
// index), failing with an error code if not.
struct Folder;

// Opens the folder at path (links followed); null when it is missing, not
// a folder or cannot be opened.
Folder* OpenFolder(const char* path);

// Opens the folder that holds the file at path ("." for a bare name).
Folder* OpenFolderOf(const char* path);

// Opens the folder name in parent; a link there is followed only with
// followLink (otherwise the call fails). path is that folder's full path.
Folder* OpenSubfolder(const Folder* parent, const char* name, const char* path, bool followLink);

// Fills *id for an open folder. Returns 0 or an error code.
int GetFolderId(const Folder* folder, FileId* id);

// Closes a folder; null is ignored.
void CloseFolder(Folder* folder);

// The last part of a path: what follows its last separator ("" when it ends
// in one), the whole path when it has none.
const char* LastPathPart(const char* path);

// Opens the regular file name in folder for reading, like OpenForReading.
std::FILE* OpenForReadingIn(const Folder* folder, const char* name);

// True when name in folder is a directory (links followed).
bool IsDirectoryIn(const Folder* folder, const char* name);

// Fills *id for name in folder (links followed). Returns 0 or an error code.
int GetFileIdIn(const Folder* folder, const char* name, FileId* id);

// Gives the open file target what the open file source carries besides its
// bytes: where the caller may, its owner and group; its extended
// attributes, its access list among them; and its permission bits. An
// attribute that target's file system or the caller cannot set is left
// out, except the access list, which grants or withholds access: when that
// cannot be carried over, the result is its error code, and 0 otherwise
// (Windows: always 0, its files take their rights from their folder).
int CarryAttributes(FileHandle source, FileHandle target);

// Returns in *kept a second handle of the open file behind stream, which
// stays valid after the stream is closed and which the caller closes.
// Returns 0 or an error code. Windows, where a file held open cannot be
// renamed over: *kept is kNoFile, and the file is reached by its name.
int KeepStreamHandle(std::FILE* stream, FileHandle* kept);

// Makes the hard link newName to name, both in folder; fails when newName
// exists.
int HardLinkIn(const Folder* folder, const char* name, const char* newName);

// True when an error of HardLinkIn means the link itself is refused here
// (no links on the file system, links across devices, the file has the
// most links it may have, the kernel's link protection), so that a copy
// has to stand in for it; not when the name is taken or access is denied.
bool IsLinkRefused(int error);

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
int CopyBesideIn(FileHandle source, FileHandle attributes, const Folder* folder, const char* besideName);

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

// True when an error says that a new name was already taken.
bool IsNameTaken(int error);

// Renames from onto to, both in folder, in one atomic step, replacing to.
int RenameWithinFolder(const Folder* folder, const char* from, const char* to);

// Removes name in folder. Returns 0 or an error code.
int RemoveIn(const Folder* folder, const char* name);

// Flushes folder itself, so that renames in it survive a power cut.
int FlushFolder(const Folder* folder);

// Opens a listing of folder. The folder may be closed while it is listed.
DirListing* ListFolder(const Folder* folder);

// The folder that a listing of ListFolder lists, open as long as the
// listing (never closed by the caller).
const Folder* ListedFolder(const DirListing* listing);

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

// True when the entry that ReadDirEntry returned last was a symbolic link
// (or other reparse point) at the moment it was listed.
bool LastEntryIsLink(DirListing* listing);

// --- Directory listing ---------------------------------------------------------

// Opens a folder for listing; null when it is missing or unreadable.
DirListing* OpenDirListing(const char* path);

// Returns the next entry name ("." and ".." included) in the platform's
// order, or null after the last one. The text lives until the next call.
const char* ReadDirEntry(DirListing* listing);

// Closes a listing. Returns 0, or an error code when closing failed.
int CloseDirListing(DirListing* listing);

// --- Long options, terminals and write access --------------------------------

// A long option "--name" for ScanLongOption; value is what the scanner
// returns for it and must be 256 or more, so that it never reads as a letter.
struct LongOption {
  const char* name;
  bool hasArgument;
  int value;
};

// ScanOption with long options too (the system's getopt_long): longOptions
// ends with an entry whose name is null and holds at most 15 options. A long
// option may be shortened to any prefix that names only one. Returns like
// getopt_long(). For an unknown or ambiguous long option, or one given an
// argument it does not take, the scanner writes its diagnostic, the result
// is '?' and *longError is set to true; for a letter that is no option it is
// '?' with *longError false.
int ScanLongOption(int argc, char** argv, const char* optionString, const LongOption* longOptions,
                   const char** argument, bool* longError);

// True when stream is a terminal (on Windows: a console); false for files,
// pipes and closed streams.
bool IsTerminal(std::FILE* stream);

// Writes printf-formatted text of the tool's own (its lines, the names in
// them) on stream. POSIX: the bytes as they are formatted. Windows: the
// text is UTF-8; on a console it is shown through the console's UTF-16
// output, so that every name shows; to a file or pipe it goes in the ANSI
// code page, a character the code page lacks as the system's replacement.
// Bytes that are no UTF-8 are written as they stand (on a console: read in
// the ANSI code page). Takes heap memory only for a text longer than a few
// thousand bytes, and writes it unconverted when none is left.
void PrintText(std::FILE* stream, const char* format, std::va_list args) KVFIX_PRINTF_FORMAT(2, 0);

// True when this process may create and remove entries in the folder at
// path, as far as the system tells without changing anything.
bool CanWriteFolder(const char* path);

// --- Checks before a repair ----------------------------------------------------

// Error codes for the checks to name what the step they stand for would
// meet: a name longer than the file system allows, a directory where a file
// is to go, a folder that may not be written, a name that is taken.
extern const int kNameTooLongError;
extern const int kIsDirectoryError;
extern const int kAccessDeniedError;
extern const int kFileExistsError;

// The longest name, in bytes, that a folder entry may have.
inline constexpr std::size_t kMaxNameLength = 255;

// Fills *bytes with the room that the caller may fill on the file system of
// folder, or of the file or folder at path. Returns 0 or an error code.
int FreeSpaceIn(const Folder* folder, long long* bytes);
int FreeSpaceAt(const char* path, long long* bytes);

// True when this process may create and remove entries in folder, as far as
// the system tells without changing anything.
bool CanWriteIn(const Folder* folder);

// True when name exists in folder (any kind of file, a dangling link
// included). A name that cannot be asked about (too long, for one) counts
// as not existing: the step that makes it fails with its own error.
bool ExistsIn(const Folder* folder, const char* name);

// True when the hard link of name in folder will probably be refused, so
// that its backup has to be a copy: a file of another owner (the kernel's
// link protection) or a file system without hard links.
bool BackupNeedsCopyIn(const Folder* folder, const char* name);

// True when the file at path, in the current directory, is missing or can
// be removed by this process to make room for a new file of that name: it
// is no directory and the directory lets this process remove it.
bool CanReplaceLeftover(const char* path);

// --- Putting a backup back ------------------------------------------------------

// Renames from onto to, both in folder, in one atomic step, replacing to:
// the restore of a backup. Returns 0 or an error code.
int RenameOntoIn(const Folder* folder, const char* from, const char* to);


#endif  // KVFIX_PLATFORM_PLATFORM_H_
