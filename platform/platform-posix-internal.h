// The steps of MoveNoReplace on POSIX, one function per way of moving.
//
// MoveNoReplace tries them in this order and falls back to the next one only
// when the file system lacks what the current one needs; they are declared
// here so that each can be exercised on its own. Each returns 0 or an errno
// value, never overwrites an existing target (EEXIST) and leaves from in
// place when it fails.
#ifndef KVFIX_PLATFORM_PLATFORM_POSIX_INTERNAL_H_
#define KVFIX_PLATFORM_PLATFORM_POSIX_INTERNAL_H_

// link(from, to) then unlink(from). Where the file system has no hard links,
// continues with MoveByCheckAndRename. When from cannot be unlinked, the new
// link is removed again.
int MoveByLink(const char* from, const char* to);

// Fails with EEXIST when to exists, otherwise rename(from, to). A file that
// appears at to between the check and the rename is replaced: this step is
// only taken where the file system offers no way without that window.
int MoveByCheckAndRename(const char* from, const char* to);

// The move across file systems: from (a regular file) is copied into a new
// file with a unique name in to's directory, given from's permission bits and
// flushed to disk; that file is moved onto to without overwrite, to's
// directory is flushed, and from is removed. On failure the new file is
// removed and from is untouched.
int MoveAcrossDevices(const char* from, const char* to);

#endif  // KVFIX_PLATFORM_PLATFORM_POSIX_INTERNAL_H_
