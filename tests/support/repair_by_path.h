// The copy pass by paths, for the tests and the fuzz target of the copy
// pass: the run itself reaches its bases through their folder (OpenBaseIn,
// CopyMessageBase).
#ifndef KVFIX_TESTS_SUPPORT_REPAIR_BY_PATH_H_
#define KVFIX_TESTS_SUPPORT_REPAIR_BY_PATH_H_

#include "msgbase/copy_pass.h"

// Copies inputPath into outputPath, a new file made before the first byte
// is read (the call fails when any file of that name exists), writing
// attachDir as it stands into every value; the output gets the whole base,
// changed or not. The pass's lines go out as the run's do (engine/base_lines),
// the failure's last. An input that cannot be opened is a kIoFailure, after
// "File %s not found".
CopyResult RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir);

#endif  // KVFIX_TESTS_SUPPORT_REPAIR_BY_PATH_H_
