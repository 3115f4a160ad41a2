#include "cli/base_checks.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cli/repair_step.h"
#include "cli/replace.h"
#include "cli/temp_copy.h"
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
void FailStep(const RepairRun& run, HeldLine* held, const char* format, std::va_list args) {
  const char* prefix = run.dryRun ? "Would fail: " : "";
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
KVFIX_PRINTF_FORMAT(3, 4) void CheckFailed(const RepairRun& run, const BaseToCheck& base, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  FailStep(run, base.held, format, args);
  va_end(args);
}

}  // namespace

void StepFailed(const RepairRun& run, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  FailStep(run, nullptr, format, args);
  va_end(args);
}

void PrintHeldLine(HeldLine* held) {
  if (held->text) ReportOut("%s", held->text.get());
  held->text.reset();
}

namespace {

// Holds "Can't rename %s to %s: %s\n" with the system's text of error.
void RenameWouldFail(const RepairRun& run, const BaseToCheck& base, const char* from, const char* to, int error) {
  CheckFailed(run, base, "Can't rename %s to %s: %s\n", from, to, ErrorText(error).text);
}

// The base must not be the current directory's repaired copy itself: the
// copy's creation would remove it.
bool IsTheCopy(const BaseToCheck& base) {
  FileId open;
  FileId copy;
  return PathExists(kTempName) && GetStreamId(base.base, &open) == 0 && GetFileId(kTempName, &copy) == 0 &&
         open == copy;
}

// True when the current directory lies on another file system than the
// base's folder: the repaired copy is then carried beside the base.
bool OnAnotherFileSystem(const Folder* folder) {
  FileId here;
  FileId there;
  return GetFileId(".", &here) == 0 && GetFolderId(folder, &there) == 0 && here.device != there.device;
}

// Checks that the first name beside the base that the replacement passes
// the repair through fits (a taken one is passed over, not failed).
bool BesideNameFits(const RepairRun& run, const BaseToCheck& base) {
  const std::size_t length = std::strlen(LastPathPart(base.basePath)) + std::strlen(BesideSuffixOf(0).text);
  if (length <= kMaxNameLength) return true;
  RenameWouldFail(run, base, kTempName, base.basePath, kNameTooLongError);
  return false;
}

// Checks that room for needed bytes is free where free was measured
// (error: the code of the measuring; a size that cannot be told is no
// failure).
bool RoomFor(const RepairRun& run, const BaseToCheck& base, const char* what, long long needed, int error,
             long long free) {
  if (error != 0 || needed <= free) return true;
  CheckFailed(run, base, "Not enough free space for %s: %lld bytes needed, %lld free\n", what, needed, free);
  return false;
}

}  // namespace

bool PassesBeside(const Folder* folder) { return CanLinkOpenFiles() || OnAnotherFileSystem(folder); }

CheckResult CheckBase(const RepairRun& run, const BaseToCheck& base) {
  if (IsTheCopy(base)) {
    StepFailed(run, "Input and output are the same file: %s\n", base.basePath);
    return CheckResult::kSameFile;
  }
  // Another user's leftover is not removed by the copy's creation, whoever
  // runs; nor is one that the current directory does not let go. A
  // read-only medium is named as the reason: no change of rights helps.
  const int here = FolderWriteErrorAt(".");
  if (IsReadOnlyMedium(here)) {
    CheckFailed(run, base, "Can't create file %s: %s\n", kTempName, ErrorText(here).text);
    return CheckResult::kCopyWouldFail;
  }
  if (IsAnotherUsersFile(kTempName) || !CanReplaceLeftover(kTempName) || here != 0) {
    CheckFailed(run, base, "Can't create file %s\n", kTempName);
    return CheckResult::kCopyWouldFail;
  }
  const char* backupName = LastPathPart(base.backupPath);
  if (const int error = FolderWriteError(base.folder); error != 0) {
    RenameWouldFail(run, base, base.basePath, base.backupPath, IsReadOnlyMedium(error) ? error : kAccessDeniedError);
    return CheckResult::kReplaceWouldFail;
  }
  if (std::strlen(backupName) > kMaxNameLength) {
    RenameWouldFail(run, base, base.basePath, base.backupPath, kNameTooLongError);
    return CheckResult::kReplaceWouldFail;
  }
  if (ExistsIn(base.folder, backupName)) {
    RenameWouldFail(run, base, base.basePath, base.backupPath, kFileExistsError);
    return CheckResult::kReplaceWouldFail;
  }
  const bool carried = OnAnotherFileSystem(base.folder);
  if (PassesBeside(base.folder) && !BesideNameFits(run, base)) return CheckResult::kReplaceWouldFail;

  // The copy takes about the base's size in the current directory; beside
  // the base, a copy carried from another file system and a backup that has
  // to be a copy take as much again each.
  const long long size = StreamFileSize(base.base);
  if (size < 0) return CheckResult::kClear;
  const long long besideNeed =
      (carried ? size : 0) + (BackupNeedsCopyIn(base.folder, LastPathPart(base.basePath)) ? size : 0);
  long long free = 0;
  int error = FreeSpaceAt(".", &free);
  if (!RoomFor(run, base, kTempName, size + (carried ? 0 : besideNeed), error, free)) {
    return CheckResult::kCopyWouldFail;
  }
  if (carried && besideNeed > 0) {
    error = FreeSpaceIn(base.folder, &free);
    if (!RoomFor(run, base, base.basePath, besideNeed, error, free)) return CheckResult::kReplaceWouldFail;
  }
  return CheckResult::kClear;
}
