#include "engine/replace.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/step_texts.h"
#include "engine/temp_copy.h"
#include "engine/transaction.h"
#include "msgbase/compare.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"
#include "report/report.h"

BesideSuffix BesideSuffixOf(int n) {
  BesideSuffix suffix;
  if (n == 0) {
    std::snprintf(suffix.text, sizeof suffix.text, ".kvfix.tmp");
  } else {
    std::snprintf(suffix.text, sizeof suffix.text, ".kvfix.%d.tmp", n + 1);
  }
  return suffix;
}

BesideSuffix BesideNameOf(const char* baseName, int n, char (&name)[kBesideNameRoom]) {
  const BesideSuffix suffix = BesideSuffixOf(n);
  std::snprintf(name, sizeof name, "%s%s", baseName, suffix.text);
  return suffix;
}

void PreviewBesideNames(const Folder* folder, const char* basePath) {
  const char* baseName = LastPathPart(basePath);
  char name[kBesideNameRoom];
  for (int n = 0; n < kBesideNames; ++n) {
    const BesideSuffix suffix = BesideNameOf(baseName, n, name);
    if (!ExistsIn(folder, name)) return;
    ReportOut(kLeftoverText, basePath, suffix.text);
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
  if (!NoRunHolds(beside.get()) || !IsTrustedBackupOf(beside.get(), again.get())) return false;
  if (CompareWithBackup(beside.get(), again.get()) == RepairMatch::kRepairOf) return true;
  // A copy carried from another file system is written under the name
  // beside where the system has no unnamed files: a run ended during it
  // leaves it cut short.
  return IsCutShortRepairOf(beside.get(), again.get());
}

}  // namespace

void RemoveBesideNamesLeft(const Folder* folder, const char* basePath, const char* backupName, std::FILE* base) {
  FileId backup;
  const bool hasBackup = backupName != nullptr && GetNameIdIn(folder, backupName, &backup) == 0;
  const char* baseName = LastPathPart(basePath);
  char name[kBesideNameRoom];
  for (int n = 0; n < kBesideNames; ++n) {
    const BesideSuffix suffix = BesideNameOf(baseName, n, name);
    if (!ExistsIn(folder, name)) return;
    FileId beside;
    const bool left = (hasBackup && GetNameIdIn(folder, name, &beside) == 0 && beside == backup) ||
                      IsLeftRepairOf(folder, name, baseName, base, &beside);
    // Removed only while the name still names the file looked at.
    FileId now;
    if (left && GetNameIdIn(folder, name, &now) == 0 && now == beside && RemoveIn(folder, name) == 0) {
      ReportOut(kRemovedLeftText, basePath, suffix.text);
    }
  }
}

bool RenameFailed(const char* from, const char* to, int error) {
  ReportOut(kRenameFailedText, from, to, ErrorText(error).text);
  return false;
}

bool ReplaceBaseIn(const ReplaceFiles& files, bool* changed) {
  // One transaction: any way out before its commit undoes what it made.
  Transaction tx;
  BeginTransaction(&tx, files);
  return PrepareTransaction(&tx, changed) && CommitTransaction(&tx, changed);
}
