// The repair mode: its single-file and mailbox halves, and in mailbox mode
// the listing of the mailbox for the progress line's total.
#include "cli/repair_mode.h"

#include <cstdio>
#include <cstring>

#include "cli/each_base.h"
#include "cli/exit_status.h"
#include "engine/attach_warnings.h"
#include "engine/durable_batch.h"
#include "engine/progress.h"
#include "engine/repair_step.h"
#include "engine/run_attach_dir.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "report/report.h"
#include "walk/mailbox_probe.h"
#include "walk/walk.h"

namespace {

// The repair of one run: what the command line asked, the engine's run, and
// in mailbox mode the mailbox and whether its progress line still waits
// for the listing of its total.
struct RepairMode {
  const RepairOptions* options;
  RepairRun run;
  const char* mailboxDir = nullptr;
  bool listingDue = false;
  // The run ends at once, without the dry run's summary or --summary's
  // line: no memory was had, as for an option's text.
  bool atOnce = false;
};

// The bases a listing walk found and their bytes.
struct BaseCount {
  int bases = 0;
  long long bytes = 0;
};

// The visitor of the listing walk (context: the BaseCount). The size is
// asked through the listed folder without opening the base: a listing of a
// large mailbox must cost little beside its repair.
WalkCode CountEntry(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  auto* count = static_cast<BaseCount*>(context);
  ++count->bases;
  const long long size = FileSizeIn(entry.folder, entry.name);
  if (size > 0) count->bytes += size;
  return WalkCode::kDone;
}

// Counts, by quiet walks, the bases that the repair walk has still to
// reach: the rest of the tree it is in, then the trees after it. The
// listing remembers in a copy of the repair walk's folders, so that it
// passes over every folder that walk has walked or is walking (the trees
// already walked among them). False, with count as it was, when the rest
// cannot be told that way (no memory for the copy, a chain deeper than the
// walk holds open).
bool CountRest(const char* mailboxDir, const WalkEntry& entry, const WalkMemory& memory, BaseCount* count) {
  WalkMemory rest;
  if (!CopyFileIds(memory.walked, &rest.walked)) return false;
  BaseCount found;
  const WalkVisitor visitor{CountEntry, &found, true};
  if (!WalkRestOfTree(entry, visitor, &rest)) return false;
  if (!WalkMailboxTrees(mailboxDir, visitor, &rest)) return false;
  *count = found;
  return true;
}

// Lists the mailbox for the total of its progress line, from the visit of
// entry, just before the repair of its base of baseSize bytes. The bases
// passed and the base under way are known; only what the repair walk has
// not reached yet is listed, or the whole mailbox when that cannot be told,
// so that the line goes on from the base under way either way.
void ListMailbox(const char* mailboxDir, const WalkEntry& entry, const WalkMemory& memory, long long baseSize,
                 MailboxProgress* mailbox) {
  BaseCount count;
  if (CountRest(mailboxDir, entry, memory, &count)) {
    count.bases += mailbox->current;
    count.bytes += mailbox->doneBefore + baseSize;
  } else {
    WalkMemory listed;
    if (!WalkMailboxTrees(mailboxDir, {CountEntry, &count, true}, &listed)) return;
  }
  mailbox->bases = count.bases;
  mailbox->total = count.bytes;
  mailbox->active = count.bytes >= kProgressMinBytes;
}

// Lists the mailbox for the progress line's total when the pass of the
// base of entry, the next to be repaired, brings the bytes passed to
// kProgressMinBytes, so that a mailbox that never gets the line is never
// listed for it. Returns true when it listed.
bool ListWhenDue(RepairMode* mode, const WalkEntry& entry, const WalkMemory& memory) {
  if (!mode->listingDue) return false;
  MailboxProgress& mailbox = mode->run.state.mailbox;
  const long long size = FileSizeIn(entry.folder, entry.name);
  if (size <= 0 || mailbox.doneBefore + size < kProgressMinBytes) return false;
  ListMailbox(mode->mailboxDir, entry, memory, size, &mailbox);
  mode->listingDue = false;
  return true;
}

// Gives the listing back when the base it was made for was not passed after
// all (a check refused it before its pass): the next base whose pass brings
// the bytes passed to the threshold lists the mailbox, as if this one had
// never come up.
void ListingUnused(RepairMode* mode) {
  MailboxProgress& mailbox = mode->run.state.mailbox;
  mailbox.bases = 0;
  mailbox.total = 0;
  mailbox.active = false;
  mode->listingDue = true;
}

// The walk's listing of the base's folder, as the engine takes it
// (engine/repair_step.h; source: the WalkEntry).
bool EachListed(const void* source, bool (*take)(void* context, const char* name, EntryKind kind), void* context) {
  return ListedJustBefore(*static_cast<const WalkEntry*>(source), take, context);
}

// The mailbox half's visitor (context: the RepairMode): repairs the base of
// entry in place. The walk goes on also when only its replacement failed;
// a repaired base is remembered, so that a link to it is not repaired again.
BaseVisited RepairEntry(void* context, const WalkEntry& entry, WalkMemory* memory) {
  ReportOut("Processing file: %s\n", entry.path);
  auto* mode = static_cast<RepairMode*>(context);
  RepairRun* run = &mode->run;
  ++run->state.mailbox.current;
  const bool listed = ListWhenDue(mode, entry, *memory);
  const long long doneBefore = run->state.mailbox.doneBefore;
  const ListingAtHand atHand{entry.folder, EachListed, &entry};
  const RepairOutcome outcome = RepairInPlace(run, entry.folder, entry.path, &atHand);
  if (listed && run->state.mailbox.doneBefore == doneBefore) ListingUnused(mode);
  switch (outcome) {
    // A dry run replaces nothing: a link to the base elsewhere still leads
    // to a base that the real run would repair there too.
    case RepairOutcome::kReplaced: return {WalkCode::kDone, !run->settings.dryRun};
    case RepairOutcome::kUnchanged:
    case RepairOutcome::kSkipped:
    case RepairOutcome::kNotReplaced: return {WalkCode::kDone, false};
    case RepairOutcome::kNoMemory:
      ReportOut("Can't alloc memory for FileName_old\n");
      return {WalkCode::kNoMemory, false};
    case RepairOutcome::kCopyChanged:
    case RepairOutcome::kPassFailed: return {WalkCode::kVisitFailed, false};
  }
  return {WalkCode::kVisitFailed, false};
}

// The attachment directory of a mailbox run without -p: the mailbox's own
// Attach folder, in *text. Returns false when the run ends here with
// *status.
bool DefaultAttachDir(const char* mailboxDir, int probe, HeapPtr<char>* text, int* status) {
  if (probe & kNoAttach) {
    ReportOut("You must specify -p option, because i can't find directory : %s\\Attach\n", mailboxDir);
    *status = kExitDone;
    return false;
  }
  // The default is written into mail texts: on Windows it is made from
  // the mailbox's full path, which the client can follow from anywhere,
  // and it keeps the backslash on every platform. The line shows what
  // will be written.
  *status = kExitStopped;
  HeapPtr<char> clientDir(ClientPathOf(mailboxDir));
  if (!clientDir) return false;
  ReportOut("Stop me faster, or I will run with default path to attach directory: %s\\Attach\n", clientDir.get());
  const std::size_t length = std::strlen(clientDir.get());
  text->reset(static_cast<char*>(AllocBytes(length + 8)));
  if (!*text) return false;
  std::snprintf(text->get(), length + 8, "%s\\Attach", clientDir.get());
  return true;
}

// Repairs every base of the mailbox while the walk hands them over, and
// makes their put-in-places durable in batches.
int RepairMailboxBases(RepairMode* mode, const char* mailboxDir) {
  RepairRun* run = &mode->run;
  if (run->settings.progressWanted) {
    run->state.mailbox.startMs = SteadyMs();
    mode->mailboxDir = mailboxDir;
    mode->listingDue = true;
  }
  DurableBatch batch;
  if (!run->settings.dryRun) run->state.batch = &batch;
  WalkMemory memory;
  const bool walked = ForEachMailboxBase(mailboxDir, {RepairEntry, mode, "repaired", "a failed repair"}, &memory);
  SyncBatch(&batch);
  run->state.batch = nullptr;
  ProgressEnd(&run->state.progress);
  if (!walked) return kExitStopped;
  run->state.tally.foldersCutShort = memory.foldersCutShort;
  ReportOut("Done.\n");
  return kExitDone;
}

// The mailbox half (context: the RepairMode).
int RepairMailbox(void* context, const char* mailboxDir) {
  auto* mode = static_cast<RepairMode*>(context);
  RepairRun* run = &mode->run;
  const int probe = CheckMailbox(mailboxDir);
  if (RefuseCurrentDirectory(run->settings)) return kExitStopped;
  const char* attachDir = mode->options->attachDir;
  HeapPtr<char> defaultAttachDir;
  if (attachDir == nullptr) {
    int status = kExitStopped;
    if (!DefaultAttachDir(mailboxDir, probe, &defaultAttachDir, &status)) return status;
    attachDir = defaultAttachDir.get();
  }
  RunAttachDir settled;
  switch (SettleAttachDir(attachDir, &settled)) {
    case SettleOutcome::kReady: break;
    case SettleOutcome::kRefused:
    case SettleOutcome::kNoMemory: return kExitStopped;
  }
  if (RefuseNoMailbox(probe)) return kExitStopped;
  if (defaultAttachDir) WarnAboutDefaultAttachDir(attachDir);
  run->settings.attachDir = &settled.dir;
  run->settings.ownLinksOnly = true;
  return RepairMailboxBases(mode, mailboxDir);
}

// The single-file half (context: the RepairMode): repairs the base of -f in
// place. The base is reached through the folder that holds it.
int RepairOneBase(void* context, const char* basePath) {
  auto* mode = static_cast<RepairMode*>(context);
  RepairRun* run = &mode->run;
  RunAttachDir attachDir;
  switch (SettleAttachDir(mode->options->attachDir, &attachDir)) {
    case SettleOutcome::kReady: break;
    case SettleOutcome::kRefused: return kExitFileNotRepaired;
    case SettleOutcome::kNoMemory: mode->atOnce = true; return kExitStopped;
  }
  if (RefuseCurrentDirectory(run->settings)) return kExitFileNotRepaired;
  Folder* folder = OpenFolderOfBase(basePath);
  if (folder == nullptr) return kExitFileNotRepaired;
  run->settings.attachDir = &attachDir.dir;
  const RepairOutcome outcome = RepairInPlace(run, folder, basePath);
  CloseFolder(folder);
  switch (outcome) {
    // A base in which nothing changes is right as it is.
    case RepairOutcome::kReplaced:
    case RepairOutcome::kUnchanged: return kExitFileRepaired;
    // As without memory for an option's text: no line at all.
    case RepairOutcome::kNoMemory: mode->atOnce = true; return kExitStopped;
    case RepairOutcome::kNotReplaced:
    case RepairOutcome::kSkipped:
    case RepairOutcome::kCopyChanged:
    case RepairOutcome::kPassFailed: return kExitFileNotRepaired;
  }
  return kExitFileNotRepaired;
}

}  // namespace

int RunRepairMode(const RepairOptions& options) {
  RepairMode mode{&options};
  StartRepairRun(&mode.run, options.dryRun, options.progress, options.summary);
  if (options.attachDir != nullptr) WarnAboutAttachDir(options.attachDir);
  const int status = RunOnBasesOf(options.basePath, options.mailboxDir, {RepairOneBase, RepairMailbox}, &mode);
  if (!mode.atOnce) FinishRepairs(mode.run);
  return status;
}
