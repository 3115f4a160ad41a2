#include "engine/transaction.h"

#include <cstdio>
#include <cstring>

#include "engine/replace.h"
#include "engine/step_texts.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "report/report.h"

namespace {

// Removes name in folder, a name this run made, as a step of an undo; path
// and suffix together are its path for the line. A removal that fails is
// said, since the name then stays.
void UndoName(const Folder* folder, const char* name, const char* path, const char* suffix = "") {
  const int error = RemoveIn(folder, name);
  if (error != 0) ReportOut(kRemoveFailedText, path, suffix, ErrorText(error).text);
}

// Makes the backup: a hard link where the file system allows one, else a
// flushed copy of the base as it was read under the backup name; *linked
// tells which. Returns 0 or an error code.
int MakeBackup(const ReplaceFiles& files, const char* baseName, const char* backupName, bool* linked) {
  int error = HardLinkIn(files.folder, baseName, backupName);
  *linked = error == 0;
  if (error == 0 || !IsLinkRefused(error)) return error;
  if (files.base == kNoFile) return CopyToNewFileIn(files.folder, baseName, backupName);
  return CopyHandleToNewFileIn(files.base, files.folder, backupName);
}

// How often a backup name taken by another program after it was chosen
// gives way to the next free one: a name taken again and again is another
// program's doing that no number wins against.
constexpr int kBackupRenumbers = 8;

// Makes the backup under the name files.backupPath ends in, or, when
// another program took that name meanwhile, under the next free one.
int MakeFreeBackup(const ReplaceFiles& files, const char* baseName, bool* linked) {
  // The name is renumbered in place: its last part stays where it was.
  const char* backupName = LastPathPart(files.backupPath);
  int error = MakeBackup(files, baseName, backupName, linked);
  for (int n = 0; n < kBackupRenumbers && IsNameTaken(error) && files.renumberBackup != nullptr; ++n) {
    if (!files.renumberBackup(files.renumberContext)) break;
    error = MakeBackup(files, baseName, backupName, linked);
  }
  return error;
}

// Fills *id with the identity of the base that was read.
int ReadIdOf(const ReplaceFiles& files, FileId* id) {
  if (files.readId == nullptr) return GetHandleId(files.base, id);
  *id = *files.readId;
  return 0;
}

// True when name in the base's folder is the base that was read: a name of
// a folder that another user may write may have been swapped meanwhile.
bool NamesTheBaseRead(const ReplaceFiles& files, const char* name) {
  if (files.base == kNoFile) return true;  // the base is not held open here (Windows)
  FileId named;
  FileId read;
  return GetFileIdIn(files.folder, name, &named) == 0 && ReadIdOf(files, &read) == 0 && named == read;
}

// True when the backup that an interrupted run left in place is still
// another name of the base, itself (never a link), and that base the one
// that was read.
bool BackupInPlaceHolds(const ReplaceFiles& files, const char* baseName, const char* backupName) {
  FileId backup;
  FileId base;
  return GetNameIdIn(files.folder, backupName, &backup) == 0 && GetNameIdIn(files.folder, baseName, &base) == 0 &&
         backup == base && NamesTheBaseRead(files, baseName);
}

// How the repair is put beside the base: a new link of the copy itself, or
// a copy of its bytes where no link can be made there.
enum class Beside { kLink, kCopy };

// Puts the repair under the first free name beside the base from
// beside->candidate on; a taken name is reported as a leftover and passed
// over. On success beside names the repair and beside->candidate is its
// candidate. Returns 0 or the error code of the last try.
int PlaceBeside(const ReplaceFiles& files, const char* baseName, Beside how, BesideName* beside) {
  int error = 0;
  for (; beside->candidate < kBesideNames; ++beside->candidate) {
    beside->suffix = BesideNameOf(baseName, beside->candidate, beside->name);
    error = how == Beside::kLink ? LinkOpenFileIn(files.temp, files.folder, beside->name)
                                 : CopyBesideIn(files.temp, files.base, files.folder, beside->name, &beside->kept);
    beside->link = how == Beside::kLink && error == 0;
    if (!IsNameTaken(error)) return error;
    ReportOut(kLeftoverText, files.basePath, beside->suffix.text);
  }
  return error;
}

// Gives the repair a name of this run beside the base in *beside: a link
// of the copy, reached through its open file only, or where none can be
// made (another file system, no links, no /proc) a copy of its bytes.
// Where open files cannot be linked (Windows), the copy is renamed onto
// the base by its name instead, and only from another volume carried
// beside it; *renamed then tells that it is in place already. Returns 0 or
// an error code.
int PutBeside(const ReplaceFiles& files, const char* baseName, BesideName* beside, bool* renamed) {
  *renamed = false;
  if (CanLinkOpenFiles()) {
    const int error = PlaceBeside(files, baseName, Beside::kLink, beside);
    if (error == 0 || IsNameTaken(error)) return error;
  } else {
    const int error = RenameIntoFolder(files.tempPath, files.folder, baseName);
    *renamed = error == 0;
    if (error == 0 || !IsCrossDevice(error)) return error;
  }
  return PlaceBeside(files, baseName, Beside::kCopy, beside);
}

// Gives the copy its own name again after a failed step, once that name
// was removed; a failure is said, since the copy is then gone with the run.
void RestoreCopyName(const ReplaceFiles& files) {
  Folder* here = OpenFolderOf(files.tempPath);
  const int error = here == nullptr ? LastErrorCode() : LinkOpenFileIn(files.temp, here, LastPathPart(files.tempPath));
  CloseFolder(here);
  if (error != 0) ReportOut(kRestoreFailedText, files.tempPath, ErrorText(error).text);
}

// Removes the copy's own name while it still names the copy: the repair is
// the base now, or about to be.
void RemoveCopyName(const ReplaceFiles& files) {
  const int error = RemoveIfNames(files.tempPath, files.temp);
  if (error != 0 && error != kNotTheFile) ReportOut(kRemoveFailedText, files.tempPath, "", ErrorText(error).text);
}

// Gives the copy the owner, access rights and attributes of the base it
// was made from; when the access list cannot be carried, says so. Returns
// true when carried.
bool CarryFromBase(const ReplaceFiles& files) {
  const int error = CarryAttributes(files.base, files.temp);
  if (error != 0) ReportOut(kCarryFailedText, files.basePath, ErrorText(error).text);
  return error == 0;
}

// True when name in the base's folder itself names the base that was read,
// unchanged since it was opened: the same file, size and change time.
bool NamesTheBaseUnchanged(const ReplaceFiles& files, const char* name) {
  if (files.base == kNoFile) return true;  // the base is not held open here (Windows)
  FileId named;
  FileId read;
  FileStamp stamp;
  if (GetNameStampIn(files.folder, name, &named, &stamp) != 0 || ReadIdOf(files, &read) != 0 || named != read) {
    return false;
  }
  return files.readStamp.size < 0 || stamp == files.readStamp;
}

// What became of the put-in-place.
enum class Put { kDone, kChanged, kFailed };

// Puts the repair, named besideName beside the base, in the base's place,
// only while the base's name still names the base that was read,
// unchanged. Where the system has it, the two names are exchanged in one
// step, then what came out is looked at, and exchanged back when it is not
// that base: whatever another program saved meanwhile stays the base.
// Elsewhere the shortest look comes just before the rename. *error: the
// code of a failed step (kFailed).
Put PutOverBase(const ReplaceFiles& files, const char* besideName, const char* baseName, int* error) {
  *error = ExchangeInFolder(files.folder, besideName, baseName);
  if (*error == 0) {
    if (NamesTheBaseUnchanged(files, besideName)) {
      // The base as it was read now has the name beside, and its backup.
      const int removeError = RemoveIn(files.folder, besideName);
      if (removeError != 0) {
        ReportOut(kRemoveFailedText, files.basePath, besideName + std::strlen(baseName), ErrorText(removeError).text);
      }
      return Put::kDone;
    }
    *error = ExchangeInFolder(files.folder, besideName, baseName);
    if (*error == 0) return Put::kChanged;
    // The other program's base keeps the name beside, and is said; the
    // repair of the base read stays in place.
    ReportOut(kNewVersionKeptText, files.basePath, files.basePath, besideName + std::strlen(baseName),
              ErrorText(*error).text);
    return Put::kDone;
  }
  if (!IsExchangeUnsupported(*error)) return Put::kFailed;
  if (!NamesTheBaseUnchanged(files, baseName)) return Put::kChanged;
  *error = RenameWithinFolder(files.folder, besideName, baseName);
  return *error == 0 ? Put::kDone : Put::kFailed;
}

// The backup step: makes the backup, or checks the one that an interrupted
// run left in place, and checks that the backup (a link) or the base's
// name (the source of a copy) is the base that was read. Returns false
// after the line of what failed, with *changed set when another program
// changed the base; the backup of this call is then gone again, so that a
// failed step leaves nothing of its own.
bool BackUp(Transaction* tx, bool* changed) {
  const ReplaceFiles& files = *tx->files;
  const char* baseName = LastPathPart(files.basePath);
  const char* backupName = LastPathPart(files.backupPath);
  bool linked = true;
  const int error = files.backupInPlace ? 0 : MakeFreeBackup(files, baseName, &linked);
  if (error != 0) return RenameFailed(files.basePath, files.backupPath, error);
  if (files.backupInPlace ? !BackupInPlaceHolds(files, baseName, backupName)
                          : !NamesTheBaseRead(files, linked ? backupName : baseName)) {
    if (!files.backupInPlace) UndoName(files.folder, backupName, files.backupPath);
    *changed = true;
    ReportOut(kBaseChangedText, files.basePath);
    return false;
  }
  tx->backupMade = !files.backupInPlace;
  return true;
}

// The copy's own name must still name the copy, where a claim holds it or
// the copy is put in place by that name. Without a claim (no locks here),
// another run of the user may have taken the name for its own copy; this
// run's copy goes in place through its open file all the same.
bool CopyNameHolds(const ReplaceFiles& files) {
  return files.copyUnnamed || NamesOpenFile(files.tempPath, files.temp) || (files.unclaimed && CanLinkOpenFiles());
}

// Fails the transaction: everything it made is undone.
bool Fail(Transaction* tx) {
  RollbackTransaction(tx);
  return false;
}

// Where the copy is renamed onto the base by its name (Windows, or no
// links of open files), it takes the base's attributes first, and the
// backup comes before that rename, which replaces the base. Elsewhere the
// copy takes the attributes only once messages.tmp no longer names it, so
// that it is never open to others there, and the backup comes as late as
// it can: once the repair is complete and durable beside the base, just
// before the rename, so that a run interrupted before leaves no backup of
// a repair that never took place.
bool BackupFirst() { return !CanLinkOpenFiles(); }

// The copy goes beside the base under a name of this run (or, renamed by
// its own name, onto the base); a link of the copy itself then loses the
// copy's own name and takes the base's attributes.
bool PlaceRepair(Transaction* tx, bool* changed) {
  const ReplaceFiles& files = *tx->files;
  if (!CopyNameHolds(files)) {
    RollbackTransaction(tx);
    *changed = true;
    ReportOut(kCopyChangedText, files.basePath);
    return false;
  }
  const int error = PutBeside(files, LastPathPart(files.basePath), &tx->beside, &tx->renamed);
  if (error != 0) {
    RenameFailed(files.tempPath, files.basePath, error);
    return Fail(tx);
  }
  tx->besideMade = !tx->renamed;
  if (tx->beside.link) {
    if (!files.copyUnnamed) {
      RemoveCopyName(files);
      tx->copyNameRemoved = true;
    }
    if (!CarryFromBase(files)) return Fail(tx);
  }
  return true;
}

}  // namespace

Transaction::~Transaction() { RollbackTransaction(this); }

void BeginTransaction(Transaction* tx, const ReplaceFiles& files) {
  tx->files = &files;
  tx->state = TxState::kOpen;
}

bool PrepareTransaction(Transaction* tx, bool* changed) {
  *changed = false;
  if (tx->state != TxState::kOpen) return false;
  if (BackupFirst()) {
    if (!CarryFromBase(*tx->files)) return Fail(tx);
  } else if (!PlaceRepair(tx, changed)) {
    return false;
  }
  tx->state = TxState::kPrepared;
  return true;
}

bool CommitTransaction(Transaction* tx, bool* changed) {
  *changed = false;
  if (tx->state != TxState::kPrepared) return false;
  const ReplaceFiles& files = *tx->files;
  if (BackupFirst() && (!BackUp(tx, changed) || !PlaceRepair(tx, changed))) return Fail(tx);
  if (!tx->renamed) {
    if (!BackupFirst() && !BackUp(tx, changed)) return Fail(tx);
    int error = 0;
    const Put put = PutOverBase(files, tx->beside.name, LastPathPart(files.basePath), &error);
    if (put == Put::kChanged) {
      *changed = true;
      ReportOut(kBaseChangedText, files.basePath);
      return Fail(tx);
    }
    if (put == Put::kFailed) {
      RenameFailed(files.tempPath, files.basePath, error);
      return Fail(tx);
    }
    // The name beside is the base now, or gone.
    tx->besideMade = false;
    if (!tx->beside.link && !files.copyUnnamed) RemoveCopyName(files);
  }
  tx->state = TxState::kCommitted;
  if (!files.folderFlushLeft) FlushFolder(files.folder);
  return true;
}

void RollbackTransaction(Transaction* tx) {
  if (tx->files == nullptr || tx->state == TxState::kCommitted || tx->state == TxState::kRolledBack) return;
  const ReplaceFiles& files = *tx->files;
  if (tx->copyNameRemoved) RestoreCopyName(files);
  if (tx->besideMade) UndoName(files.folder, tx->beside.name, files.basePath, tx->beside.suffix.text);
  if (tx->backupMade) UndoName(files.folder, LastPathPart(files.backupPath), files.backupPath);
  tx->copyNameRemoved = tx->besideMade = tx->backupMade = false;
  tx->state = TxState::kRolledBack;
}
