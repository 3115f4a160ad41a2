// Mailbox mode: the put-in-places of a batch of bases made durable by one
// flush, instead of a flush of each base's folder.
//
// What stays per base: the repaired copy is flushed to the device before
// anything names it beside the base (the copy pass), so that no base is
// ever put in place before its copy is durable, and the steps of the
// transaction (engine/transaction.h) run in their order, each base's outcome
// and lines as they were. What is batched: the flush of the folder after a
// put-in-place, which only makes the renames of that base durable. On a
// file system with one journal that keeps every change to names in the
// order it was made (FlushKind::kLatestFolder: ext3/ext4 with a journal,
// xfs), a flush of the folder of the latest put-in-place makes every
// rename before it durable; a power cut keeps the renames up to some
// instant, so every base is its original or its complete repair with its
// backup, and loses at most the renames since the last flush: one rerun
// finishes them, as after a kill (the names it left are those that the
// next repair recognises and removes). The batch flushes after kBatchBases
// put-in-places, at the end of the walk and before an interruption's last
// line. On tmpfs nothing is flushed at all; on any other file system (an
// ext4 without a journal among them, which keeps no order among its
// renames) and on Windows each folder is flushed as before. (A sync of the
// whole file system, syncfs, would write every other program's dirty data
// too: on a busy disk a single one took 0.4 s.)
//
// The batch holds one descriptor per file system it covers (the folder of
// its latest put-in-place there), and only when the run may hold
// kBatchMinOpenFiles files or more, well above what the run holds itself
// (the walk at most 16 folders, then the base, its copy, the claim and a
// few more for a moment); under a lower limit each folder is flushed as
// before, so that a run that needed every descriptor it may have still
// has them all.
//
// Calling sequence: one DurableBatch for the walk of a mailbox, set as
// RepairRun::batch; for every base, BatchCovers before the replacement
// (its answer in ReplaceFiles::folderFlushLeft) and CountPutInPlace after a
// replacement that it covered; SyncBatch at the end. A folder of a file
// system that the batch cannot keep (more than kBatchFileSystems of them)
// is flushed itself.
#ifndef KVFIX_ENGINE_DURABLE_BATCH_H_
#define KVFIX_ENGINE_DURABLE_BATCH_H_

#include <cstdint>

#include "platform/file.h"
#include "platform/folder.h"

// The most put-in-places between two flushes: what a power cut may lose.
// A flush of the batch costs about what the flush of one base's folder
// did, so 16 leave a sixteenth of those flushes, and a mailbox of 20
// repaired bases spans two batches.
inline constexpr int kBatchBases = 16;
// The most file systems whose kind and handle the batch keeps.
inline constexpr int kBatchFileSystems = 4;
// The fewest open files the run must be allowed for the batch to hold a
// descriptor.
inline constexpr long long kBatchMinOpenFiles = 64;

struct DurableBatch {
  struct System {
    std::uint64_t device = 0;
    FlushKind kind = FlushKind::kEachFolder;
    FileHandle latest = kNoFile;  // kLatestFolder: the folder of the latest put-in-place there
    bool pending = false;         // put-in-places since the last flush
  };
  System systems[kBatchFileSystems];
  int systemCount = 0;
  int pending = 0;            // put-in-places since the last sync, on every file system
  System* covered = nullptr;  // the system of the last folder BatchCovers was asked about
  DurableBatch() = default;
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;
  ~DurableBatch();
};

// True when the flush of folder after a put-in-place is left to the batch:
// its file system needs none, or one flush covers every rename there. The
// kind is told once per file system.
bool BatchCovers(DurableBatch* batch, const Folder* folder);

// Counts a put-in-place in the folder that BatchCovers covered just before;
// the batch flushes when it holds kBatchBases of them. folder: that folder,
// still open.
void CountPutInPlace(DurableBatch* batch, const Folder* folder);

// Flushes every file system with put-in-places since the last flush.
void SyncBatch(DurableBatch* batch);

#endif  // KVFIX_ENGINE_DURABLE_BATCH_H_
