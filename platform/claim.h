// The claim on the current directory's temporary output ("messages.tmp"),
// and the questions about that directory which decide whether the output
// may be made there.
//
// A claim that only one run at a time uses the current directory's
// temporary output. A second claim in the same directory, from this or any
// other process, waits until the first is released (or its process ended).
// On POSIX the claim is a lock on the output file itself (name), which only
// its owner can open: created exclusively with mode 0600 when missing, and
// held only while name still names the locked file. Another user can
// neither take nor hold it. Windows names a mutex after the directory.
//
// The states of a DirClaim:
//   not held --TryClaimCurrentDirectory--> held            (0)
//            \                          \-> busy           (kClaimBusy)
//             \-> not held                                 (an error code)
//   busy     --WaitClaimCurrentDirectory--> held, or not held (error)
//   held     --OutputOfClaim / ClaimNewOutput--> held, on the output file
//   any      --ReleaseClaim--> not held
// Errors as in error.h: 0 or an error code. Nothing here prints.
#ifndef KVFIX_PLATFORM_CLAIM_H_
#define KVFIX_PLATFORM_CLAIM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/file.h"

struct DirClaim {
  std::intptr_t handle = -1;
  const char* name = nullptr;  // the temporary output's name in the current directory
  bool made = false;           // POSIX: the held file was made new by this claim (not an earlier file)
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

// Removes the claim's own file while the claim holds it, when that file is
// still empty, has no other name and is still named by the claim's name: a
// claim taken for a copy that was then not made leaves nothing behind. A
// file with bytes (a copy an earlier run left) stays for the next repair.
// POSIX; Windows, whose claim is no file: nothing.
void RemoveUnusedClaimFile(DirClaim* claim);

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

// True when the file at path, in the current directory, is missing or can
// be removed by this process to make room for a new file of that name: it
// is no directory and the directory lets this process remove it.
bool CanReplaceLeftover(const char* path);

// True when the current directory has been removed since the process
// entered it: nothing can be made in it any more. Windows, where the
// current directory of a process cannot be removed: never.
bool CurrentDirectoryRemoved();

#endif  // KVFIX_PLATFORM_CLAIM_H_
