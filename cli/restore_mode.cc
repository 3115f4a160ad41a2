#include "cli/restore_mode.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/each_base.h"
#include "cli/exit_status.h"
#include "engine/backups.h"
#include "engine/replace.h"
#include "msgbase/compare.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "report/report.h"
#include "walk/mailbox_probe.h"

namespace {

// What became of one base.
enum class RestoreOutcome {
  kRestored,  // the backup is the base again (with -n: it would be)
  kChanged,   // the base is no longer its backup's repair; left as it is
  kNoBackup,  // the base has no backup
  kFailed,    // a step failed, after its line; nothing was changed
};

using StreamPtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The base and its backup, compared: their identities when they match.
struct Compared {
  RepairMatch match = RepairMatch::kChanged;
  bool foreign = false;  // the backup is not the base owner's own (IsTrustedBackupOf)
  FileId base;
  FileId backup;
};

// Opens both through folder and compares them; the backup is opened only
// when its name itself names it, never through a link, and compared only
// when it is the base owner's own. Returns false after the line of a file
// that cannot be opened.
bool CompareInFolder(const Folder* folder, const char* basePath, const char* backupName, const char* backupPath,
                     Compared* compared) {
  StreamPtr base(OpenNameForReadingIn(folder, LastPathPart(basePath)), std::fclose);
  if (!base) {
    ReportOut("File %s not found\n", basePath);
    return false;
  }
  StreamPtr backup(OpenNameForReadingIn(folder, backupName), std::fclose);
  if (!backup) {
    if (IsLinkNotFollowed(LastErrorCode())) {
      ReportOut("%s is a link, not restored\n", backupPath);
    } else {
      ReportOut("File %s not found\n", backupPath);
    }
    return false;
  }
  if (!IsTrustedBackupOf(backup.get(), base.get())) {
    compared->foreign = true;
    return true;
  }
  if (GetStreamId(base.get(), &compared->base) != 0 || GetStreamId(backup.get(), &compared->backup) != 0) {
    ReportOut("Can't read file %s\n", basePath);
    return false;
  }
  compared->match = CompareWithBackup(base.get(), backup.get());
  return true;
}

// True while name in folder itself (a link not followed) names the file id.
bool StillNames(const Folder* folder, const char* name, const FileId& id) {
  FileId now;
  return GetNameIdIn(folder, name, &now) == 0 && now == id;
}

// How many interrupted backup steps one restore passes over.
constexpr int kInterruptedBackups = 4;

// True when the latest backup of basePath in folder is another name of the
// base itself, a link not followed either way.
bool IsInterruptedBackup(const Folder* folder, const char* basePath, const LatestBackup& latest) {
  FileId backup;
  FileId base;
  return !latest.isLink && GetNameIdIn(folder, latest.name, &backup) == 0 &&
         GetNameIdIn(folder, LastPathPart(basePath), &base) == 0 && backup == base;
}

// Removes the name of an interrupted backup step while it still names the
// base, and says so. Returns false when it stays.
bool RemoveInterruptedBackup(const Folder* folder, const char* basePath, const LatestBackup& latest) {
  if (!IsInterruptedBackup(folder, basePath, latest) || RemoveIn(folder, latest.name) != 0) return false;
  ReportOut("Removed %.*s%s left by an interrupted run\n", static_cast<int>(LastPathPart(basePath) - basePath),
            basePath, latest.name);
  return true;
}

// Ends the run after an interruption (platform/process.h), before the
// rename of the base at basePath.
[[noreturn]] void EndRestoreInterrupted(const char* basePath) {
  ReportOut("Interrupted; %s is as it was\n", basePath);
  EndByInterruption();
}

// Puts the latest backup of basePath back; backupPath is its path for lines.
RestoreOutcome PutBack(bool dryRun, const Folder* folder, const char* basePath, const LatestBackup& latest,
                       const char* backupPath) {
  const char* baseName = LastPathPart(basePath);
  if (latest.isLink) {
    ReportOut("%s is a link, not restored\n", backupPath);
    return RestoreOutcome::kFailed;
  }
  Compared compared;
  if (!CompareInFolder(folder, basePath, latest.name, backupPath, &compared)) return RestoreOutcome::kFailed;
  if (compared.foreign) {
    ReportOut("%s belongs to another user, not restored\n", backupPath);
    return RestoreOutcome::kFailed;
  }
  switch (compared.match) {
    case RepairMatch::kRepairOf: break;
    case RepairMatch::kChanged:
      ReportOut("%s changed since it was repaired, not restored\n", basePath);
      return RestoreOutcome::kChanged;
    case RepairMatch::kReadError: ReportOut("Can't read file %s\n", basePath); return RestoreOutcome::kFailed;
    case RepairMatch::kNoMemory:
      ReportOut("Can't alloc memory to compare %s with %s\n", basePath, backupPath);
      return RestoreOutcome::kFailed;
  }
  if (compared.base == compared.backup) {
    ReportOut("%s and %s are the same file, not restored\n", basePath, backupPath);
    return RestoreOutcome::kFailed;
  }
  // The names are trusted only as far as they still lead to the files just
  // compared.
  if (!StillNames(folder, baseName, compared.base) || !StillNames(folder, latest.name, compared.backup)) {
    ReportOut("%s was changed by another program, not restored\n", basePath);
    return RestoreOutcome::kFailed;
  }
  if (Interrupted()) EndRestoreInterrupted(basePath);
  if (dryRun) {
    ReportOut("Would restore %s from %s\n", basePath, backupPath);
    return RestoreOutcome::kRestored;
  }
  const int error = RenameWithinFolder(folder, latest.name, baseName);
  if (error != 0) {
    RenameFailed(backupPath, basePath, error);
    return RestoreOutcome::kFailed;
  }
  FlushFolder(folder);
  ReportOut("Restored %s from %s\n", basePath, backupPath);
  return RestoreOutcome::kRestored;
}

// Restores the base at basePath, reached through folder: where its name
// is a link, the file it leads to, whose backups lie beside that file.
RestoreOutcome RestoreBase(bool dryRun, const Folder* linkFolder, const char* linkPath) {
  if (Interrupted()) EndRestoreInterrupted(linkPath);
  RealBase real;
  if (!FindRealBase(linkFolder, linkPath, &real)) {
    ReportOut("Can't alloc memory for the backup name of %s\n", linkPath);
    return RestoreOutcome::kFailed;
  }
  const Folder* folder = real.folder;
  const char* basePath = real.path;
  LatestBackup latest;
  if (FindLatestBackup(folder, LastPathPart(basePath), &latest) != 0) {
    ReportOut("Can't list the folder of %s\n", basePath);
    return RestoreOutcome::kFailed;
  }
  // A latest backup that is the base itself is the backup step of a repair
  // that was interrupted before its put-in-place: no backup. Its name goes
  // (a dry run only passes over it), and the one below it is the latest.
  for (int n = 0; n < kInterruptedBackups && latest.found && IsInterruptedBackup(folder, basePath, latest); ++n) {
    if (!dryRun && !RemoveInterruptedBackup(folder, basePath, latest)) break;
    const long long below = latest.number;
    latest = LatestBackup{};
    if (FindLatestBackupBelow(folder, LastPathPart(basePath), below, &latest) != 0) {
      ReportOut("Can't list the folder of %s\n", basePath);
      return RestoreOutcome::kFailed;
    }
  }
  if (!latest.found) {
    ReportOut("No backup of %s, not restored\n", basePath);
    return RestoreOutcome::kNoBackup;
  }
  // The backup's path: the base's, with the backup name's suffix.
  const char* suffix = latest.name + std::strlen(LastPathPart(basePath));
  const std::size_t room = std::strlen(basePath) + std::strlen(suffix) + 1;
  HeapPtr<char> backupPath(static_cast<char*>(AllocBytes(room)));
  if (!backupPath) {
    ReportOut("Can't alloc memory for the backup name of %s\n", basePath);
    return RestoreOutcome::kFailed;
  }
  std::snprintf(backupPath.get(), room, "%s%s", basePath, suffix);
  return PutBack(dryRun, folder, basePath, latest, backupPath.get());
}

// The restore of a run: its options and what became of its bases.
struct RestoreRun {
  RestoreOptions options;
  int restored = 0;
  int unchanged = 0;
  int failed = 0;
};

// Restores one base of run and counts its outcome.
RestoreOutcome RestoreCounted(RestoreRun* run, const Folder* folder, const char* basePath) {
  const RestoreOutcome outcome = RestoreBase(run->options.dryRun, folder, basePath);
  switch (outcome) {
    case RestoreOutcome::kRestored: ++run->restored; break;
    case RestoreOutcome::kChanged:
    case RestoreOutcome::kNoBackup: ++run->unchanged; break;
    case RestoreOutcome::kFailed: ++run->failed; break;
  }
  return outcome;
}

// The last line of a real run with --summary.
void EndRestore(const RestoreRun& run) {
  if (!run.options.summary || run.options.dryRun) return;
  ReportOut("Summary: %d restored, %d unchanged, %d failed\n", run.restored, run.unchanged, run.failed);
}

// The single-file half (context: the RestoreRun).
int RestoreSingleFile(void* context, const char* basePath) {
  RestoreRun& run = *static_cast<RestoreRun*>(context);
  RestoreOutcome outcome = RestoreOutcome::kFailed;
  if (Folder* folder = OpenFolderOfBase(basePath)) {
    outcome = RestoreCounted(&run, folder, basePath);
    CloseFolder(folder);
  } else {
    ++run.failed;
  }
  EndRestore(run);
  return outcome == RestoreOutcome::kRestored ? kExitFileRepaired : kExitFileNotRepaired;
}

// The walk's visitor of a restore (context: the RestoreRun). A restored
// base is remembered: one met again (through a link, or a second listing
// of its folder) is passed over.
BaseVisited RestoreEntry(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  const RestoreOutcome outcome = RestoreCounted(static_cast<RestoreRun*>(context), entry.folder, entry.path);
  return {WalkCode::kDone, outcome == RestoreOutcome::kRestored};
}

// The mailbox half (context: the RestoreRun).
int RestoreWholeMailbox(void* context, const char* mailboxDir) {
  RestoreRun& run = *static_cast<RestoreRun*>(context);
  const int probe = CheckMailbox(mailboxDir);
  if (RefuseNoMailbox(probe)) return kExitStopped;
  WalkMemory memory;
  if (!ForEachMailboxBase(mailboxDir, {RestoreEntry, &run, "restored"}, &memory)) {
    ReportOut("Can't alloc memory for the folder paths of %s\n", mailboxDir);
    return kExitStopped;
  }
  ReportOut("Done.\n");
  EndRestore(run);
  return kExitDone;
}

}  // namespace

int RunRestoreMode(const RestoreOptions& options) {
  RestoreRun run{options};
  return RunOnBasesOf(options.basePath, options.mailboxDir, {RestoreSingleFile, RestoreWholeMailbox}, &run);
}
