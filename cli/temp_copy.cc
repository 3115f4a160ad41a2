#include "cli/temp_copy.h"

#include "base/report.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"

void ClaimTempCopy(TempCopy* copy) {
  static bool announced = false;
  copy->claimed = true;
  copy->claim.name = kTempName;
  if (TryClaimCurrentDirectory(&copy->claim) != kClaimBusy) return;
  if (!announced) {
    ReportErr("Waiting for another kvfix run in this directory to finish\n");
    announced = true;
  }
  WaitClaimCurrentDirectory(&copy->claim);
}

std::FILE* CreateTempCopy(TempCopy* copy, std::FILE* base, const char* basePath) {
  // A leftover output of an earlier run is removed, never truncated in
  // place: a link at that name must not carry the damage elsewhere. But the
  // base itself must never be what is removed.
  if (PathExists(kTempName)) {
    FileId input;
    FileId output;
    if (GetStreamId(base, &input) == 0 && GetFileId(kTempName, &output) == 0 && input == output) {
      ReportOut("Input and output are the same file: %s\n", basePath);
      return nullptr;
    }
    // The claimed file itself, where the claim is a lock on it: emptied,
    // so that the lock stays on the file that is written.
    if (copy->claimed) {
      if (std::FILE* claimed = OutputOfClaim(&copy->claim, &copy->file)) return claimed;
    }
    // A file of another user there is none of this run's to remove.
    if (RemoveOwnLeftover(kTempName) == kNotTheFile) {
      ReportOut("Can't create file %s\n", kTempName);
      return nullptr;
    }
  }
  std::FILE* stream = CreateOutputFile(kTempName, &copy->file);
  // The new file is claimed at once; one that another run locked first is
  // that run's.
  if (stream != nullptr && ClaimNewOutput(&copy->claim, copy->file) == kClaimBusy) {
    std::fclose(stream);
    CloseFile(copy->file);
    copy->file = kNoFile;
    stream = nullptr;
  }
  if (stream == nullptr && IsTooManyOpenFiles(LastErrorCode())) {
    ReportOut("Can't create file %s: Too many open files\n", kTempName);
  } else if (stream == nullptr) {
    ReportOut("Can't create file %s\n", kTempName);
  }
  return stream;
}

bool NamesOpenFile(const char* path, FileHandle file) {
  FileId named;
  FileId open;
  return GetNameId(path, &named) == 0 && GetHandleId(file, &open) == 0 && named == open;
}

void CloseTempCopy(TempCopy* copy) {
  CloseFile(copy->file);
  copy->file = kNoFile;
  if (copy->claimed) ReleaseClaim(&copy->claim);
  copy->claimed = false;
}
