// One base's repair as the run's options shape it: the copy pass into
// "messages.tmp" and the replacement step, or in a dry run the copy pass
// into nothing and the replacement checks; with a progress line for a large
// base when standard error is a terminal.
//
// Calling sequence: SetRepairExtras once after the options; RefuseCurrent-
// Directory before the first base; for every base RepairBase and, when it
// returned 0, PutRepairInPlace, then EndRepair on every way out;
// FinishRepairs once at the end of a mode.
//
// Error handling: every step prints its own lines; the claim on the current
// directory's repaired copy and the copy's open file are released by
// EndRepair whatever happened before.
#ifndef KVFIX_CLI_REPAIR_STEP_H_
#define KVFIX_CLI_REPAIR_STEP_H_

#include "platform/platform.h"

// What the long options and -n asked for.
struct RepairExtras {
  bool dryRun = false;
  bool progress = true;  // false after --no-progress
};

// Takes the extras for every later repair and sets the observers of the
// copy pass and of the rewriting that they need.
void SetRepairExtras(const RepairExtras& extras);

// True when no base may be repaired from this current directory, after the
// line that says why (others could swap the repaired copy there). A dry run,
// which writes nothing there, only says "Would fail: " and that line, and
// goes on.
bool RefuseCurrentDirectory();

// One base's repair under way: the claim on the current directory's
// repaired copy and the copy, still open.
struct RepairInProgress {
  DirClaim claim;
  bool claimed = false;
  FileHandle output = kNoFile;
};

// Claims the current directory's repaired copy (not in a dry run) and runs
// the copy pass over basePath, reached through folder (its last part names
// the base there); returns RepairMessageBase's code.
int RepairBase(RepairInProgress* repair, const Folder* folder, const char* basePath, const char* attachDir);

// Puts the repaired copy of basePath in place (ReplaceBaseIn) and returns
// whether it is there; *changed tells that "messages.tmp" no longer named
// the copy. In a dry run prints what would keep it from there and returns
// true, the answer of a successful replacement.
bool PutRepairInPlace(RepairInProgress* repair, const Folder* folder, const char* basePath, const char* backupName,
                      bool* changed);

// Closes the repaired copy and releases the claim of RepairBase.
void EndRepair(RepairInProgress* repair);

// Ends the repairs of a mode: in a dry run, the summary line.
void FinishRepairs();

#endif  // KVFIX_CLI_REPAIR_STEP_H_
