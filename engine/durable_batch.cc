#include "engine/durable_batch.h"

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace {

// The batch's system of folder: known already, or told now and kept while
// there is room; null when it cannot be told or kept.
DurableBatch::System* SystemOf(DurableBatch* batch, const Folder* folder) {
  FileId id;
  if (GetFolderId(folder, &id) != 0) return nullptr;
  for (int i = 0; i < batch->systemCount; ++i) {
    if (batch->systems[i].device == id.device) return &batch->systems[i];
  }
  if (batch->systemCount == kBatchFileSystems) return nullptr;
  FlushKind kind;
  if (GetFlushKind(folder, &kind) != 0) return nullptr;
  // Under a low limit of open files the batch holds none: each folder is
  // flushed itself.
  if (kind == FlushKind::kLatestFolder && OpenFileLimit() < kBatchMinOpenFiles) kind = FlushKind::kEachFolder;
  DurableBatch::System& system = batch->systems[batch->systemCount++];
  system.device = id.device;
  system.kind = kind;
  return &system;
}

}  // namespace

DurableBatch::~DurableBatch() {
  for (int i = 0; i < systemCount; ++i) CloseFile(systems[i].latest);
}

bool BatchCovers(DurableBatch* batch, const Folder* folder) {
  DurableBatch::System* system = SystemOf(batch, folder);
  batch->covered = system;
  return system != nullptr && system->kind != FlushKind::kEachFolder;
}

void CountPutInPlace(DurableBatch* batch, const Folder* folder) {
  DurableBatch::System* system = batch->covered;
  batch->covered = nullptr;
  if (system == nullptr || system->kind != FlushKind::kLatestFolder) return;
  FileHandle latest = kNoFile;
  if (HoldFolderHandle(folder, &latest) != 0) {
    // A folder that cannot be held is flushed now, and with it every
    // rename before it on its file system.
    FlushFolder(folder);
    CloseFile(system->latest);
    system->latest = kNoFile;
    system->pending = false;
    return;
  }
  CloseFile(system->latest);
  system->latest = latest;
  system->pending = true;
  if (++batch->pending >= kBatchBases) SyncBatch(batch);
}

void SyncBatch(DurableBatch* batch) {
  for (int i = 0; i < batch->systemCount; ++i) {
    DurableBatch::System& system = batch->systems[i];
    // A flush that fails leaves the renames to the system's own writeback,
    // as a flush of each folder that failed did.
    if (system.pending) FlushHeldFolder(system.latest);
    system.pending = false;
  }
  batch->pending = 0;
}
