#include "cli/repair_step.h"

#include <cstdio>
#include <cstring>

#include "base/copy_pass.h"
#include "base/report.h"
#include "base/rewrite.h"
#include "cli/dry_run.h"
#include "cli/progress.h"
#include "cli/replace.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace {

// The state of the extras for the whole run.
struct Extras {
  RepairExtras asked;
  bool progressWanted;  // asked for, on a terminal, and not in debug mode
  ProgressLine progress;
  DryRunTally tally;
};

Extras extras;

void WatchPass(void* context, const CopyPassStep& step) {
  auto* e = static_cast<Extras*>(context);
  if (!step.mail) {
    if (e->asked.dryRun) DryRunBeginBase(&e->tally);
    ProgressBegin(&e->progress, e->progressWanted, step.total, SteadyMs());
    return;
  }
  if (e->asked.dryRun) DryRunMail(&e->tally, step.changed);
  ProgressAdvance(&e->progress, step.done, SteadyMs());
}

void WatchValue(void* context, const char* oldValue, std::size_t oldLength, const char* newValue,
                std::size_t newLength) {
  auto* e = static_cast<Extras*>(context);
  ProgressHide(&e->progress);
  DryRunValue(&e->tally, oldValue, oldLength, newValue, newLength);
}

}  // namespace

void SetRepairExtras(const RepairExtras& asked) {
  extras.asked = asked;
  // Debug mode prints lines for every mail, which would break the line.
  extras.progressWanted = asked.progress && !DebugMode() && IsTerminal(stderr);
  const bool watch = asked.dryRun || extras.progressWanted;
  SetCopyPassObserver(watch ? WatchPass : nullptr, &extras);
  SetRewriteObserver(asked.dryRun ? WatchValue : nullptr, &extras);
}

bool RefuseCurrentDirectory() {
  if (!extras.asked.dryRun) return RefuseSharedCurrentDirectory();
  char path[4096 + 1];
  if (CurrentDirectoryIsShared(path, sizeof path)) {
    ReportOut("Would fail: Current directory can be changed by other users, run kvfix from a directory only you "
              "can write: %s\n",
              path);
  }
  return false;
}

namespace {

// One base's repair under way: the claim on the current directory's
// repaired copy and the copy, still open.
struct RepairInProgress {
  DirClaim claim;
  bool claimed = false;
  FileHandle output = kNoFile;
  FileHandle base = kNoFile;  // the base as the pass read it
};

// Returns a heap text of basePath followed by ".old", or null when there is
// no memory for it.
HeapPtr<char> BackupNameOf(const char* basePath) {
  const std::size_t length = std::strlen(basePath);
  HeapPtr<char> name(static_cast<char*>(AllocBytes(length + sizeof ".old")));
  if (name) {
    std::memcpy(name.get(), basePath, length);
    std::memcpy(name.get() + length, ".old", sizeof ".old");
  }
  return name;
}

// Claims the current directory's repaired copy (not in a dry run) and runs
// the copy pass over basePath; returns the pass's code.
int RunPass(RepairInProgress* repair, const Folder* folder, const char* basePath, const char* attachDir) {
  // The current directory's repaired copy is this run's from the removal of
  // a leftover until the replacement has ended. A dry run makes no copy.
  if (!extras.asked.dryRun) {
    ClaimTempName(&repair->claim);
    repair->claimed = true;
  }
  RepairFiles files{folder, basePath, extras.asked.dryRun ? nullptr : kTempName, kNoFile, kNoFile};
  const int code = RepairMessageBaseIn(&files, attachDir);
  repair->output = files.output;
  repair->base = files.base;
  ProgressEnd(&extras.progress);
  return code;
}

// Puts the repaired copy of basePath in place, or in a dry run prints what
// would keep it from there.
RepairOutcome PutInPlace(const RepairInProgress& repair, const Folder* folder, const char* basePath,
                         const char* backupName) {
  if (extras.asked.dryRun) {
    DryRunCheckReplacement(&extras.tally, basePath, backupName, kTempName);
    return RepairOutcome::kReplaced;
  }
  bool changed = false;
  if (ReplaceBaseIn({folder, basePath, backupName, kTempName, repair.output, repair.base}, &changed)) {
    return RepairOutcome::kReplaced;
  }
  return changed ? RepairOutcome::kCopyChanged : RepairOutcome::kNotReplaced;
}

// Closes the repaired copy and releases the claim of RunPass.
void EndRepair(RepairInProgress* repair) {
  CloseFile(repair->output);
  repair->output = kNoFile;
  CloseFile(repair->base);
  repair->base = kNoFile;
  if (repair->claimed) ReleaseTempName(&repair->claim);
  repair->claimed = false;
}

}  // namespace

RepairOutcome RepairInPlace(const Folder* folder, const char* basePath, const char* attachDir, BackupNameTime when) {
  HeapPtr<char> backupName;
  if (when == BackupNameTime::kBeforePass) {
    backupName = BackupNameOf(basePath);
    if (!backupName) return RepairOutcome::kNoMemory;
  }
  RepairInProgress repair;
  RepairOutcome outcome = RepairOutcome::kPassFailed;
  if (RunPass(&repair, folder, basePath, attachDir) == kRepairOk) {
    if (!backupName) backupName = BackupNameOf(basePath);
    outcome = backupName ? PutInPlace(repair, folder, basePath, backupName.get()) : RepairOutcome::kNoMemory;
  }
  EndRepair(&repair);
  return outcome;
}

void FinishRepairs() {
  if (extras.asked.dryRun) DryRunSummary(extras.tally);
}
