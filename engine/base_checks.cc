#include "engine/base_checks.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/progress.h"
#include "engine/replace.h"
#include "engine/step_texts.h"
#include "engine/temp_copy.h"
#include "platform/alloc.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"

namespace {

// Prints the line of a failed step, after "Would fail: " in a dry run; or,
// with held, keeps it there (printed at once when no memory is had for it).
KVFIX_PRINTF_FORMAT(3, 0)
void FailStep(bool dryRun, HeldLine* held, const char* format, std::va_list args) {
  const char* prefix = dryRun ? kWouldFailPrefix : "";
  char shortLine[512];
  std::va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(shortLine, sizeof shortLine, format, sizing);
  va_end(sizing);
  const bool fits = length >= 0 && static_cast<std::size_t>(length) < sizeof shortLine;
  const std::size_t prefixLength = std::strlen(prefix);
  const std::size_t size = prefixLength + (length > 0 ? static_cast<std::size_t>(length) : 0) + 1;
  // A line printed at once needs no heap unless it is long (long paths).
  HeapPtr<char> line(held != nullptr || !fits ? static_cast<char*>(AllocBytes(size)) : nullptr);
  if (!line) {
    if (fits) {
      ReportOut("%s%s", prefix, shortLine);
    } else {
      ReportOut("%s%s\n", prefix, "Can't alloc memory for the line of a failed step");
    }
    return;
  }
  std::memcpy(line.get(), prefix, prefixLength);
  line.get()[prefixLength] = '\0';
  std::vsnprintf(line.get() + prefixLength, size - prefixLength, format, args);
  if (held != nullptr) {
    held->text = std::move(line);
  } else {
    ReportOut("%s", line.get());
  }
}

// The line of a failed check of base, held.
KVFIX_PRINTF_FORMAT(3, 4) void CheckFailed(const CheckRun& run, const BaseToCheck& base, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  FailStep(run.dryRun, base.held, format, args);
  va_end(args);
}

}  // namespace

void StepFailed(bool dryRun, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  FailStep(dryRun, nullptr, format, args);
  va_end(args);
}

void PrintHeldLine(HeldLine* held) {
  if (held->text) ReportOut("%s", held->text.get());
  held->text.reset();
}

namespace {

// Holds "Can't rename %s to %s: %s\n" with the system's text of error.
void RenameWouldFail(const CheckRun& run, const BaseToCheck& base, const char* from, const char* to, int error) {
  CheckFailed(run, base, kRenameFailedText, from, to, ErrorText(error).text);
}

// The base must not be the current directory's repaired copy itself: the
// copy's creation would remove it. tempThere: the copy's name exists.
bool IsTheCopy(const BaseToCheck& base, bool tempThere) {
  FileId open;
  FileId copy;
  return tempThere && GetStreamId(base.base, &open) == 0 && GetFileId(kTempName, &copy) == 0 && open == copy;
}

// The identity of the current directory (run.facts), asked once a run.
int HereId(const CheckRun& run, FileId* id) {
  if (!run.facts->hereKnown) {
    const int error = GetFileId(".", &run.facts->here);
    if (error != 0) return error;
    run.facts->hereKnown = true;
  }
  *id = run.facts->here;
  return 0;
}

// True when the current directory lies on another file system than the
// base's folder: the repaired copy is then carried beside the base.
bool OnAnotherFileSystem(const Folder* folder) {
  FileId here;
  FileId there;
  return GetFileId(".", &here) == 0 && GetFolderId(folder, &there) == 0 && here.device != there.device;
}

// The room of the current directory's file system ("here") and of the
// base's folder's ("there"): free, less what the repairs before would
// hold there in a dry run (none is counted in a real run, which finds its
// earlier repairs in what it measures), and the block size.
struct Room {
  bool carried = false;  // the two lie on different file systems
  int hereError = 0;
  long long hereFree = 0;
  long long hereUnit = 1;
  int thereError = 0;
  long long thereFree = 0;
  long long thereUnit = 1;
  bool thereKnown = false;
  std::uint64_t thereDevice = 0;
};

long long TakenOn(const RoomTaken& taken, std::uint64_t device) {
  for (int i = 0; i < taken.count; ++i) {
    if (taken.device[i] == device) return taken.bytes[i];
  }
  return 0;
}

void Take(RoomTaken* taken, std::uint64_t device, long long bytes) {
  for (int i = 0; i < taken->count; ++i) {
    if (taken->device[i] == device) {
      taken->bytes[i] += bytes;
      return;
    }
  }
  // More file systems than the table holds are not counted.
  if (taken->count == RoomTaken::kMost) return;
  taken->device[taken->count] = device;
  taken->bytes[taken->count] = bytes;
  ++taken->count;
}

Room MeasureRoom(const CheckRun& run, const Folder* folder) {
  Room room;
  FileId here;
  FileId there;
  const bool hereKnown = HereId(run, &here) == 0;
  room.thereKnown = GetFolderId(folder, &there) == 0;
  room.thereDevice = there.device;
  room.carried = hereKnown && room.thereKnown && here.device != there.device;
  room.hereError = FreeSpaceAt(".", &room.hereFree, &room.hereUnit);
  // Kept for the bases after, with the time it was measured.
  run.facts->roomKnown = room.hereError == 0;
  run.facts->roomFree = room.hereFree;
  run.facts->roomMs = SteadyMs();
  run.facts->spent = 0;
  if (room.hereError == 0 && hereKnown) room.hereFree -= TakenOn(*run.taken, here.device);
  if (room.carried) {
    room.thereError = FreeSpaceIn(folder, &room.thereFree, &room.thereUnit);
    if (room.thereError == 0) room.thereFree -= TakenOn(*run.taken, there.device);
  } else {
    room.thereError = room.hereError;
    room.thereFree = room.hereFree;
    room.thereUnit = room.hereUnit;
  }
  return room;
}

// How long a measured room is taken for the room of the bases after, and
// the margin beyond twice what a base may take that it must leave.
constexpr long long kRoomKeptMs = 1000;
constexpr long long kRoomMargin = 64LL * 1024 * 1024;

// True when the room measured for run less than a second ago, on the file
// system of folder and the current directory both, less what the repairs
// checked since may take (and, in a dry run, what the repairs before would
// hold), leaves more than twice bound bytes and a margin: a base that may
// take bound bytes in all has room then without a new measurement. A
// base that might not is measured afresh (MeasureRoom), so that every
// refusal comes from what the file system says at that moment. Either way
// a copy that outgrows the room stops with its reason and keeps none of
// its bytes.
bool SurelyRoomFor(const CheckRun& run, const Folder* folder, long long bound) {
  const RunFacts& facts = *run.facts;
  if (!facts.roomKnown || SteadyMs() - facts.roomMs >= kRoomKeptMs) return false;
  FileId here;
  FileId there;
  if (HereId(run, &here) != 0 || GetFolderId(folder, &there) != 0 || here.device != there.device) return false;
  const long long left = facts.roomFree - facts.spent - TakenOn(*run.taken, here.device);
  return bound >= 0 && bound <= (left - kRoomMargin) / 2;
}

// bytes rounded up to whole blocks of unit bytes.
long long InBlocks(long long bytes, long long unit) { return unit > 1 ? (bytes + unit - 1) / unit * unit : bytes; }

// Checks that the first name beside the base that the replacement passes
// the repair through fits (a taken one is passed over, not failed).
bool BesideNameFits(const CheckRun& run, const BaseToCheck& base) {
  const std::size_t length = NameLength(LastPathPart(base.basePath)) + std::strlen(BesideSuffixOf(0).text);
  if (length <= kMaxNameLength) return true;
  RenameWouldFail(run, base, kTempName, base.basePath, kNameTooLongError);
  return false;
}

// Checks that room for needed bytes is free where free was measured
// (error: the code of the measuring; a size that cannot be told is no
// failure).
bool RoomFor(const CheckRun& run, const BaseToCheck& base, const char* what, long long needed, int error,
             long long free) {
  if (error != 0 || needed <= free) return true;
  CheckFailed(run, base, kNoRoomText, what, needed, free);
  return false;
}

}  // namespace

bool PassesBeside(const Folder* folder) { return CanLinkOpenFiles() || OnAnotherFileSystem(folder); }

namespace {

// The checks of the base itself and of the current directory's copy: the
// base is not the copy, no other program holds it, and the copy can be
// made here.
CheckResult CheckBaseAndCopy(const CheckRun& run, const BaseToCheck& base) {
  // The copy's name is looked at once for the checks that concern it.
  const bool tempThere = !base.tempSeenMissing && PathExists(kTempName);
  if (IsTheCopy(base, tempThere)) {
    StepFailed(run.dryRun, kSameFileText, base.basePath);
    return CheckResult::kSameFile;
  }
  // A base that another program holds open (the mail client, on Windows)
  // could be neither backed up nor replaced: said before any copy.
  if (IsHeldByAnotherProgramIn(base.folder, LastPathPart(base.basePath))) {
    CheckFailed(run, base, kInUseText, base.basePath);
    return CheckResult::kReplaceWouldFail;
  }
  // Another user's leftover is not removed by the copy's creation, whoever
  // runs; nor is one that the current directory does not let go. A
  // read-only medium is named as the reason: no change of rights helps.
  if (CurrentDirectoryRemoved()) {
    CheckFailed(run, base, kCurrentDirRemovedText, kTempName);
    return CheckResult::kCopyWouldFail;
  }
  const int here = FolderWriteErrorAt(".");
  if (IsReadOnlyMedium(here)) {
    CheckFailed(run, base, kCreateFailedBecauseText, kTempName, ErrorText(here).text);
    return CheckResult::kCopyWouldFail;
  }
  // A missing name is no other user's file and leaves room for the copy.
  if ((tempThere && (IsAnotherUsersFile(kTempName) || !CanReplaceLeftover(kTempName))) || here != 0) {
    CheckFailed(run, base, kCreateFailedText, kTempName);
    return CheckResult::kCopyWouldFail;
  }
  return CheckResult::kClear;
}

// The checks of the replacement in the base's folder: the folder can be
// written and the base replaced, the backup name fits and is free, and so
// does the name beside the base that the repair may pass through.
CheckResult CheckReplacement(const CheckRun& run, const BaseToCheck& base) {
  const char* backupName = LastPathPart(base.backupPath);
  int error = FolderWriteError(base.folder);
  if (error != 0 && !IsReadOnlyMedium(error)) error = kAccessDeniedError;
  if (error == 0) error = ReplaceErrorIn(base.folder, LastPathPart(base.basePath));
  if (error == 0 && NameLength(backupName) > kMaxNameLength) error = kNameTooLongError;
  if (error == 0 && !base.backupInPlace && !base.backupSeenFree && ExistsIn(base.folder, backupName)) {
    error = kFileExistsError;
  }
  if (error != 0) {
    RenameWouldFail(run, base, base.basePath, base.backupPath, error);
    return CheckResult::kReplaceWouldFail;
  }
  if (PassesBeside(base.folder) && !BesideNameFits(run, base)) return CheckResult::kReplaceWouldFail;
  return CheckResult::kClear;
}

// The check of the room: the copy takes about the base's size in the
// current directory; beside the base, a copy carried from another file
// system and a backup that has to be a copy take as much again each.
CheckResult CheckRoom(const CheckRun& run, const BaseToCheck& base) {
  const long long size = base.size != -2 ? base.size : StreamFileSize(base.base);
  if (size < 0) return CheckResult::kClear;
  // The copy, a copy beside the base and a copied backup at most.
  const long long most = size < (1LL << 60) ? 3 * size : -1;
  if (SurelyRoomFor(run, base.folder, most)) {
    run.facts->spent += most;
    return CheckResult::kClear;
  }
  const Room room = MeasureRoom(run, base.folder);
  const long long besideNeed =
      (room.carried ? size : 0) +
      (!base.backupInPlace && BackupNeedsCopyIn(base.folder, LastPathPart(base.basePath)) ? size : 0);
  if (!RoomFor(run, base, kTempName, size + (room.carried ? 0 : besideNeed), room.hereError, room.hereFree)) {
    return CheckResult::kCopyWouldFail;
  }
  if (room.carried && besideNeed > 0 &&
      !RoomFor(run, base, base.basePath, besideNeed, room.thereError, room.thereFree)) {
    return CheckResult::kReplaceWouldFail;
  }
  run.facts->spent += size + besideNeed;
  return CheckResult::kClear;
}

}  // namespace

CheckResult CheckBase(const CheckRun& run, const BaseToCheck& base) {
  CheckResult result = CheckBaseAndCopy(run, base);
  if (result == CheckResult::kClear) result = CheckReplacement(run, base);
  if (result == CheckResult::kClear) result = CheckRoom(run, base);
  return result;
}

CheckResult CheckRoomForRepair(const CheckRun& run, const Folder* folder, const char* basePath, long long baseSize,
                               long long copySize) {
  if (baseSize < 0 || copySize < 0) return CheckResult::kClear;
  const Room room = MeasureRoom(run, folder);
  const bool backupCopied = BackupNeedsCopyIn(folder, LastPathPart(basePath));
  // Files take whole blocks of their file system.
  const long long copyHere = InBlocks(copySize, room.hereUnit);
  const long long copyThere = InBlocks(copySize, room.thereUnit);
  const long long backupThere = backupCopied ? InBlocks(baseSize, room.thereUnit) : 0;
  // The copy in the current directory; on the base's file system, the copy
  // carried there from another one and a backup that has to be a copy.
  const BaseToCheck base{folder, basePath, nullptr, nullptr, nullptr};
  if (!RoomFor(run, base, kTempName, copyHere + (room.carried ? 0 : backupThere), room.hereError, room.hereFree)) {
    return CheckResult::kCopyWouldFail;
  }
  if (room.carried && !RoomFor(run, base, basePath, copyThere + backupThere, room.thereError, room.thereFree)) {
    return CheckResult::kReplaceWouldFail;
  }
  // Once in place, the repair stays beside its base, and so does a copied
  // backup; the copy's room in another current directory is given back.
  if (room.thereKnown) Take(run.taken, room.thereDevice, copyThere + backupThere);
  return CheckResult::kClear;
}
