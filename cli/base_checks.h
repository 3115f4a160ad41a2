// The checks before the copy pass: everything that would keep a base from
// being repaired in place is looked at before a byte of it is copied, in a
// real run and in a dry run alike, so that a multi-gigabyte base is not
// copied only to be thrown away, and so that a dry run says what the real
// run would meet.
//
// Each check prints its failure through StepFailed, with the line the
// failed step of the real run would print ("Would fail: " before it in a
// dry run). The checks only look: nothing is made, removed or changed.
#ifndef KVFIX_CLI_BASE_CHECKS_H_
#define KVFIX_CLI_BASE_CHECKS_H_

#include <cstdio>

#include "platform/folder.h"
#include "report/report.h"

struct RepairRun;

// Prints the line of a failed step, after "Would fail: " in a dry run.
void StepFailed(const RepairRun& run, const char* format, ...) KVFIX_PRINTF_FORMAT(2, 3);

// What the checks look at for one base.
struct BaseToCheck {
  const Folder* folder;    // the folder that holds the base
  const char* basePath;    // its path, for lines; its last part names it in folder
  std::FILE* base;         // the base, open
  const char* backupPath;  // the backup name chosen for it
  bool backupInPlace;      // backupPath names the base already: an interrupted run's backup step
};

// What the checks found.
enum class CheckResult {
  kClear,             // nothing in the way
  kCopyWouldFail,     // the repaired copy could not be made: the base fails as a failed pass does
  kReplaceWouldFail,  // the copy could not be put in place: the base fails as a failed replacement does
};

// True when the replacement passes the repair of a base in folder through
// a name beside the base (cli/replace.h): where open files are linked, or
// when the current directory is on another file system than folder.
bool PassesBeside(const Folder* folder);

// Runs the checks in turn and stops at the first that fails, after its line:
// the base is not the repaired copy itself; no other program holds it open
// so that it could not be replaced (Windows); the copy can be made in the
// current directory; the base's folder can be written; the backup name is
// free and fits; the name beside the base that the repair passes through
// fits; and there is room for the copy in the current directory and for
// what is written beside the base.
CheckResult CheckBase(const RepairRun& run, const BaseToCheck& base);

#endif  // KVFIX_CLI_BASE_CHECKS_H_
