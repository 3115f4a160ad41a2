// The repair of one base in place, the one operation of both modes: the
// copy pass into the current directory's repaired copy "messages.tmp", then
// the replacement step, which puts the copy in the base's place and keeps
// the former base as "<base>.old" (or "<base>.old.N" one above the highest
// backup, engine/backups.h). A dry
// run goes through the same steps: the same checks, the same pass, and
// writes nothing. A large base gets a progress line when standard error is
// a terminal.
//
// Calling sequence: StartRepairRun once after the options;
// RefuseCurrentDirectory before the first base; RepairInPlace for every
// base; FinishRepairs once at the end of a mode. Everything run-wide lives
// in the RepairRun passed to each: what the command line asked
// (RepairSettings) apart from what the run finds and counts (RepairState).
//
// Error handling: every step prints its own lines, except for the lack of
// memory for the backup name, which each mode answers in its own way
// (RepairOutcome::kNoMemory). The current directory's repaired copy
// (engine/temp_copy.h) is closed and its claim released on every way out of
// RepairInPlace.
#ifndef KVFIX_ENGINE_REPAIR_STEP_H_
#define KVFIX_ENGINE_REPAIR_STEP_H_

#include "engine/base_checks.h"
#include "engine/dry_run.h"
#include "engine/progress.h"
#include "engine/tally.h"
#include "msgbase/attach_dir.h"
#include "platform/folder.h"

struct DurableBatch;

// What the command line asked of the repairs of one run, and the
// attachment directory that its mode settled from it: set before the first
// base, read by every repair.
struct RepairSettings {
  AttachDir* attachDir = nullptr;  // the new attachment directory; a mode sets it before its first base
  bool dryRun = false;             // -n: read and check, write nothing
  bool progressWanted = false;     // a progress line: asked for, on a terminal, not in debug mode
  bool summary = false;            // --summary: a last line with the counts of a real run
  bool ownLinksOnly = false;       // mailbox mode: a base whose name led to a file of another user is skipped
};

// What the repairs of one run found and count, from base to base.
struct RepairState {
  ProgressLine progress;
  MailboxProgress mailbox;  // mailbox mode: the line shows the whole mailbox (engine/progress.h)
  // Mailbox mode, a real run: the put-in-places made durable by one flush
  // per batch (engine/durable_batch.h); null elsewhere.
  DurableBatch* batch = nullptr;
  RepairTally tally;  // the bases and what became of them, the mails and values (engine/tally.h)
  RoomTaken taken;    // dry run: what the repairs so far would hold
  RunFacts facts;     // what the checks ask once for the run (engine/base_checks.h)
  RepairState() { progress.mailbox = &mailbox; }
  RepairState(const RepairState&) = delete;
  RepairState& operator=(const RepairState&) = delete;
};

// The repairs of one run: their settings apart from their state.
struct RepairRun {
  RepairSettings settings;
  RepairState state;
};

// What the checks of run share (engine/base_checks.h): parts of run itself.
inline CheckRun ChecksOf(RepairRun* run) { return {run->settings.dryRun, &run->state.facts, &run->state.taken}; }

// Starts a run: dryRun, progress (false after --no-progress) and summary
// as the options asked.
void StartRepairRun(RepairRun* run, bool dryRun, bool progress, bool summary);

// True when no base may be repaired from this current directory, after the
// line that says why (others could swap the repaired copy there; in a dry
// run after "Would fail: "). Otherwise a real run first removes the
// private folders that interrupted runs left there, each after "Removed %s
// left by an interrupted run\n" (SweepRemovingFolders).
bool RefuseCurrentDirectory(const RepairSettings& settings);

// A listing of a base's folder that the caller read just before (the walk
// that found the base), which the repair takes for the base's backups
// instead of listing the folder again.
struct ListingAtHand {
  const Folder* folder;  // the folder listed
  // Hands each entry of the listing to take, in the form of
  // ReadWholeListing, until take returns false, and returns true; returns
  // false, having handed nothing over, when the listing may no longer tell
  // what one read now would.
  bool (*each)(const void* source, bool (*take)(void* context, const char* name, EntryKind kind), void* context);
  const void* source;  // what each reads the listing from
};

// What became of one base.
enum class RepairOutcome {
  kReplaced,     // the repaired copy is the base now, the former base its backup; in a
                 // dry run, the checks and the pass ran through and something would change
  kUnchanged,    // nothing would change, after "Nothing to change in %s"; nothing was
                 // written, no copy kept and no backup made
  kNotReplaced,  // the copy could not be put in place, after its line (a check before the
                 // pass, or a step of the replacement); the base is as it was
  kCopyChanged,  // "messages.tmp" no longer named the copy, or the base's name the base
                 // read, after the line that says so; the base is as it was
  kPassFailed,   // the copy pass gave up, or would (a check before it), after its lines;
                 // the base is as it was
  kNoMemory,     // no memory for the backup name; nothing was printed, and nothing was done
  kSkipped,      // with ownLinksOnly, the base's name led to a file of another user when it was
                 // opened, after "Skipped %s: the link leads to a file of another user\n"; not
                 // counted, the base left alone
};

// Repairs the base at basePath in place, into run->settings.attachDir. The base is
// reached through folder, the folder that holds it (the last part of
// basePath names it there). Its backup is basePath followed by ".old"
// when the base has none, else ".old.N" one above the highest N in use
// (engine/backups.h); no backup is ever replaced. Every check comes before the copy pass (engine/base_checks.h);
// the pass only reads until a mail changes, so a base in which nothing
// changes is left as it is. The current directory's repaired copy is
// claimed (not in a dry run) from the checks until the replacement has
// ended. listed: a listing of folder at hand, or null.
RepairOutcome RepairInPlace(RepairRun* run, const Folder* folder, const char* basePath,
                            const ListingAtHand* listed = nullptr);

// Ends the repairs of a mode: in a dry run its summary line; in a real run
// with --summary "Summary: %d repaired, %d unchanged, %d failed, %d folders
// cut short; %lld values rewritten\n".
void FinishRepairs(const RepairRun& run);

#endif  // KVFIX_ENGINE_REPAIR_STEP_H_
