#include "cli/base_checks.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cli/repair_step.h"
#include "cli/replace.h"
#include "cli/temp_copy.h"
#include "platform/alloc.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"

void StepFailed(const RepairRun& run, const char* format, ...) {
  char line[512];
  std::va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof line) {
    ReportOut("%s%s", run.dryRun ? "Would fail: " : "", line);
    return;
  }
  // A line longer than the buffer (long paths): formatted again, whole.
  const std::size_t size = length > 0 ? static_cast<std::size_t>(length) + 1 : 1;
  HeapPtr<char> longLine(static_cast<char*>(AllocBytes(size)));
  if (!longLine) {
    ReportOut("%s%s\n", run.dryRun ? "Would fail: " : "", "Can't alloc memory for the line of a failed step");
    return;
  }
  longLine.get()[0] = '\0';
  va_start(args, format);
  std::vsnprintf(longLine.get(), size, format, args);
  va_end(args);
  ReportOut("%s%s", run.dryRun ? "Would fail: " : "", longLine.get());
}

namespace {

// Prints "Can't rename %s to %s: %s\n" with the system's text of error.
void RenameWouldFail(const RepairRun& run, const char* from, const char* to, int error) {
  StepFailed(run, "Can't rename %s to %s: %s\n", from, to, ErrorText(error).text);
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
  RenameWouldFail(run, kTempName, base.basePath, kNameTooLongError);
  return false;
}

// Checks that room for needed bytes is free where free was measured
// (error: the code of the measuring; a size that cannot be told is no
// failure).
bool RoomFor(const RepairRun& run, const char* what, long long needed, int error, long long free) {
  if (error != 0 || needed <= free) return true;
  StepFailed(run, "Not enough free space for %s: %lld bytes needed, %lld free\n", what, needed, free);
  return false;
}

}  // namespace

bool PassesBeside(const Folder* folder) { return CanLinkOpenFiles() || OnAnotherFileSystem(folder); }

CheckResult CheckBase(const RepairRun& run, const BaseToCheck& base) {
  if (IsTheCopy(base)) {
    StepFailed(run, "Input and output are the same file: %s\n", base.basePath);
    return CheckResult::kCopyWouldFail;
  }
  // A base that another program holds open (the mail client, on Windows)
  // could be neither backed up nor replaced: said before any copy.
  if (IsHeldByAnotherProgramIn(base.folder, LastPathPart(base.basePath))) {
    StepFailed(run, "%s is in use by another program; close the mail client and run kvfix again\n", base.basePath);
    return CheckResult::kReplaceWouldFail;
  }
  // Another user's leftover is not removed by the copy's creation, whoever
  // runs; nor is one that the current directory does not let go.
  if (IsAnotherUsersFile(kTempName) || !CanReplaceLeftover(kTempName) || !CanWriteFolder(".")) {
    StepFailed(run, "Can't create file %s\n", kTempName);
    return CheckResult::kCopyWouldFail;
  }
  const char* backupName = LastPathPart(base.backupPath);
  if (!CanWriteIn(base.folder)) {
    RenameWouldFail(run, base.basePath, base.backupPath, kAccessDeniedError);
    return CheckResult::kReplaceWouldFail;
  }
  if (std::strlen(backupName) > kMaxNameLength) {
    RenameWouldFail(run, base.basePath, base.backupPath, kNameTooLongError);
    return CheckResult::kReplaceWouldFail;
  }
  if (!base.backupInPlace && ExistsIn(base.folder, backupName)) {
    RenameWouldFail(run, base.basePath, base.backupPath, kFileExistsError);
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
      (carried ? size : 0) +
      (!base.backupInPlace && BackupNeedsCopyIn(base.folder, LastPathPart(base.basePath)) ? size : 0);
  long long free = 0;
  int error = FreeSpaceAt(".", &free);
  if (!RoomFor(run, kTempName, size + (carried ? 0 : besideNeed), error, free)) {
    return CheckResult::kCopyWouldFail;
  }
  if (carried && besideNeed > 0) {
    error = FreeSpaceIn(base.folder, &free);
    if (!RoomFor(run, base.basePath, besideNeed, error, free)) return CheckResult::kReplaceWouldFail;
  }
  return CheckResult::kClear;
}
