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

int RepairBase(const char* basePath, const char* attachDir) {
  const int code = RepairMessageBase(basePath, extras.asked.dryRun ? nullptr : kTempName, attachDir);
  ProgressEnd(&extras.progress, stderr);
  return code;
}

bool PutRepairInPlace(const char* basePath, const char* backupName) {
  if (!extras.asked.dryRun) return ReplaceBase(basePath, backupName, kTempName);
  DryRunCheckReplacement(&extras.tally, basePath, backupName, kTempName);
  return true;
}

void FinishRepairs() {
  if (extras.asked.dryRun) DryRunSummary(extras.tally);
}
