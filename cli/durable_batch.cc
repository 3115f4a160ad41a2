#include "cli/durable_batch.h"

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
    if (batch->systems[i].handle.device == id.device) return &batch->systems[i];
  }
  if (batch->systemCount == kBatchFileSystems) return nullptr;
  FileSystemHandle handle;
  if (OpenFileSystemOf(folder, &handle) != 0) return nullptr;
  // Under a low limit of open files the batch holds none: each folder is
  // flushed itself.
  if (handle.kind == FlushKind::kSyncLater && OpenFileLimit() < kBatchMinOpenFiles) {
    CloseFile(handle.handle);
    handle.handle = kNoFile;
    handle.kind = FlushKind::kEachFolder;
  }
  DurableBatch::System& system = batch->systems[batch->systemCount++];
  system.handle = handle;
  return &system;
}

}  // namespace

DurableBatch::~DurableBatch() {
  for (int i = 0; i < systemCount; ++i) CloseFile(systems[i].handle.handle);
}

bool BatchCovers(DurableBatch* batch, const Folder* folder) {
  DurableBatch::System* system = SystemOf(batch, folder);
  batch->covered = system;
  if (system == nullptr) return false;
  switch (system->handle.kind) {
    case FlushKind::kNone: return true;
    case FlushKind::kSyncLater: return system->handle.handle != kNoFile;
    case FlushKind::kEachFolder: return false;
  }
  return false;
}

void CountPutInPlace(DurableBatch* batch) {
  DurableBatch::System* system = batch->covered;
  batch->covered = nullptr;
  if (system == nullptr || system->handle.kind != FlushKind::kSyncLater) return;
  system->pending = true;
  if (++batch->pending >= kBatchBases) SyncBatch(batch);
}

void SyncBatch(DurableBatch* batch) {
  for (int i = 0; i < batch->systemCount; ++i) {
    DurableBatch::System& system = batch->systems[i];
    // A sync that fails leaves the renames to the system's own writeback,
    // as a flush of the folder that failed did.
    if (system.pending) SyncFileSystem(system.handle);
    system.pending = false;
  }
  batch->pending = 0;
}
