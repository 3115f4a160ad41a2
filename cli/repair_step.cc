#include "cli/repair_step.h"

#include <cstdio>

#include "base/copy_pass.h"
#include "base/message_base.h"
#include "base/rewrite.h"
#include "cli/dry_run.h"
#include "cli/kvfix.h"
#include "cli/progress.h"
#include "cli/replace.h"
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
    ProgressBegin(&e->progress, e->progressWanted, step.total, SteadyMs(), stderr);
    return;
  }
  if (e->asked.dryRun) DryRunMail(&e->tally, step.changed);
  ProgressAdvance(&e->progress, step.done, SteadyMs(), stderr);
}

void WatchValue(void* context, const char* oldValue, std::size_t oldLength, const char* newValue,
                std::size_t newLength) {
  auto* e = static_cast<Extras*>(context);
  ProgressHide(&e->progress, stderr);
  DryRunValue(&e->tally, oldValue, oldLength, newValue, newLength);
}

}  // namespace

void SetRepairExtras(const RepairExtras& asked) {
  extras.asked = asked;
  // Debug mode prints lines for every mail, which would break the line.
  extras.progressWanted = asked.progress && debugMode == 0 && IsTerminal(stderr);
  const bool watch = asked.dryRun || extras.progressWanted;
  SetCopyPassObserver(watch ? WatchPass : nullptr, &extras);
  SetRewriteObserver(asked.dryRun ? WatchValue : nullptr, &extras);
}

bool RefuseCurrentDirectory() {
  if (!extras.asked.dryRun) return RefuseSharedCurrentDirectory();
  char path[4096 + 1];
  if (CurrentDirectoryIsShared(path, sizeof path)) {
    std::printf("Would fail: Current directory can be changed by other users, run kvfix from a directory only you "
                "can write: %s\n",
                path);
  }
  return false;
}

int RepairBase(RepairInProgress* repair, const Folder* folder, const char* basePath, const char* attachDir) {
  // The current directory's repaired copy is this run's from the removal of
  // a leftover until the replacement has ended. A dry run makes no copy.
  if (!extras.asked.dryRun) {
    ClaimTempName(&repair->claim);
    repair->claimed = true;
  }
  RepairFiles files{folder, basePath, extras.asked.dryRun ? nullptr : kTempName, kNoFile};
  const int code = RepairMessageBaseIn(&files, attachDir);
  repair->output = files.output;
  ProgressEnd(&extras.progress, stderr);
  return code;
}

bool PutRepairInPlace(RepairInProgress* repair, const Folder* folder, const char* basePath, const char* backupName,
                      bool* changed) {
  *changed = false;
  if (!extras.asked.dryRun) return ReplaceBaseIn({folder, basePath, backupName, kTempName, repair->output}, changed);
  DryRunCheckReplacement(&extras.tally, basePath, backupName, kTempName);
  return true;
}

void EndRepair(RepairInProgress* repair) {
  CloseFile(repair->output);
  repair->output = kNoFile;
  if (repair->claimed) ReleaseTempName(&repair->claim);
  repair->claimed = false;
}

void FinishRepairs() {
  if (extras.asked.dryRun) DryRunSummary(extras.tally);
}
