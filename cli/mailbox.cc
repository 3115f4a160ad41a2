// The mailbox branch of the entry point and the probe.
#include "cli/mailbox.h"

#include <cstdio>
#include <cstring>

#include "cli/attach_warnings.h"
#include "cli/durable_batch.h"
#include "cli/exit_status.h"
#include "cli/repair_step.h"
#include "cli/run_attach_dir.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"
#include "report/report.h"

namespace {

// Fills path with mailboxDir, the separator and name.
void JoinPath(char* path, const char* mailboxDir, char separator, const char* name) {
  std::sprintf(path, "%s%c%s", mailboxDir, separator, name);
}

// Returns true when a folder can be opened for listing; a failed close is
// reported and otherwise ignored.
bool CanList(const char* path) {
  DirListing* listing = OpenDirListing(path);
  if (listing == nullptr) return false;
  if (CloseDirListing(listing) != 0) ReportOut("Unable to close directory\n");
  return true;
}

// True when the base name in folder is the repaired base of an earlier
// entry (a listing may yield a replaced base again, or a link may lead to
// it).
bool RepairedBefore(const Folder* folder, const char* name, const WalkMemory& memory) {
  // Before the first repair there is nothing to look the base up in.
  if (memory.repaired.count == 0) return false;
  FileId id;
  return GetFileIdIn(folder, name, &id) == 0 && HoldsFile(memory.repaired, id);
}

// The walk's visitor of a repair (context: the RepairRun): repairs the base
// of entry in place. Returns kWalkDone (also when only its replacement
// failed), kWalkRepairFailed or kWalkNoMemory.
int RepairEntry(void* context, const WalkEntry& entry, WalkMemory* memory) {
  if (RepairedBefore(entry.folder, entry.name, *memory)) {
    ReportOut("Already repaired, skipped: %s\n", entry.path);
    return kWalkDone;
  }
  ReportOut("Processing file: %s\n", entry.path);
  auto* run = static_cast<RepairRun*>(context);
  ++run->mailbox.current;
  run->walkEntry = &entry;
  run->walkMemory = memory;
  const RepairOutcome outcome = RepairInPlace(run, entry.folder, entry.path);
  run->walkEntry = nullptr;
  run->walkMemory = nullptr;
  switch (outcome) {
    case RepairOutcome::kReplaced: {
      // Remembering the repaired base only spares a second repair of it;
      // when there is no memory for that the walk goes on all the same. A
      // dry run replaces nothing: a link to the base elsewhere still leads
      // to a base that the real run would repair there too.
      FileId id;
      if (!run->dryRun && GetFileIdIn(entry.folder, entry.name, &id) == 0) RememberFile(id, &memory->repaired);
      return kWalkDone;
    }
    case RepairOutcome::kUnchanged:
    case RepairOutcome::kSkipped:
    case RepairOutcome::kNotReplaced: return kWalkDone;
    case RepairOutcome::kNoMemory: ReportOut("Can't alloc memory for FileName_old\n"); return kWalkNoMemory;
    case RepairOutcome::kCopyChanged:
    case RepairOutcome::kPassFailed: return kWalkRepairFailed;
  }
  return kWalkRepairFailed;
}

}  // namespace

namespace {

// The bases a listing walk found and their bytes.
struct BaseCount {
  int bases = 0;
  long long bytes = 0;
};

// The visitor of the listing walk (context: the BaseCount). The size is
// asked through the listed folder without opening the base: a listing of a
// large mailbox must cost little beside its repair.
int CountEntry(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  auto* count = static_cast<BaseCount*>(context);
  ++count->bases;
  const long long size = FileSizeIn(entry.folder, entry.name);
  if (size > 0) count->bytes += size;
  return kWalkDone;
}

// Counts, by quiet walks, the bases that the repair walk has still to
// reach: the rest of the tree it is in, then the trees after it. The
// listing remembers in a copy of the repair walk's folders, so that it
// passes over every folder that walk has walked or is walking (the trees
// already walked among them). False, with count as it was, when the rest
// cannot be told that way (no memory for the copy, a chain deeper than the
// walk holds open).
bool CountRest(const RepairRun& run, BaseCount* count) {
  if (run.walkEntry == nullptr || run.walkMemory == nullptr) return false;
  WalkMemory rest;
  if (!CopyFileIds(run.walkMemory->walked, &rest.walked)) return false;
  BaseCount found;
  const WalkVisitor visitor{CountEntry, &found, true};
  if (!WalkRestOfTree(*run.walkEntry, visitor, &rest)) return false;
  if (!WalkMailboxTrees(run.mailboxDir, visitor, &rest)) return false;
  *count = found;
  return true;
}

// Lists the mailbox of run for the total of its progress line, just before
// the pass of a base of baseSize bytes. The bases passed and the base under
// way are known; only what the repair walk has not reached yet is listed,
// or the whole mailbox when that cannot be told, so that the line goes on
// from the base under way either way.
void ListMailbox(RepairRun* run, long long baseSize) {
  BaseCount count;
  if (CountRest(*run, &count)) {
    count.bases += run->mailbox.current;
    count.bytes += run->mailbox.doneBefore + baseSize;
  } else {
    WalkMemory listed;
    if (!WalkMailboxTrees(run->mailboxDir, {CountEntry, &count, true}, &listed)) return;
  }
  run->mailbox.bases = count.bases;
  run->mailbox.total = count.bytes;
  run->mailbox.active = count.bytes >= kProgressMinBytes;
}

// Starts the progress of the whole mailbox, when a line is wanted: its
// clock now, its listing when the bytes passed reach the line's threshold.
void StartMailboxProgress(RepairRun* run, const char* mailboxDir) {
  if (!run->progressWanted) return;
  run->mailbox.startMs = SteadyMs();
  run->mailboxDir = mailboxDir;
  run->listMailbox = ListMailbox;
}

}  // namespace

int CheckMailbox(const char* mailboxDir) {
  HeapPtr<char> path(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 32)));
  if (!path) return kNoMailboxDir;

  ReportOut("Check mailbox '%s': ", mailboxDir);
  int result = 0;
  if (CanList(mailboxDir)) {
    ReportOut("directory exist\n");
  } else {
    ReportOut("can't open mailbox directory\n");
    result += kNoMailboxDir;
  }
  struct Probe {
    const char* name;
    int value;
    const char* present;
    const char* missing;
  };
  const Probe probes[] = {
      {"Inbox", kNoInbox, "\\\\Inbox directory exist.\n", "Can't open \\\\Inbox directory\n"},
      {"Sent", kNoSent, "\\\\Sent directory exist.\n", "Can't open \\\\Sent directory\n"},
      {"Attach", kNoAttach, "\\\\Attach directory exist.\n", "Can't open \\\\Attach directory. Ignored.\n"},
  };
  for (const Probe& probe : probes) {
    JoinPath(path.get(), mailboxDir, kPathSeparator, probe.name);
    if (CanList(path.get())) {
      ReportOut("%s", probe.present);
    } else {
      ReportOut("%s", probe.missing);
      result += probe.value;
    }
  }
  return result;
}

int RunMailboxMode(RepairRun* run, const char* mailboxDir, const char* attachDir) {
  const int probe = CheckMailbox(mailboxDir);
  if (RefuseCurrentDirectory(*run)) return kExitStopped;
  HeapPtr<char> defaultAttachDir;
  if (attachDir == nullptr) {
    if (probe & kNoAttach) {
      ReportOut("You must specify -p option, because i can't find directory : %s\\Attach\n", mailboxDir);
      return kExitDone;
    }
    // The default is written into mail texts: on Windows it is made from
    // the mailbox's full path, which the client can follow from anywhere,
    // and it keeps the backslash on every platform. The line shows what
    // will be written.
    HeapPtr<char> clientDir(ClientPathOf(mailboxDir));
    if (!clientDir) return kExitStopped;
    ReportOut("Stop me faster, or I will run with default path to attach directory: %s\\Attach\n", clientDir.get());
    defaultAttachDir.reset(static_cast<char*>(AllocBytes(std::strlen(clientDir.get()) + 8)));
    if (!defaultAttachDir) return kExitStopped;
    JoinPath(defaultAttachDir.get(), clientDir.get(), '\\', "Attach");
    attachDir = defaultAttachDir.get();
  }
  RunAttachDir settled;
  switch (SettleAttachDir(attachDir, &settled)) {
    case SettleOutcome::kReady: break;
    case SettleOutcome::kRefused:
    case SettleOutcome::kNoMemory: return kExitStopped;
  }
  if (probe % 8 != 0) {
    ReportOut("This directory doesn't like as mailbox.\n");
    return kExitStopped;
  }

  if (defaultAttachDir) WarnAboutDefaultAttachDir(attachDir);
  run->attachDir = &settled.dir;
  run->ownLinksOnly = true;
  StartMailboxProgress(run, mailboxDir);
  DurableBatch batch;
  if (!run->dryRun) run->batch = &batch;
  WalkMemory memory;
  const bool walked = WalkMailboxTrees(mailboxDir, {RepairEntry, run}, &memory);
  SyncBatch(&batch);
  run->batch = nullptr;
  ProgressEnd(&run->progress);
  if (!walked) return kExitStopped;
  run->counts.foldersCutShort = memory.foldersCutShort;
  ReportOut("Done.\n");
  return kExitDone;
}

bool WalkMailboxTrees(const char* mailboxDir, const WalkVisitor& visitor, WalkMemory* memory) {
  HeapPtr<char> folder(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 8)));
  if (!folder) return false;
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Inbox");
  WalkTree(folder.get(), "messages.kvb", visitor, memory);
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Sent");
  WalkTree(folder.get(), "messages.kvb", visitor, memory);
  return true;
}
