// Opening a file by its path, for the tests: the run itself opens its files
// through their folder (platform/folder.h).
#ifndef KVFIX_TESTS_SUPPORT_OPEN_FILE_H_
#define KVFIX_TESTS_SUPPORT_OPEN_FILE_H_

#include "platform/file.h"

// Opens the regular file at path for reading, a link at that name not
// followed, and without blocking on a FIFO. Returns 0 or an error code.
int OpenFileHandle(const char* path, FileHandle* file);

#endif  // KVFIX_TESTS_SUPPORT_OPEN_FILE_H_
