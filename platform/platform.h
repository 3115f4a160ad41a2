// The thin layer over the operating system.
//
// Everything that differs between POSIX and Windows lives behind this header:
// platform-posix.cc and platform-win32.cc implement it. Paths are byte texts
// in the system's own encoding, passed through unchanged.
//
// Error handling: functions that can fail return 0 on success and otherwise a
// platform error code (errno on POSIX, GetLastError() on Windows); ErrorText
// turns a code into the system's message. Nothing here prints.
#ifndef KVFIX_PLATFORM_PLATFORM_H_
#define KVFIX_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The separator of joins that only reach the file system ('/' or '\\').
extern const char kPathSeparator;

// The longest path, in bytes without the NUL, that the file calls accept.
extern const std::size_t kMaxPathLength;

// Returns the system's text for an error code of this layer. Throws
// std::bad_alloc when no memory is left for the text.
std::string ErrorText(int error);

// True when an error code means "the target name already exists".
bool IsAlreadyExists(int error);

// --- Option scanning -------------------------------------------------------

// The system's option scanner with GNU behaviour: options and other arguments
// may be mixed, "--" ends the options, POSIXLY_CORRECT stops at the first
// argument that is not an option. Returns like getopt(); sets *argument to
// the option's argument (or null).
int ScanOption(int argc, char** argv, const char* optionString, const char** argument);

// --- Files -------------------------------------------------------------------

// Opens an existing regular file for reading in binary mode; returns null
// when it cannot be opened or is no regular file (a directory, a FIFO ...).
std::FILE* OpenForReading(const char* path);

// Creates path as a new file for writing in binary mode; fails (null) when
// any file of that name exists, and never follows a symbolic link there.
std::FILE* CreateNewForWriting(const char* path);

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

// Flushes the directory that holds path, so that renames in it survive a
// power cut. Returns 0 or an error code (0 where the platform needs nothing).
int FlushDirectoryOf(const char* path);

// Removes a file. Returns 0, or an error code (also when it does not exist).
int RemoveFile(const char* path);

// True when path exists (any kind of file, a dangling link included).
bool PathExists(const char* path);

// True when path names a directory (following links). A failed query is false.
bool IsDirectory(const char* path);

// Identity of a file: device/volume and inode/file index.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
};

// Fills *id for path (following links). Returns 0 or an error code.
int GetFileId(const char* path, FileId* id);

// True when both paths exist and name the same file (links count).
bool IsSameFile(const char* a, const char* b);

// Gives target the permission bits of source and, where the caller may, its
// owner and group. Returns 0 or an error code.
int CopyPermissions(const char* source, const char* target);

// --- Names -------------------------------------------------------------------

// Makes a hard link newPath to existingPath; fails when newPath exists.
int HardLink(const char* existingPath, const char* newPath);

// True when an error of HardLink means the file system has no hard links.
bool IsLinkUnsupported(int error);

// True when an error means source and target lie on different file systems.
bool IsCrossDevice(int error);

// Renames from onto to in one atomic step, replacing an existing to. Fails
// (with a cross-device code) when both are not on one file system.
int RenameReplace(const char* from, const char* to);

// Moves from to the new name to, also into another directory or onto another
// file system; fails without any change when a file named to exists. Never
// overwrites. Across file systems the data is copied into a new file beside
// the target, flushed to disk, put in place without overwrite, and the source
// is removed.
int MoveNoReplace(const char* from, const char* to);

// Copies from into the new file to (created exclusively) and flushes it to
// disk. Returns 0 or an error code; on failure to does not exist afterwards.
int CopyToNewFile(const char* from, const char* to);

// --- Directory listing ---------------------------------------------------------

struct DirListing;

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

// True when this process may create and remove entries in the folder at
// path, as far as the system tells without changing anything.
bool CanWriteFolder(const char* path);

#endif  // KVFIX_PLATFORM_PLATFORM_H_
