// The replacement step: puts a repaired copy in the place of its base and
// keeps the former base under a backup name.
//
// Calling sequence: after RepairMessageBase returned 0,
// ReplaceBase(basePath, basePath + ".old", "messages.tmp").
//
// Guarantees: the base path never names anything but a complete file (the
// former base or the repaired copy), no file is ever overwritten or removed
// except the repaired copy's own temporary names, and an existing backup is
// never replaced. Where the file system has hard links the base path changes
// in one atomic rename; elsewhere two moves without overwrite are used.
//
// Error handling: on failure one line "Can't rename %s to %s: %s\n" names
// the failed step (or, when no memory is left for the name of the copy
// beside the base, "Can't alloc memory for the name of the copy beside %s\n"
// names the base), everything done before it is undone, and the repaired
// copy stays at its temporary name. No exception leaves ReplaceBase.
#ifndef KVFIX_CLI_REPLACE_H_
#define KVFIX_CLI_REPLACE_H_

// Returns true when the repaired copy is in place and the backup exists.
bool ReplaceBase(const char* basePath, const char* backupName, const char* tempPath);

#endif  // KVFIX_CLI_REPLACE_H_
