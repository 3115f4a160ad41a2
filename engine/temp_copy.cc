#include "engine/temp_copy.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/backups.h"
#include "engine/step_texts.h"
#include "msgbase/compare.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/stream.h"
#include "report/report.h"

bool ClaimTempCopy(TempCopy* copy) {
  static bool announced = false;
  copy->claimed = true;
  copy->claim.name = kTempName;
  if (TryClaimCurrentDirectory(&copy->claim) != kClaimBusy) return false;
  if (!announced) {
    ReportErr("Waiting for another kvfix run in this directory to finish\n");
    announced = true;
  }
  WaitClaimCurrentDirectory(&copy->claim);
  return true;
}

namespace {

// How often an unclaimed run takes the copy's name over from another run.
constexpr int kUnclaimedTries = 8;

// Outcome of one try at making the copy anew.
enum class Made { kClaimedFile, kNew, kUnnamed, kRefused, kForeign, kFailed };

// Removes a leftover output of an earlier run and creates the copy anew;
// *stream receives it (kNew), or the claimed file itself (kClaimedFile). A
// leftover is removed, never truncated in place: a link at that name must
// not carry the damage elsewhere. But the base itself must never be what
// is removed (kRefused, after its line), nor a file of another user
// (kForeign).
Made MakeAnew(TempCopy* copy, std::FILE* base, const char* basePath, std::FILE** stream) {
  *stream = nullptr;
  // A file that the claim made new a moment ago is no base: it is written
  // at once, through the claim's own descriptor (but for a directory that
  // keeps every name, where the copy gets none).
  if (copy->claimed && copy->claim.made && !CurrentDirectoryKeepsNames()) {
    *stream = OutputOfClaim(&copy->claim, &copy->file);
    if (*stream != nullptr) return Made::kClaimedFile;
  }
  const bool exists = PathExists(kTempName);
  if (exists) {
    FileId input;
    FileId output;
    if (GetStreamId(base, &input) == 0 && GetFileId(kTempName, &output) == 0 && input == output) {
      ReportOut(kSameFileText, basePath);
      return Made::kRefused;
    }
  }
  // A name made in a directory that keeps every name could never be
  // removed again: there the copy has none until it is the base.
  if (CurrentDirectoryKeepsNames()) {
    *stream = CreateUnnamedOutput(&copy->file);
    copy->unnamed = *stream != nullptr;
    if (copy->unnamed) return Made::kUnnamed;
  }
  if (exists) {
    // The claimed file itself, where the claim is a lock on it: emptied,
    // so that the lock stays on the file that is written.
    if (copy->claimed) {
      *stream = OutputOfClaim(&copy->claim, &copy->file);
      if (*stream != nullptr) return Made::kClaimedFile;
    }
    if (RemoveOwnLeftover(kTempName) == kNotTheFile) return Made::kForeign;
  }
  *stream = CreateOutputFile(kTempName, &copy->file);
  return *stream != nullptr ? Made::kNew : Made::kFailed;
}

}  // namespace

std::FILE* CreateTempCopy(TempCopy* copy, std::FILE* base, const char* basePath) {
  std::FILE* stream = nullptr;
  Made made = MakeAnew(copy, base, basePath, &stream);
  // Without a claim (no locks here), another run of the user may take the
  // name for its own copy between the look and the removal, or between the
  // removal and the creation. Each run puts its copy in place through its
  // open file, so the name is taken over again, a few times.
  for (int n = 0; n < kUnclaimedTries && !ClaimsItsName(*copy) &&
                  (made == Made::kForeign || (made == Made::kFailed && IsNameTaken(LastErrorCode())));
       ++n) {
    made = MakeAnew(copy, base, basePath, &stream);
  }
  switch (made) {
    case Made::kClaimedFile:
    case Made::kUnnamed: return stream;
    case Made::kRefused: return nullptr;
    case Made::kForeign: ReportOut(kCreateFailedText, kTempName); return nullptr;
    case Made::kNew:
    case Made::kFailed: break;
  }
  // The new file is claimed at once; one that another run locked first is
  // that run's.
  if (stream != nullptr && ClaimNewOutput(&copy->claim, copy->file) == kClaimBusy) {
    std::fclose(stream);
    CloseFile(copy->file);
    copy->file = kNoFile;
    stream = nullptr;
  }
  if (stream == nullptr && IsTooManyOpenFiles(LastErrorCode())) {
    ReportOut(kCreateFailedBecauseText, kTempName, "Too many open files");
  } else if (stream == nullptr) {
    ReportOut(kCreateFailedText, kTempName);
  }
  return stream;
}

bool NamesOpenFile(const char* path, FileHandle file) {
  FileId named;
  FileId open;
  return GetNameId(path, &named) == 0 && GetHandleId(file, &open) == 0 && named == open;
}

bool ClaimsItsName(const TempCopy& copy) { return copy.claimed && copy.claim.handle != -1; }

void CloseTempCopy(TempCopy* copy) {
  // A claim whose copy was not made (the base read afresh had nothing to
  // change) takes the file it made for itself away again.
  if (copy->claimed && copy->file == kNoFile) RemoveUnusedClaimFile(&copy->claim);
  CloseFile(copy->file);
  copy->file = kNoFile;
  copy->unnamed = false;
  if (copy->claimed) ReleaseClaim(&copy->claim);
  copy->claimed = false;
}

void DropTempCopy(TempCopy* copy) {
  // An unnamed copy is gone with its last handle.
  if (copy->file != kNoFile && !copy->unnamed) {
    const int error = RemoveIfNames(kTempName, copy->file);
    if (error != 0 && error != kNotTheFile && PathExists(kTempName)) {
      ReportOut(kRemoveFailedText, kTempName, "", ErrorText(error).text);
    }
  }
  CloseTempCopy(copy);
}

namespace {

using StreamPtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// True when the base open as base, reached as the last part of basePath in
// folder, is the repair of its latest backup and nothing more, that backup
// being another file.
bool IsRepairOfItsBackup(std::FILE* base, const Folder* folder, const char* basePath) {
  LatestBackup latest;
  if (FindLatestBackup(folder, LastPathPart(basePath), &latest) != 0 || !latest.found || latest.isLink) return false;
  StreamPtr again(OpenNameForReadingIn(folder, LastPathPart(basePath)), std::fclose);
  StreamPtr backup(OpenNameForReadingIn(folder, latest.name), std::fclose);
  FileId open;
  FileId reopened;
  FileId kept;
  if (!again || !backup || GetStreamId(base, &open) != 0 || GetStreamId(again.get(), &reopened) != 0 ||
      GetStreamId(backup.get(), &kept) != 0 || open != reopened || kept == open) {
    return false;
  }
  return CompareWithBackup(again.get(), backup.get()) == RepairMatch::kRepairOf;
}

}  // namespace

namespace {

// True when the two streams, read from their starts, hold the same bytes to
// their ends; false also when either cannot be read or no buffer be had.
bool SameBytes(std::FILE* one, std::FILE* other) {
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[2 * kChunk]);
  if (!buffer) return false;
  char* const first = buffer.get();
  char* const second = first + kChunk;
  for (;;) {
    const std::size_t got = std::fread(first, 1, kChunk, one);
    if (std::fread(second, 1, kChunk, other) != got || std::memcmp(first, second, got) != 0) return false;
    if (got < kChunk) return !std::ferror(one) && !std::ferror(other) && std::feof(one) && std::fgetc(other) == EOF;
  }
}

// True when "messages.tmp", as held by the claim (held), holds exactly the
// bytes of the base open as base (id open), both opened afresh and known
// by their identities.
bool HoldsTheBytesOf(const CopyShape& held, const FileId& open, const Folder* folder, const char* basePath) {
  StreamPtr copy(OpenForReading(kTempName), std::fclose);
  StreamPtr again(OpenNameForReadingIn(folder, LastPathPart(basePath)), std::fclose);
  FileId copyId;
  FileId againId;
  return copy && again && GetStreamId(copy.get(), &copyId) == 0 && GetStreamId(again.get(), &againId) == 0 &&
         copyId == held.id && againId == open && SameBytes(copy.get(), again.get());
}

// Removes "messages.tmp" (named: its shape as looked at by its name) when
// it is the repaired copy that a run from another file system than the
// base's left after its put-in-place: a copy beside the base was made from
// it, so it is no second name of the base. kvfix's lock and mark on it,
// and nothing else, make it the run's own: no live run holds it, it is
// the caller's, of mode 0600 and one name as kvfix makes it, its bytes are
// exactly those of the base, and the base is the repair of its latest
// backup. The size is compared first, so that the other bases of a mailbox
// cost no read.
void RemoveCopyOfTheBase(std::FILE* base, const FileId& open, const Folder* folder, const char* basePath,
                         const CopyShape& named) {
  if (!named.asKvfixMakes || named.size != StreamFileSize(base)) return;
  DirClaim claim;
  claim.name = kTempName;
  CopyShape held;
  if (TryClaimCurrentDirectory(&claim) != 0) return;
  if (GetHandleShape(claim.handle, &held) != 0 || held.id != named.id) {
    // The name was let go meanwhile, and the claim made its own file.
    RemoveUnusedClaimFile(&claim);
  } else if (held.asKvfixMakes && held.size == named.size && HoldsTheBytesOf(held, open, folder, basePath) &&
             IsRepairOfItsBackup(base, folder, basePath) && RemoveIfNames(kTempName, claim.handle) == 0) {
    ReportOut(kRemovedLeftText, kTempName, "");
  }
  ReleaseClaim(&claim);
}

}  // namespace

bool RemoveCopyLeftAsBase(std::FILE* base, const Folder* folder, const char* basePath) {
  if (!CanLinkOpenFiles()) return false;
  CopyShape named;
  FileId open;
  const int error = GetNameShape(kTempName, &named);
  if (error != 0) return IsNotFound(error);
  if (GetStreamId(base, &open) != 0) return false;
  if (named.id != open) {
    RemoveCopyOfTheBase(base, open, folder, basePath, named);
    return false;
  }
  FileId here;
  FileId there;
  if (NameMatches(LastPathPart(basePath), kTempName) &&
      (GetFileId(".", &here) != 0 || GetFolderId(folder, &there) != 0 || here == there)) {
    return false;  // the base is the current directory's messages.tmp itself
  }
  // kvfix's mark on it: the base is the repair of its latest backup, a
  // file of its own. A second name that the user gave a base is left
  // alone (and the base refused).
  if (!IsRepairOfItsBackup(base, folder, basePath)) return false;
  DirClaim claim;
  claim.name = kTempName;
  if (TryClaimCurrentDirectory(&claim) == 0 && RemoveIfNames(kTempName, claim.handle) == 0) {
    ReportOut(kRemovedLeftText, kTempName, "");
  }
  ReleaseClaim(&claim);
  return false;
}
