/*
 * Picks a base's highest-numbered backup out of a folder listing, and follows a base's symbolic
 * links to the file they end at. The search state travels through the listing's callback, which
 * parses an entry's name to a number and keeps it if it beats the best so far. The link walk keeps
 * the last folder it opened in its result, whose destructor closes it.
 */
#include "engine/backups.h"

#include <cstring>
#include <utility>

#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"

long long BackupNumber(const char* name, const char* baseName) {
  const std::size_t baseLength = std::strlen(baseName);
  if (std::strncmp(name, baseName, baseLength) != 0 || std::strncmp(name + baseLength, ".old", 4) != 0) return -1;
  const char* rest = name + baseLength + 4;
  if (*rest == '\0') return 0;
  if (*rest != '.' || rest[1] == '\0') return -1;
  long long number = 0;
  int digits = 0;
  for (const char* p = rest + 1; *p != '\0'; ++p, ++digits) {
    // Refusing a 19th digit keeps number within 18 nines, so the multiplication below cannot
    // overflow.
    if (*p < '0' || *p > '9' || digits == 18) return -1;
    number = number * 10 + (*p - '0');
  }
  return number;
}

int FindLatestBackup(const Folder* folder, const char* baseName, LatestBackup* latest) {
  // The bound is exclusive, so one above the top number leaves no valid backup out.
  return FindLatestBackupBelow(folder, baseName, kMostBackupNumber + 1, latest);
}

bool TakeBackupEntry(void* context, const char* name, EntryKind kind) {
  const auto* search = static_cast<const BackupSearch*>(context);
  LatestBackup* latest = search->latest;
  const long long number = BackupNumber(name, search->baseName);
  // With 3 held, 2 or another 3 is passed over and 4 replaces it. A latest handed in with found
  // already true competes as well.
  if (number < 0 || number >= search->below || (latest->found && number <= latest->number)) return true;
  // Keeps the strcpy below within its buffer, NUL included.
  if (std::strlen(name) >= sizeof latest->name) return true;
  latest->found = true;
  latest->number = number;
  latest->isLink = kind == EntryKind::kLink;
  std::strcpy(latest->name, name);
  return true;
}

int FindLatestBackupBelow(const Folder* folder, const char* baseName, long long below, LatestBackup* latest) {
  // One listing of the whole folder, whose records tell which names are
  // links: fewer calls of the system than a listing stream.
  BackupSearch search{baseName, below, latest};
  return ReadWholeListing(folder, TakeBackupEntry, &search);
}

namespace {

// The most links followed from a base to its file, as the system's own
// limit.
constexpr int kMostLinks = 40;

}  // namespace

bool FindRealBase(const Folder* folder, const char* basePath, RealBase* real) {
  real->folder = folder;
  real->path = basePath;
  static char target[kMaxLinkLength + 1];
  for (int hop = 0; hop < kMostLinks; ++hop) {
    if (ReadLinkIn(real->folder, LastPathPart(real->path), target, sizeof target) != 0) return true;
    if (*LastPathPart(target) == '\0') return true;
    Folder* next = OpenFolderOfIn(real->folder, target);
    if (next == nullptr) return true;
    // A relative link's text is taken from the folder of the link.
    const std::size_t folderPart =
        target[0] == kPathSeparator ? 0 : static_cast<std::size_t>(LastPathPart(real->path) - real->path);
    const std::size_t length = std::strlen(target);
    // For mail/box linking to ../b/base, folderPart is 5 and the text becomes mail/../b/base.
    HeapPtr<char> text(static_cast<char*>(AllocBytes(folderPart + length + 1)));
    if (!text) {
      // real does not own next yet, so its destructor would not close it.
      CloseFolder(next);
      return false;
    }
    std::memcpy(text.get(), real->path, folderPart);
    std::memcpy(text.get() + folderPart, target, length + 1);
    // The old folder can go only now, since next was opened from it; likewise the old text, which
    // real->path may point into, had to outlast the copy above.
    CloseFolder(real->held);
    real->held = next;
    real->folder = next;
    real->text = std::move(text);
    real->path = real->text.get();
  }
  // Reached after 40 links, which also ends a loop of links; the name reached may itself be a
  // link.
  return true;
}
