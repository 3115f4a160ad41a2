// The repair of one base in place, the one operation of both modes: the
// copy pass into the current directory's repaired copy "messages.tmp", then
// the replacement step, which puts the copy in the base's place and keeps
// the former base as "<base>.old". In a dry run the copy pass writes
// nothing and the replacement checks stand in for the replacement. A large
// base gets a progress line when standard error is a terminal.
//
// Calling sequence: StartRepairRun once after the options;
// RefuseCurrentDirectory before the first base; RepairInPlace for every
// base; FinishRepairs once at the end of a mode. Everything run-wide lives
// in the RepairRun passed to each.
//
// Error handling: every step prints its own lines, except for the lack of
// memory for the backup name, which each mode answers in its own way
// (RepairOutcome::kNoMemory). The current directory's repaired copy
// (cli/temp_copy.h) is closed and its claim released on every way out of
// RepairInPlace.
#ifndef KVFIX_CLI_REPAIR_STEP_H_
#define KVFIX_CLI_REPAIR_STEP_H_

#include "base/attach_dir.h"
#include "cli/dry_run.h"
#include "cli/progress.h"
#include "platform/platform.h"

// The settings and state of the repairs of one run.
struct RepairRun {
  AttachDir* attachDir = nullptr;  // the new attachment directory; a mode sets it before its first base
  bool dryRun = false;              // -n: read and check, write nothing
  bool progressWanted = false;      // a progress line: asked for, on a terminal, not in debug mode
  ProgressLine progress;
  DryRunTally tally;
};

// Starts a run: dryRun and progress (false after --no-progress) as the
// options asked.
void StartRepairRun(RepairRun* run, bool dryRun, bool progress);

// True when no base may be repaired from this current directory, after the
// line that says why (others could swap the repaired copy there). A dry run,
// which writes nothing there, only says "Would fail: " and that line, and
// goes on.
bool RefuseCurrentDirectory(const RepairRun& run);

// What became of one base.
enum class RepairOutcome {
  kReplaced,     // the repaired copy is the base now, the former base its backup; in a
                 // dry run, the pass ran through and the checks have printed their word
  kNotReplaced,  // the pass ran through but a step of the replacement failed, after its
                 // line; the base is as it was and the copy stays in "messages.tmp"
  kCopyChanged,  // "messages.tmp" no longer named the copy, or the base's name the base
                 // read, after the line that says so; the base is as it was
  kPassFailed,   // the copy pass gave up, after its lines; the base is as it was
  kNoMemory,     // no memory for the backup name; nothing was printed, and nothing was done
                 // after the pass (before it, no pass ran)
};

// When the backup name is made: single-file mode makes it before anything
// else, as part of reading its options; the walk makes it once the pass has
// run through, so that the pass's lines come first and its copy stays in
// "messages.tmp" when there is no memory for the name.
enum class BackupNameTime { kBeforePass, kAfterPass };

// Repairs the base at basePath in place, into run->attachDir. The base is
// reached through folder, the folder that holds it (the last part of basePath names it
// there); its backup name is basePath followed by ".old", made at the time
// given. The current directory's repaired copy is claimed from the removal
// of a leftover until the replacement has ended.
RepairOutcome RepairInPlace(RepairRun* run, const Folder* folder, const char* basePath, BackupNameTime when);

// Ends the repairs of a mode: in a dry run, the summary line.
void FinishRepairs(const RepairRun& run);

#endif  // KVFIX_CLI_REPAIR_STEP_H_
