// One base's repair as the run's options shape it: the copy pass into
// "messages.tmp" and the replacement step, or in a dry run the copy pass
// into nothing and the replacement checks; with a progress line for a large
// base when standard error is a terminal.
//
// Calling sequence: SetRepairExtras once after the options; for every base
// RepairBase and, when it returned 0, PutRepairInPlace; FinishRepairs once
// at the end of a mode.
#ifndef KVFIX_CLI_REPAIR_STEP_H_
#define KVFIX_CLI_REPAIR_STEP_H_

// What the long options and -n asked for.
struct RepairExtras {
  bool dryRun = false;
  bool progress = true;  // false after --no-progress
};

// Takes the extras for every later repair and sets the observers of the
// copy pass and of the rewriting that they need.
void SetRepairExtras(const RepairExtras& extras);

// Runs the copy pass over basePath; returns RepairMessageBase's code.
int RepairBase(const char* basePath, const char* attachDir);

// Puts the repaired copy of basePath in place (ReplaceBase) and returns
// whether it is there; in a dry run prints what would keep it from there and
// returns true, the answer of a successful replacement.
bool PutRepairInPlace(const char* basePath, const char* backupName);

// Ends the repairs of a mode: in a dry run, the summary line.
void FinishRepairs();

#endif  // KVFIX_CLI_REPAIR_STEP_H_
