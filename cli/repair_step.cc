#include "cli/repair_step.h"

#include <cstdio>
#include <cstring>

#include "base/copy_pass.h"
#include "base/report.h"
#include "base/rewrite.h"
#include "cli/dry_run.h"
#include "cli/progress.h"
#include "cli/replace.h"
#include "cli/temp_copy.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace {

void WatchPass(void* context, const CopyPassStep& step) {
  auto* run = static_cast<RepairRun*>(context);
  if (!step.mail) {
    if (run->dryRun) DryRunBeginBase(&run->tally);
    ProgressBegin(&run->progress, run->progressWanted, step.total, SteadyMs());
    return;
  }
  if (run->dryRun) DryRunMail(&run->tally, step.changed);
  ProgressAdvance(&run->progress, step.done, SteadyMs());
}

void WatchValue(void* context, const char* oldValue, std::size_t oldLength, const char* newValue,
                std::size_t newLength) {
  auto* run = static_cast<RepairRun*>(context);
  ProgressHide(&run->progress);
  DryRunValue(&run->tally, oldValue, oldLength, newValue, newLength);
}

// The watch of a pass of run: the dry run's counts and preview and the
// progress line, as far as they are wanted.
PassWatch WatchOf(RepairRun* run) {
  PassWatch watch;
  if (run->dryRun || run->progressWanted) watch.step = WatchPass;
  if (run->dryRun) watch.value = WatchValue;
  watch.context = run;
  return watch;
}

}  // namespace

void StartRepairRun(RepairRun* run, bool dryRun, bool progress) {
  run->dryRun = dryRun;
  // Debug mode prints lines for every mail, which would break the line.
  run->progressWanted = progress && !DebugMode() && IsTerminal(stderr);
}

bool RefuseCurrentDirectory(const RepairRun& run) {
  if (!run.dryRun) return RefuseSharedCurrentDirectory();
  char path[4096 + 1];
  if (CurrentDirectoryIsShared(path, sizeof path)) {
    ReportOut("Would fail: Current directory can be changed by other users, run kvfix from a directory only you "
              "can write: %s\n",
              path);
  }
  return false;
}

namespace {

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

// Claims and creates the current directory's repaired copy (not in a dry
// run) and runs the copy pass over basePath; returns the pass's code. *read
// receives a second handle of the base as the pass read it, from which the
// repair takes its owner, mode and attributes (none in a dry run).
int RunPass(RepairRun* run, TempCopy* copy, const Folder* folder, const char* basePath, FileHandle* read) {
  // The current directory's repaired copy is this run's from the removal of
  // a leftover until the replacement has ended. A dry run makes no copy.
  // The base is opened first: the claim may make "messages.tmp", which a
  // base that cannot be opened must not leave behind.
  std::FILE* base = OpenBaseIn(folder, basePath);
  if (base == nullptr) return kRepairIoFailure;
  if (!run->dryRun) ClaimTempCopy(copy);
  std::FILE* output = nullptr;
  if (!run->dryRun) {
    const bool kept = KeepStreamHandle(base, read) == 0;
    if (!kept) ReportOut("Can't read file %s\n", basePath);
    output = kept ? CreateTempCopy(copy, base, basePath) : nullptr;
    if (output == nullptr) {
      std::fclose(base);
      return kRepairIoFailure;
    }
  }
  const int code = CopyMessageBase({basePath, base, kTempName, output}, run->attachDir, WatchOf(run));
  ProgressEnd(&run->progress);
  return code;
}

// Puts the repaired copy of basePath in place, or in a dry run prints what
// would keep it from there.
RepairOutcome PutInPlace(RepairRun* run, const TempCopy& copy, FileHandle read, const Folder* folder,
                         const char* basePath, const char* backupName) {
  if (run->dryRun) {
    DryRunCheckReplacement(&run->tally, basePath, backupName, kTempName);
    return RepairOutcome::kReplaced;
  }
  bool changed = false;
  if (ReplaceBaseIn({folder, basePath, backupName, kTempName, copy.file, read}, &changed)) {
    return RepairOutcome::kReplaced;
  }
  return changed ? RepairOutcome::kCopyChanged : RepairOutcome::kNotReplaced;
}

}  // namespace

RepairOutcome RepairInPlace(RepairRun* run, const Folder* folder, const char* basePath, BackupNameTime when) {
  HeapPtr<char> backupName;
  if (when == BackupNameTime::kBeforePass) {
    backupName = BackupNameOf(basePath);
    if (!backupName) return RepairOutcome::kNoMemory;
  }
  TempCopy copy;
  FileHandle read = kNoFile;
  RepairOutcome outcome = RepairOutcome::kPassFailed;
  if (RunPass(run, &copy, folder, basePath, &read) == kRepairOk) {
    if (!backupName) backupName = BackupNameOf(basePath);
    outcome =
        backupName ? PutInPlace(run, copy, read, folder, basePath, backupName.get()) : RepairOutcome::kNoMemory;
  }
  CloseFile(read);
  CloseTempCopy(&copy);
  return outcome;
}

void FinishRepairs(const RepairRun& run) {
  if (run.dryRun) DryRunSummary(run.tally);
}
