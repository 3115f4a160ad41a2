#include "cli/replace.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/compare.h"
#include "cli/temp_copy.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"
#include "report/report.h"

namespace {

// Removes name in folder, a name this run made, as a step of an undo; path
// and suffix together are its path for the line. A removal that fails is
// said, since the name then stays.
void UndoName(const Folder* folder, const char* name, const char* path, const char* suffix = "") {
  const int error = RemoveIn(folder, name);
  if (error != 0) ReportOut("Can't remove %s%s: %s\n", path, suffix, ErrorText(error).text);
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

// Removes the backup as a step of an undo: only one that this run made.
void UndoBackup(const ReplaceFiles& files) {
  if (!files.backupInPlace) UndoName(files.folder, LastPathPart(files.backupPath), files.backupPath);
}

// Says that the name beside the base at basePath with suffix is taken and
// passed over.
void ReportLeftover(const char* basePath, const BesideSuffix& suffix) {
  ReportOut("Leftover %s%s from an interrupted run, not removed\n", basePath, suffix.text);
}

// A name beside the base: the base's name and the suffix of its candidate.
// The longest file name is 255 bytes on the file systems of both
// platforms; a base is never named longer than a path can be.
struct BesideName {
  char name[4096 + sizeof BesideSuffix{}.text];
  int candidate = 0;  // the next one to try
  BesideSuffix suffix;
  bool link = false;  // the name is a link of the copy itself, not a copy of its bytes
  // A copy of its bytes, held locked while this run may still need the
  // name: a later run tells it from an interrupted run's by that lock.
  FileHandle kept = kNoFile;
  BesideName() = default;
  BesideName(const BesideName&) = delete;
  BesideName& operator=(const BesideName&) = delete;
  ~BesideName() { CloseFile(kept); }
};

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
    beside->suffix = BesideSuffixOf(beside->candidate);
    std::snprintf(beside->name, sizeof beside->name, "%s%s", baseName, beside->suffix.text);
    error = how == Beside::kLink ? LinkOpenFileIn(files.temp, files.folder, beside->name)
                                 : CopyBesideIn(files.temp, files.base, files.folder, beside->name, &beside->kept);
    beside->link = how == Beside::kLink && error == 0;
    if (!IsNameTaken(error)) return error;
    ReportLeftover(files.basePath, beside->suffix);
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
  if (error != 0) ReportOut("Can't restore %s: %s\n", files.tempPath, ErrorText(error).text);
}

// Removes the copy's own name while it still names the copy: the repair is
// the base now, or about to be.
void RemoveCopyName(const ReplaceFiles& files) {
  const int error = RemoveIfNames(files.tempPath, files.temp);
  if (error != 0 && error != kNotTheFile) ReportOut("Can't remove %s: %s\n", files.tempPath, ErrorText(error).text);
}

// Gives the copy the owner, access rights and attributes of the base it
// was made from; when the access list cannot be carried, says so. Returns
// true when carried.
bool CarryFromBase(const ReplaceFiles& files) {
  const int error = CarryAttributes(files.base, files.temp);
  if (error != 0) {
    ReportOut("Can't carry the access list of %s to its repair: %s\n", files.basePath, ErrorText(error).text);
  }
  return error == 0;
}

}  // namespace

BesideSuffix BesideSuffixOf(int n) {
  BesideSuffix suffix;
  if (n == 0) {
    std::snprintf(suffix.text, sizeof suffix.text, ".kvfix.tmp");
  } else {
    std::snprintf(suffix.text, sizeof suffix.text, ".kvfix.%d.tmp", n + 1);
  }
  return suffix;
}

void PreviewBesideNames(const Folder* folder, const char* basePath) {
  const char* baseName = LastPathPart(basePath);
  char name[4096 + sizeof BesideSuffix{}.text];
  for (int n = 0; n < kBesideNames; ++n) {
    const BesideSuffix suffix = BesideSuffixOf(n);
    std::snprintf(name, sizeof name, "%s%s", baseName, suffix.text);
    if (!ExistsIn(folder, name)) return;
    ReportLeftover(basePath, suffix);
  }
}

namespace {

using StreamPtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// True when name in folder is a repair of the base open as base (baseName
// in folder) and nothing more, that no live run holds, of the base's owner
// and written by nobody else: a copy that an interrupted run put beside
// the base. *id receives its identity.
bool IsLeftRepairOf(const Folder* folder, const char* name, const char* baseName, std::FILE* base, FileId* id) {
  StreamPtr beside(OpenNameForReadingIn(folder, name), std::fclose);
  StreamPtr again(OpenNameForReadingIn(folder, baseName), std::fclose);
  FileId open;
  FileId reopened;
  if (!beside || !again || GetStreamId(beside.get(), id) != 0 || GetStreamId(base, &open) != 0 ||
      GetStreamId(again.get(), &reopened) != 0 || open != reopened || *id == open) {
    return false;
  }
  return NoRunHolds(beside.get()) && IsTrustedBackupOf(beside.get(), again.get()) &&
         CompareWithBackup(beside.get(), again.get()) == RepairMatch::kRepairOf;
}

}  // namespace

void RemoveBesideNamesLeft(const Folder* folder, const char* basePath, const char* backupName, std::FILE* base) {
  FileId backup;
  const bool hasBackup = backupName != nullptr && GetNameIdIn(folder, backupName, &backup) == 0;
  const char* baseName = LastPathPart(basePath);
  char name[4096 + sizeof BesideSuffix{}.text];
  for (int n = 0; n < kBesideNames; ++n) {
    const BesideSuffix suffix = BesideSuffixOf(n);
    std::snprintf(name, sizeof name, "%s%s", baseName, suffix.text);
    if (!ExistsIn(folder, name)) return;
    FileId beside;
    const bool left = (hasBackup && GetNameIdIn(folder, name, &beside) == 0 && beside == backup) ||
                      IsLeftRepairOf(folder, name, baseName, base, &beside);
    // Removed only while the name still names the file looked at.
    FileId now;
    if (left && GetNameIdIn(folder, name, &now) == 0 && now == beside && RemoveIn(folder, name) == 0) {
      ReportOut("Removed %s%s left by an interrupted run\n", basePath, suffix.text);
    }
  }
}

bool RenameFailed(const char* from, const char* to, int error) {
  ReportOut("Can't rename %s to %s: %s\n", from, to, ErrorText(error).text);
  return false;
}

namespace {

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
        ReportOut("Can't remove %s%s: %s\n", files.basePath, besideName + std::strlen(baseName),
                  ErrorText(removeError).text);
      }
      return Put::kDone;
    }
    *error = ExchangeInFolder(files.folder, besideName, baseName);
    if (*error == 0) return Put::kChanged;
    // The other program's base keeps the name beside, and is said; the
    // repair of the base read stays in place.
    ReportOut("%s was changed by another program, its new version kept as %s%s: %s\n", files.basePath, files.basePath,
              besideName + std::strlen(baseName), ErrorText(*error).text);
    return Put::kDone;
  }
  if (!IsExchangeUnsupported(*error)) return Put::kFailed;
  if (!NamesTheBaseUnchanged(files, baseName)) return Put::kChanged;
  *error = RenameWithinFolder(files.folder, besideName, baseName);
  return *error == 0 ? Put::kDone : Put::kFailed;
}

// Makes the backup, or checks the one that an interrupted run left in
// place, and checks that the backup (a link) or the base's name (the
// source of a copy) is the base that was read. Returns false after the
// line of what failed, with *changed set when another program changed the
// base; the backup of this call is then gone again.
bool BackUp(const ReplaceFiles& files, const char* baseName, const char* backupName, bool* changed) {
  bool linked = true;
  const int error = files.backupInPlace ? 0 : MakeFreeBackup(files, baseName, &linked);
  if (error != 0) return RenameFailed(files.basePath, files.backupPath, error);
  if (files.backupInPlace ? !BackupInPlaceHolds(files, baseName, backupName)
                          : !NamesTheBaseRead(files, linked ? backupName : baseName)) {
    UndoBackup(files);
    *changed = true;
    ReportOut("%s was changed by another program, not replaced\n", files.basePath);
    return false;
  }
  return true;
}

}  // namespace

bool ReplaceBaseIn(const ReplaceFiles& files, bool* changed) {
  *changed = false;
  const char* baseName = LastPathPart(files.basePath);
  const char* backupName = LastPathPart(files.backupPath);
  // Where the copy is renamed onto the base by its name (Windows), it takes
  // the base's attributes first, and the backup comes before that rename,
  // which replaces the base. Elsewhere the copy takes the attributes only
  // once messages.tmp no longer names it, so that it is never open to
  // others there, and the backup comes as late as it can: once the repair
  // is complete and durable beside the base, just before the rename, so
  // that a run interrupted before leaves no backup of a repair that never
  // took place.
  const bool backupFirst = !CanLinkOpenFiles();
  if (backupFirst && (!CarryFromBase(files) || !BackUp(files, baseName, backupName, changed))) return false;
  // A second look at the copy's name, where a claim holds it or the copy is
  // put in place by that name. Without a claim (no locks here), another
  // run of the user may have taken the name for its own copy; this run's
  // copy goes in place through its open file all the same.
  if (!NamesOpenFile(files.tempPath, files.temp) && !(files.unclaimed && CanLinkOpenFiles())) {
    if (backupFirst) UndoBackup(files);
    *changed = true;
    ReportOut("messages.tmp was changed by another program, %s not replaced\n", files.basePath);
    return false;
  }
  // The repair goes beside the base under a name of this run, and that
  // name is renamed over the base in one step.
  BesideName beside;
  bool renamed = false;
  int error = PutBeside(files, baseName, &beside, &renamed);
  if (error != 0) {
    RenameFailed(files.tempPath, files.basePath, error);
    if (backupFirst) UndoBackup(files);
    return false;
  }
  if (!renamed) {
    // A link beside the base is the copy itself: its own name goes first,
    // then it takes the base's attributes (a copy of its bytes has them).
    if (beside.link) {
      RemoveCopyName(files);
      if (!CarryFromBase(files)) {
        // The copy's name comes back while the copy still has another.
        RestoreCopyName(files);
        UndoName(files.folder, beside.name, files.basePath, beside.suffix.text);
        if (backupFirst) UndoBackup(files);
        return false;
      }
    }
    if (!backupFirst && !BackUp(files, baseName, backupName, changed)) {
      if (beside.link) RestoreCopyName(files);
      UndoName(files.folder, beside.name, files.basePath, beside.suffix.text);
      return false;
    }
    const Put put = PutOverBase(files, beside.name, baseName, &error);
    if (put != Put::kDone) {
      if (put == Put::kChanged) {
        *changed = true;
        ReportOut("%s was changed by another program, not replaced\n", files.basePath);
      } else {
        RenameFailed(files.tempPath, files.basePath, error);
      }
      if (beside.link) RestoreCopyName(files);
      UndoName(files.folder, beside.name, files.basePath, beside.suffix.text);
      UndoBackup(files);
      return false;
    }
    if (!beside.link) RemoveCopyName(files);
  }
  FlushFolder(files.folder);
  return true;
}

bool ReplaceBase(const char* basePath, const char* backupName, const char* tempPath) {
  FileHandle base = kNoFile;
  std::FILE* read = OpenForReading(basePath);
  int error = read == nullptr ? LastErrorCode() : KeepStreamHandle(read, &base);
  if (read != nullptr) std::fclose(read);
  if (error != 0) return RenameFailed(basePath, backupName, error);
  FileHandle temp = kNoFile;
  error = OpenFileHandle(tempPath, &temp);
  if (error != 0) {
    CloseFile(base);
    return RenameFailed(tempPath, basePath, error);
  }
  Folder* folder = OpenFolderOf(basePath);
  if (folder == nullptr) {
    error = LastErrorCode();
    CloseFile(temp);
    CloseFile(base);
    return RenameFailed(basePath, backupName, error);
  }
  bool changed;
  const bool done = ReplaceBaseIn({folder, basePath, backupName, tempPath, temp, base, false}, &changed);
  CloseFolder(folder);
  CloseFile(temp);
  CloseFile(base);
  return done;
}
