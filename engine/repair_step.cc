#include "engine/repair_step.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/backups.h"
#include "engine/base_checks.h"
#include "engine/base_lines.h"
#include "engine/dry_run.h"
#include "engine/durable_batch.h"
#include "engine/progress.h"
#include "engine/replace.h"
#include "engine/step_texts.h"
#include "engine/temp_copy.h"
#include "msgbase/copy_pass.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "report/report.h"

namespace {

void WatchPass(void* context, const CopyPassStep& step) {
  auto* run = static_cast<RepairRun*>(context);
  if (!step.mail) {
    if (run->settings.dryRun) DryRunBeginBase(&run->state.tally);
    ProgressBegin(&run->state.progress, run->settings.progressWanted, step.total, SteadyMs());
    return;
  }
  if (run->settings.dryRun) DryRunMail(&run->state.tally, step.changed);
  // Only a line under way needs the time.
  if (run->state.progress.active) ProgressAdvance(&run->state.progress, step.done, SteadyMs());
}

void WatchValue(void* context, const ValueChange& change) {
  auto* run = static_cast<RepairRun*>(context);
  if (run->settings.dryRun) {
    DryRunValue(&run->state.tally, change);
  } else if (change.oldValue != change.newValue) {
    ++run->state.tally.pendingValues;
  }
}

// The watch of a pass of run: the dry run's counts and preview and the
// progress line, as far as they are wanted.
PassWatch WatchOf(RepairRun* run) {
  PassWatch watch;
  if (run->settings.dryRun || run->settings.progressWanted) watch.step = WatchPass;
  if (run->settings.dryRun || run->settings.summary) watch.value = WatchValue;
  watch.context = run;
  return watch;
}

}  // namespace

void StartRepairRun(RepairRun* run, bool dryRun, bool progress, bool summary) {
  run->settings.dryRun = dryRun;
  run->settings.summary = summary;
  // Debug mode prints lines for every mail, which would break the line.
  run->settings.progressWanted = progress && !DebugMode() && IsTerminal(stderr);
  // Lines on standard output erase the progress line first, unless they go
  // where no terminal shows them.
  run->state.progress.outputApart = CannotShowOnTerminal(stdout);
}

namespace {

// The room for the current directory's path in the line that refuses it:
// a path of up to 4096 bytes (the usual limit of the POSIX file calls), and
// its NUL; a longer one is shown as "." (CurrentDirectoryIsShared).
constexpr std::size_t kSharedDirPathRoom = 4096 + 1;

void SayRemoved(void* /* context */, const char* name) { ReportOut(kRemovedLeftText, name, ""); }

}  // namespace

bool RefuseCurrentDirectory(const RepairSettings& settings) {
  char path[kSharedDirPathRoom];
  if (!CurrentDirectoryIsShared(path, sizeof path)) {
    // What interrupted runs left here goes before the first base.
    if (!settings.dryRun) SweepRemovingFolders(SayRemoved, nullptr);
    return false;
  }
  StepFailed(settings.dryRun, kSharedCurrentDirText, path);
  return true;
}

namespace {

// The backup name of a base in its folder: the base's path followed by
// ".old" (number 0) or ".old.<number>", in a heap text with room for every
// number (engine/backups.h).
struct BackupName {
  const Folder* folder;
  HeapPtr<char> text;
  std::size_t baseLength = 0;
  std::size_t room = 0;
  long long number = 0;
  LatestBackup latest;   // the highest backup in use when the name was chosen
  bool inPlace = false;  // the name is the latest backup itself, a name of the base already
  // The name was free when it was chosen.
  bool seenFree = false;
};

// Writes the suffix of name's number after the base's path.
void WriteBackupSuffix(BackupName* name) {
  char* end = name->text.get() + name->baseLength;
  if (name->number == 0) {
    std::memcpy(end, ".old", sizeof ".old");
  } else {
    std::snprintf(end, name->room - name->baseLength, ".old.%lld", name->number);
  }
}

// Moves name on to the first number after its own whose name is free in
// its folder. Returns false, at the last number, when all are taken.
bool NextFreeBackup(BackupName* name) {
  const char* last = LastPathPart(name->text.get());
  while (name->number < kMostBackupNumber) {
    ++name->number;
    WriteBackupSuffix(name);
    if (!ExistsIn(name->folder, last)) return true;
  }
  return false;
}

// The replacement's way to a new backup name when another program took the
// chosen one meanwhile (context: the BackupName).
bool RenumberBackup(void* context) { return NextFreeBackup(static_cast<BackupName*>(context)); }

// Sets name to the backup name that a repair of basePath in folder makes:
// ".old" when the base has no backup, else the number one above the
// highest in use, so that the highest is always the latest; the highest
// number itself when all are taken (the checks then say so). A folder
// that cannot be listed gets the first free name. Returns false when there
// is no memory for it. listed: a listing of folder at hand, taken when it
// still tells what one read now would; null: folder is listed here.
bool NewBackupName(const Folder* folder, const char* basePath, const ListingAtHand* listed, BackupName* name) {
  name->folder = folder;
  name->baseLength = std::strlen(basePath);
  name->room = name->baseLength + sizeof ".old.999999999999999999";
  name->text.reset(static_cast<char*>(AllocBytes(name->room)));
  if (!name->text) return false;
  std::memcpy(name->text.get(), basePath, name->baseLength);
  LatestBackup& latest = name->latest;
  BackupSearch search{LastPathPart(basePath), kMostBackupNumber + 1, &latest};
  const bool found = (listed != nullptr && listed->each(listed->source, TakeBackupEntry, &search)) ||
                     FindLatestBackup(folder, LastPathPart(basePath), &latest) == 0;
  if (!found) latest.found = false;
  name->number = !latest.found ? 0 : latest.number < kMostBackupNumber ? latest.number + 1 : latest.number;
  WriteBackupSuffix(name);
  // A name the listing did not match (another letter case where names are
  // told apart without it) is passed over all the same.
  name->seenFree = !ExistsIn(folder, LastPathPart(name->text.get())) || NextFreeBackup(name);
  return true;
}

// True when name in folder names the base open as base itself.
bool NamesOpenBase(const Folder* folder, const char* name, std::FILE* base) {
  FileId named;
  FileId open;
  return GetNameIdIn(folder, name, &named) == 0 && GetStreamId(base, &open) == 0 && named == open;
}

// A latest backup that is another name of the base open as base itself
// (not a link to it) is the backup step of a run that was interrupted
// before it put its repair in place: no backup of its own, since the base
// is still what it names. The repair takes it as its own backup, so that
// no second name of the same bytes is added.
void TakeInterruptedBackup(BackupName* name, const char* basePath, std::FILE* base) {
  const LatestBackup& latest = name->latest;
  if (!latest.found || latest.isLink || !NamesOpenBase(name->folder, latest.name, base)) return;
  const char* suffix = latest.name + std::strlen(LastPathPart(basePath));
  if (name->baseLength + std::strlen(suffix) >= name->room) return;
  std::strcpy(name->text.get() + name->baseLength, suffix);
  name->number = latest.number;
  name->inPlace = true;
}

// What the copy pass asks for at its first changed mail: the current
// directory's repaired copy of the base open as base.
struct CopyToMake {
  TempCopy* copy;
  std::FILE* base;
  const char* basePath;
  const RealBase* real;
  bool readAgain = false;  // the claim was waited for, and the base's name names another file now
};

// True when the real base's name itself still names the base open as base.
bool StillNamesTheBase(const RealBase& real, std::FILE* base) {
  return NamesOpenBase(real.folder, LastPathPart(real.path), base);
}

// The claim is taken here, when the copy is needed: a base in which nothing
// changes leaves the current directory as it was.
// A run that waited for another run's claim reads the base afresh when the
// other run has put a new file in its place meanwhile (its repair, most
// likely): the copy is not made, and the pass ends without a line.
std::FILE* MakeCopy(void* context) {
  auto* make = static_cast<CopyToMake*>(context);
  if (!make->copy->claimed && ClaimTempCopy(make->copy) && !StillNamesTheBase(*make->real, make->base)) {
    make->readAgain = true;
    return nullptr;
  }
  // An interruption ends the wait for the claim, and the pass.
  if (Interrupted()) return nullptr;
  return CreateTempCopy(make->copy, make->base, make->basePath);
}

// Runs the copy pass over the open base, writing the repaired copy when
// write is set (never in a dry run); returns the pass's code, sets *changed
// when a mail changes, *copySize to the bytes of the copy (written or not),
// and *readAgain when the base is to be opened and read afresh (MakeCopy).
// size: the base's size as it was opened (-1: not known).
CopyResult PassOverOpenBase(RepairRun* run, TempCopy* copy, std::FILE* base, const char* basePath, const RealBase& real,
                            bool write, long long size, bool* changed, long long* copySize, bool* readAgain) {
  CopyToMake make{copy, base, basePath, &real};
  PassOutput output;
  if (write && !run->settings.dryRun) output = {MakeCopy, &make};
  if (run->settings.dryRun) DryRunBeginBase(&run->state.tally);
  run->state.tally.pendingValues = 0;
  BaseTalk talk = BaseLines();
  const CopyResult code = CopyMessageBase({basePath, base, kTempName, output, copySize}, run->settings.attachDir,
                                          WatchOf(run), changed, &talk);
  PrintBaseNote(talk.failure);
  ProgressPassEnd(&run->state.progress);
  *readAgain = make.readAgain;
  if (size > 0 && !make.readAgain) run->state.mailbox.doneBefore += size;
  if (code == CopyResult::kOk && run->settings.dryRun) DryRunBaseDone(&run->state.tally);
  return code;
}

// Puts the repaired copy of basePath in place (in a dry run: as checked).
// read is the second handle of the base as the pass read it.
// readId: read's identity (null: not known).
RepairOutcome PutInPlace(const RepairRun& run, const TempCopy& copy, FileHandle read, const FileStamp& readStamp,
                         const FileId* readId, const Folder* folder, const char* basePath, BackupName* backup) {
  if (run.settings.dryRun) {
    if (PassesBeside(folder)) PreviewBesideNames(folder, basePath);
    return RepairOutcome::kReplaced;
  }
  // An interruption before the put-in-place leaves the base as it was.
  if (Interrupted()) return RepairOutcome::kNotReplaced;
  bool changed = false;
  const bool left = run.state.batch != nullptr && BatchCovers(run.state.batch, folder);
  ReplaceFiles files{folder,         basePath, backup->text.get(), kTempName, copy.file,    read,  !ClaimsItsName(copy),
                     RenumberBackup, backup,   backup->inPlace,    readStamp, copy.unnamed, readId};
  files.folderFlushLeft = left;
  if (ReplaceBaseIn(files, &changed)) {
    if (left) CountPutInPlace(run.state.batch, folder);
    return RepairOutcome::kReplaced;
  }
  return changed ? RepairOutcome::kCopyChanged : RepairOutcome::kNotReplaced;
}

// The base as the repair opened it: its size and change time then, so that
// one written in place meanwhile is not replaced, and its identity.
struct OpenedBase {
  FileStamp stamp;
  FileId id;
  bool idKnown = false;
};

// Keeps in *read a second handle of the open base, as the pass reads it,
// and fills *opened from it. Returns false after the line that says why the
// handle could not be had.
bool KeepReadHandle(std::FILE* base, const char* basePath, FileHandle* read, OpenedBase* opened) {
  // Made in a dry run too, so that it meets what the real run would.
  const int keepError = KeepStreamHandle(base, read);
  opened->idKnown = keepError == 0 && *read != kNoFile && GetHandleStamp(*read, &opened->stamp, &opened->id) == 0;
  if (!opened->idKnown) opened->stamp = FileStamp{};
  if (keepError == 0) return true;
  if (IsTooManyOpenFiles(keepError)) {
    ReportOut("Can't open file %s: Too many open files\n", basePath);
  } else {
    ReportOut("Can't read file %s\n", basePath);
  }
  return false;
}

// A real run removes, before the checks, what an earlier run left beside
// the real base: a repaired copy left as the base's own name, and names
// beside the base. Returns true when messages.tmp was found missing just
// before the checks.
bool RemoveLeftBehind(const RepairRun& run, const RealBase& real, std::FILE* base, const BackupName& backup) {
  if (run.settings.dryRun) return false;
  const bool tempMissing = RemoveCopyLeftAsBase(base, real.folder, real.path);
  const LatestBackup& latest = backup.latest;
  const bool ownBackup = latest.found && !latest.isLink && !backup.inPlace;
  RemoveBesideNamesLeft(real.folder, real.path, ownBackup ? latest.name : nullptr, base);
  return tempMissing;
}

// True, with *outcome the base's, when a check found something in the way.
bool CheckFailed(CheckResult checked, RepairOutcome* outcome) {
  switch (checked) {
    case CheckResult::kClear: return false;
    case CheckResult::kSameFile:
    case CheckResult::kCopyWouldFail: *outcome = RepairOutcome::kPassFailed; return true;
    case CheckResult::kReplaceWouldFail: *outcome = RepairOutcome::kNotReplaced; return true;
  }
  *outcome = RepairOutcome::kPassFailed;
  return true;
}

// The checks, the pass and the replacement of the open base. *read
// receives a second handle of the base as the pass read it, from which the
// repair takes its owner, mode and attributes.
// real: the file that basePath leads to, which the checks and the
// replacement work on (the base itself unless its name is a link).
// *readAgain: set when the base is to be opened and read afresh (MakeCopy).
RepairOutcome RepairOpenBase(RepairRun* run, TempCopy* copy, const RealBase& real, std::FILE* base,
                             const char* basePath, BackupName* backup, FileHandle* read, bool* readAgain) {
  OpenedBase opened;
  if (!KeepReadHandle(base, basePath, read, &opened)) {
    std::fclose(base);
    return RepairOutcome::kPassFailed;
  }
  const bool tempMissing = RemoveLeftBehind(*run, real, base, *backup);
  // Every check comes before a byte is written. A base that fails one is
  // still read, writing nothing: when nothing in it would change it needs
  // no writing and has not failed; otherwise the check's line follows the
  // pass, after a dry run's preview of every value.
  // The size is the one of the stamp, taken as the base was opened.
  const long long baseSize = opened.stamp.size >= 0 ? opened.stamp.size : StreamFileSize(base);
  HeldLine held;
  const CheckResult checked = CheckBase(ChecksOf(run), {real.folder, real.path, base, backup->text.get(), &held,
                                                        backup->inPlace, baseSize, backup->seenFree, tempMissing});
  if (checked == CheckResult::kSameFile) {
    std::fclose(base);
    return RepairOutcome::kPassFailed;
  }
  bool changed = false;
  long long copySize = -1;
  if (PassOverOpenBase(run, copy, base, basePath, real, checked == CheckResult::kClear, baseSize, &changed, &copySize,
                       readAgain) != CopyResult::kOk) {
    return RepairOutcome::kPassFailed;
  }
  if (!changed) {
    ReportOut("Nothing to change in %s\n", basePath);
    return RepairOutcome::kUnchanged;
  }
  PrintHeldLine(&held);
  RepairOutcome outcome;
  if (CheckFailed(checked, &outcome)) return outcome;
  // The dry run knows the copy's size from its pass: the room for it is
  // checked as the real run will find it, with the repairs before in place.
  if (run->settings.dryRun &&
      CheckFailed(CheckRoomForRepair(ChecksOf(run), real.folder, real.path, baseSize, copySize), &outcome)) {
    return outcome;
  }
  return PutInPlace(*run, *copy, *read, opened.stamp, opened.idKnown ? &opened.id : nullptr, real.folder, real.path,
                    backup);
}

// True when the real base's name itself names the base that was opened
// through the links: a link repointed between the two looks must not send
// the repair of one file into the place of another.
bool NamesTheFileOpened(const RealBase& real, std::FILE* base) {
  // No link followed: the name was opened itself.
  return real.held == nullptr || StillNamesTheBase(real, base);
}

// Counts what became of one base.
void CountOutcome(RepairTally* counts, RepairOutcome outcome) {
  switch (outcome) {
    case RepairOutcome::kReplaced:
      ++counts->repaired;
      counts->values += counts->pendingValues;
      break;
    case RepairOutcome::kUnchanged: ++counts->unchanged; break;
    case RepairOutcome::kSkipped: break;
    case RepairOutcome::kNotReplaced:
    case RepairOutcome::kCopyChanged:
    case RepairOutcome::kPassFailed:
    case RepairOutcome::kNoMemory: ++counts->failed; break;
  }
  counts->pendingValues = 0;
}

}  // namespace

namespace {

// Ends the run after an interruption (platform/process.h): the names this
// run made are removed (the repaired copy, a partial one included, and the
// claim's own file), the progress line is erased, and the line says what
// the base is: as it was, or (backupPath set) repaired, with its former
// state under backupPath.
[[noreturn]] void EndInterrupted(RepairRun* run, TempCopy* copy, const char* basePath, const char* backupPath) {
  DropTempCopy(copy);
  // What the line says of the bases put in place is durable first.
  if (run->state.batch != nullptr) SyncBatch(run->state.batch);
  ProgressEnd(&run->state.progress);
  if (backupPath == nullptr) {
    ReportOut("Interrupted; %s is as it was\n", basePath);
  } else {
    ReportOut("Interrupted; %s is repaired, as it was before in %s\n", basePath, backupPath);
  }
  EndByInterruption();
}

// One try at the repair of basePath in place, with copy, the current
// directory's repaired copy, claimed or not. *readAgain: set when the try
// ended because another run put a new file in the base's place while this
// run waited for its claim.
// listed: a listing of folder at hand, or null.
RepairOutcome RepairOnce(RepairRun* run, TempCopy* copy, const Folder* folder, const char* basePath,
                         const ListingAtHand* listed, bool* readAgain) {
  // A base whose name is a link is backed up and replaced where its file
  // lies; the link stays.
  RealBase real;
  BackupName backup;
  if (!FindRealBase(folder, basePath, &real)) return RepairOutcome::kNoMemory;
  // The listing at hand of the base's own folder tells its backups; a try
  // after a wait for the claim lists afresh.
  if (*readAgain || real.held != nullptr || (listed != nullptr && listed->folder != real.folder)) listed = nullptr;
  if (!NewBackupName(real.folder, real.path, listed, &backup)) return RepairOutcome::kNoMemory;
  FileHandle read = kNoFile;
  RepairOutcome outcome = RepairOutcome::kPassFailed;
  BaseTalk opening = BaseLines();
  std::FILE* base = OpenBaseIn(folder, basePath, &opening);
  PrintBaseNote(opening.failure);
  if (base != nullptr) {
    // The owner is looked at on the file opened: a link repointed after the
    // walk looked at it must not hand another user's base over.
    if (run->settings.ownLinksOnly && OpenedForAnotherUser(folder, LastPathPart(basePath), base)) {
      ReportOut("Skipped %s: the link leads to a file of another user\n", basePath);
      std::fclose(base);
      outcome = RepairOutcome::kSkipped;
    } else if (!NamesTheFileOpened(real, base)) {
      StepFailed(run->settings.dryRun, kBaseChangedText, basePath);
      std::fclose(base);
      outcome = RepairOutcome::kCopyChanged;
    } else {
      TakeInterruptedBackup(&backup, real.path, base);
      outcome = RepairOpenBase(run, copy, real, base, basePath, &backup, &read, readAgain);
    }
  }
  CloseFile(read);
  if (Interrupted()) {
    EndInterrupted(run, copy, basePath,
                   outcome == RepairOutcome::kReplaced && !run->settings.dryRun ? backup.text.get() : nullptr);
  }
  return outcome;
}

}  // namespace

RepairOutcome RepairInPlace(RepairRun* run, const Folder* folder, const char* basePath, const ListingAtHand* listed) {
  if (run->settings.dryRun) DryRunBaseReached(&run->state.tally);
  // The current directory's repaired copy is this run's from the first mail
  // that changes until the replacement has ended. A dry run makes no copy.
  // Runs take turns: a run that waited for the copy while another run put
  // a new file in the base's place reads the base afresh, claim held, so
  // that a base the other run repaired is "Nothing to change".
  TempCopy copy;
  if (Interrupted()) EndInterrupted(run, &copy, basePath, nullptr);
  bool readAgain = false;
  RepairOutcome outcome = RepairOnce(run, &copy, folder, basePath, listed, &readAgain);
  if (readAgain) outcome = RepairOnce(run, &copy, folder, basePath, listed, &readAgain);
  CloseTempCopy(&copy);
  CountOutcome(&run->state.tally, outcome);
  return outcome;
}

void FinishRepairs(const RepairRun& run) {
  if (run.settings.dryRun) {
    DryRunSummary(run.state.tally);
  } else if (run.settings.summary) {
    const RepairTally& c = run.state.tally;
    ReportOut("Summary: %d repaired, %d unchanged, %d failed, %d folders cut short; %lld values rewritten\n",
              c.repaired, c.unchanged, c.failed, c.foldersCutShort, c.values);
  }
}
