// The primitives of each half of the platform layer on which the shared
// algorithms of platform-common.cc are built.
//
// The POSIX and the Windows files (file- and folder-posix.cc, file- and
// folder-win32.cc) each define every function here over their own open
// files (a descriptor or a HANDLE, both held in a FileHandle). Error
// handling as in error.h: 0 on success, otherwise the platform's error code
// of the call that failed. Nothing here prints.
#ifndef KVFIX_PLATFORM_PLATFORM_INTERNAL_H_
#define KVFIX_PLATFORM_PLATFORM_INTERNAL_H_

#include <cstddef>

#include "platform/file.h"
#include "platform/folder.h"

// The error code for "memory ran out" (a copy buffer that was not had).
extern const int kNoMemoryError;

// The error code for a write that made no progress without telling why.
extern const int kWriteStalledError;

// What CreateUnnamedIn and NameUnnamedIn return where unnamed files are not
// had.
extern const int kNoUnnamedFiles;

// Reads up to n bytes at file's position into data; *got receives how many
// (0 at the end of the file). A read interrupted by a signal is repeated.
int ReadSome(FileHandle file, char* data, std::size_t n, std::size_t* got);

// Writes up to n bytes of data at file's position; *written receives how
// many. A write interrupted by a signal is repeated.
int WriteSome(FileHandle file, const char* data, std::size_t n, std::size_t* written);

// Moves file's position back to its start.
int RewindFile(FileHandle file);

// Flushes file's data to the storage device; 0 also where this kind of file
// has nothing that could be flushed.
int SyncFile(FileHandle file);

// Opens the regular file name in folder for reading, like OpenForReadingIn,
// and returns its handle in *file (kNoFile on failure).
int OpenRegularIn(const Folder* folder, const char* name, FileHandle* file);

// Creates name in folder as a new file for writing, readable and writable
// only by its owner until its permissions are given, never through a link;
// fails when any file of that name exists. *file as for OpenRegularIn.
int CreateNewIn(const Folder* folder, const char* name, FileHandle* file);

// Renames from onto to, both in folder, in one atomic step, replacing to.
int RenameInFolder(const Folder* folder, const char* from, const char* to);

// Creates an unnamed file in folder for reading and writing, readable and
// writable only by its owner, and returns its handle in *file. Returns 0, an
// error code, or kNoUnnamedFiles where the system or file system has none.
int CreateUnnamedIn(const Folder* folder, FileHandle* file);

// Gives the complete unnamed file of CreateUnnamedIn the name name in
// folder; a file of that name is never replaced (a code of IsNameTaken).
// Returns 0, an error code, or kNoUnnamedFiles where such a file cannot be
// named here (the file is then left unnamed, and goes when it is closed).
int NameUnnamedIn(FileHandle file, const Folder* folder, const char* name);

// Locks the open file file for this process, without waiting, and
// returns a second handle of it in *kept that holds the lock (POSIX); 0
// also where there are no locks (*kept then kNoFile). Windows: *kept is a
// second handle of file with its access (writing), which NoRunHolds tells.
int KeepLockedHandle(FileHandle file, FileHandle* kept);

#endif  // KVFIX_PLATFORM_PLATFORM_INTERNAL_H_
