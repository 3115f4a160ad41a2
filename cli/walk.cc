// The depth-first walk of a folder tree.
//
// One entry-path text serves the whole walk: each level appends its entry's
// name, descends, and cuts the text back, so a level costs a few words of
// stack whatever the depth.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/copy_pass.h"
#include "cli/kvfix.h"
#include "cli/mailbox.h"
#include "cli/repair_step.h"
#include "platform/alloc.h"
#include "platform/platform.h"

namespace {

// Room of the entry-path text: 8191 characters and the NUL.
constexpr std::size_t kEntryPathSize = 8192;

// Returns the longest entry path that is formed: what the text holds and the
// file system accepts, so that no folder is passed over without a word.
std::size_t LongestEntryPath() { return std::min(kEntryPathSize - 1, kMaxPathLength); }

struct Walk {
  char* path;  // kEntryPathSize bytes; holds the current folder's path
  const char* wantedName;
  const char* attachDir;
  WalkMemory* memory;
};

// True when name equals wanted with the letters A-Z taken as a-z.
bool NameMatches(const char* name, const char* wanted) {
  for (; *name != '\0' && *wanted != '\0'; ++name, ++wanted) {
    char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
    if (c != *wanted) return false;
  }
  return *name == *wanted;
}

// Whether a file was met before in this run.
enum class Seen { kFirstTime, kBefore, kNoMemory };

// Looks the file at path up in set and adds it when it is not there. A file
// whose identity cannot be told counts as met for the first time.
Seen Remember(const char* path, FileIdSet* set) {
  FileId id;
  if (GetFileId(path, &id) != 0) return Seen::kFirstTime;
  try {
    return set->insert(id).second ? Seen::kFirstTime : Seen::kBefore;
  } catch (const std::bad_alloc&) {
    return Seen::kNoMemory;
  }
}

// True when the folder at path is to be entered: not entered before in this
// run, and remembered. Prints why when it is passed over.
bool EnterFolder(const char* path, WalkMemory* memory) {
  switch (Remember(path, &memory->walked)) {
    case Seen::kFirstTime: return true;
    case Seen::kBefore: std::printf("Already walked, skipped: %s\n", path); return false;
    case Seen::kNoMemory: std::printf("Can't alloc memory for the walked folders, skipped: %s\n", path); return false;
  }
  return false;
}

// True when the base at path is the repaired base of an earlier entry (a
// listing may yield a replaced base again, or a link may lead to it).
bool RepairedBefore(const char* path, const WalkMemory& memory) {
  FileId id;
  return GetFileId(path, &id) == 0 && memory.repaired.count(id) != 0;
}

// Repairs the base at walk->path. Returns kWalkDone (also when only its
// replacement failed), kWalkRepairFailed or kWalkNoMemory.
int RepairEntry(Walk* walk) {
  if (RepairedBefore(walk->path, *walk->memory)) {
    std::printf("Already repaired, skipped: %s\n", walk->path);
    return kWalkDone;
  }
  std::printf("Processing file: %s\n", walk->path);
  if (RepairBase(walk->path, walk->attachDir) != kRepairOk) return kWalkRepairFailed;
  HeapPtr<char> backupName(static_cast<char*>(AllocBytes(std::strlen(walk->path) + 5)));
  if (!backupName) {
    std::printf("Can't alloc memory for FileName_old\n");
    return kWalkNoMemory;
  }
  std::sprintf(backupName.get(), "%s.old", walk->path);
  // Remembering the repaired base only spares a second repair of it; when
  // there is no memory for that the walk goes on all the same.
  if (PutRepairInPlace(walk->path, backupName.get())) Remember(walk->path, &walk->memory->repaired);
  return kWalkDone;
}

// Walks the folder whose path walk->path holds.
int WalkFolder(Walk* walk) {
  DirListing* listing = OpenDirListing(walk->path);
  if (listing == nullptr) {
    std::printf("%s: No such file or directory.\n", walk->path);
    return kWalkNoFolder;
  }
  const std::size_t folderLength = std::strlen(walk->path);
  int code = kWalkDone;
  while (const char* name = ReadDirEntry(listing)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::size_t nameLength = std::strlen(name);
    if (folderLength + 1 + nameLength > LongestEntryPath()) {
      walk->path[folderLength] = '\0';
      std::printf("Path too long, skipped: %s%c%s\n", walk->path, kPathSeparator, name);
      continue;
    }
    walk->path[folderLength] = kPathSeparator;
    std::memcpy(walk->path + folderLength + 1, name, nameLength + 1);

    if (NameMatches(name, walk->wantedName)) {
      code = RepairEntry(walk);
      if (code != kWalkDone) break;
    }
    if (IsDirectory(walk->path) && EnterFolder(walk->path, walk->memory)) WalkFolder(walk);
  }
  walk->path[folderLength] = '\0';
  // The entries after a failed base are not visited; say so, so that the
  // bases left as they were are not passed over without a word.
  if (code == kWalkRepairFailed) std::printf("Skipped the rest of folder %s after a failed repair\n", walk->path);
  CloseDirListing(listing);
  return code;
}

}  // namespace

int ProcessFolder(const char* folderPath, const char* wantedName, const char* attachDir, WalkMemory* memory) {
  const std::size_t length = std::strlen(folderPath);
  if (length > LongestEntryPath()) {
    std::printf("Path too long, skipped: %s\n", folderPath);
    return kWalkNoFolder;
  }
  HeapPtr<char> path(static_cast<char*>(AllocBytes(kEntryPathSize)));
  if (!path) {
    std::printf("Can't alloc %d bytes for entry path\n", static_cast<int>(kEntryPathSize));
    return kWalkNoMemory;
  }
  std::memcpy(path.get(), folderPath, length + 1);
  if (IsDirectory(folderPath) && !EnterFolder(folderPath, memory)) return kWalkDone;
  Walk walk{path.get(), wantedName, attachDir, memory};
  return WalkFolder(&walk);
}
