// The checks before the copy pass: everything that would keep a base from
// being repaired in place is looked at before a byte of it is copied, in a
// real run and in a dry run alike, so that a multi-gigabyte base is not
// copied only to be thrown away, and so that a dry run says what the real
// run would meet.
//
// Each check's failure is the line the failed step of the real run would
// print ("Would fail: " before it in a dry run). The line is held, not
// printed, while the base is read: a base in which nothing would change
// needs nothing written and does not fail (on a read-only medium, say), and
// a dry run shows every value that would change before it says why the
// base would fail. The checks only look: nothing is made, removed or
// changed.
#ifndef KVFIX_ENGINE_BASE_CHECKS_H_
#define KVFIX_ENGINE_BASE_CHECKS_H_

#include <cstdint>
#include <cstdio>

#include "platform/alloc.h"
#include "platform/folder.h"
#include "report/report.h"

// Prints the line of a failed step, after "Would fail: " in a dry run.
void StepFailed(bool dryRun, const char* format, ...) KVFIX_PRINTF_FORMAT(2, 3);

// The line of a failed check, held until the pass over the base has told
// whether the base would change (PrintHeldLine). Null when no line is held:
// none failed, or the line found no memory and was printed at once.
struct HeldLine {
  HeapPtr<char> text;
};

// Prints the held line, if any, and lets it go.
void PrintHeldLine(HeldLine* held);

// What the repairs of a dry run so far would hold on each file system once
// in place (the repaired bases, copied backups), so that each base is
// checked against the room the real run would find left when it comes to
// it. A real run measures that room itself and counts nothing here.
struct RoomTaken {
  static constexpr int kMost = 16;  // file systems counted; the rest are not
  std::uint64_t device[kMost] = {};
  long long bytes[kMost] = {};
  int count = 0;
};

// What the checks ask once for a whole run rather than for every base:
// the identity of the current directory, which a process keeps until it
// changes its directory (kvfix never does), and the room there, measured
// afresh when it is a second old or might fall short (CheckBase).
struct RunFacts {
  bool hereKnown = false;
  FileId here;
  bool roomKnown = false;
  long long roomFree = 0;  // the room measured ...
  long long roomMs = 0;    // ... at this time (SteadyMs)
  long long spent = 0;     // bytes that the repairs checked since may take
};

// What the checks share across the bases of one run, kept by the run: a
// dry run's lines begin "Would fail: ", facts are asked once for the run,
// and taken counts what a dry run's repairs so far would hold.
struct CheckRun {
  bool dryRun = false;
  RunFacts* facts = nullptr;
  RoomTaken* taken = nullptr;
};

// What the checks look at for one base.
struct BaseToCheck {
  const Folder* folder;    // the folder that holds the base
  const char* basePath;    // its path, for lines; its last part names it in folder
  std::FILE* base;         // the base, open
  const char* backupPath;  // the backup name chosen for it
  HeldLine* held;          // receives the line of the check that failed
  bool backupInPlace;      // backupPath names the base already: an interrupted run's backup step

  // The base's size as it was opened (-1: not known); -2: asked here.
  long long size = -2;
  // The backup name was seen free as it was chosen, just before.
  bool backupSeenFree = false;
  // The current directory's "messages.tmp" was found missing just before.
  bool tempSeenMissing = false;
};

// What the checks found.
enum class CheckResult {
  kClear,             // nothing in the way
  kSameFile,          // the base is the repaired copy itself, after its line (printed at once,
                      // not held): refused before it is read
  kCopyWouldFail,     // the repaired copy could not be made: the base fails as a failed pass does
  kReplaceWouldFail,  // the copy could not be put in place: the base fails as a failed replacement does
};

// True when the replacement passes the repair of a base in folder through
// a name beside the base (engine/replace.h): where open files are linked, or
// when the current directory is on another file system than folder.
bool PassesBeside(const Folder* folder);

// Runs the checks in turn and stops at the first that fails, its line held
// in base.held:
// the base is not the repaired copy itself; no other program holds it open
// so that it could not be replaced (Windows); the copy can be made in the
// current directory; the base's folder can be written; the backup name is
// free and fits; the name beside the base that the repair passes through
// fits; and there is room for the copy in the current directory and for
// what is written beside the base.
CheckResult CheckBase(const CheckRun& run, const BaseToCheck& base);

// The dry run's check of the room for the repair of the base at basePath in
// folder, once its pass has told the exact size of the copy, copySize
// bytes (the base: baseSize): the copy in the current directory, and
// beside the base a copy carried from another file system and a backup
// that has to be a copy, each in whole blocks, in the room that the
// repairs before would leave. Prints "Would fail: Not enough free space
// ..." when it is short; otherwise counts what the repair would hold in
// run.taken.
CheckResult CheckRoomForRepair(const CheckRun& run, const Folder* folder, const char* basePath, long long baseSize,
                               long long copySize);

#endif  // KVFIX_ENGINE_BASE_CHECKS_H_
