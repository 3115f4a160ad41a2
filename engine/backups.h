// The backups of a base beside it: "<base>.old" (number 0), then
// "<base>.old.1", "<base>.old.2" and so on, in the order the repairs made
// them. A new backup takes ".old" when the base has none, else the number
// one above the highest in use, never a gap, so that the highest is always
// the latest: the one that --restore puts back. After N repairs, N
// restores lead back to the original, whatever backups the user removed
// in between.
//
// Nothing here prints; errors as in platform/error.h.
#ifndef KVFIX_ENGINE_BACKUPS_H_
#define KVFIX_ENGINE_BACKUPS_H_

#include "platform/alloc.h"
#include "platform/folder.h"

// The highest number a backup name may carry: 18 digits.
inline constexpr long long kMostBackupNumber = 999999999999999999LL;

// The number N of name when it is "<baseName>.old" (0) or
// "<baseName>.old.N" (N of 1 to 18 digits); -1 when it is neither.
long long BackupNumber(const char* name, const char* baseName);

// The latest backup of a base, as the listing of its folder named it.
struct LatestBackup {
  bool found = false;
  bool isLink = false;   // the name was a symbolic link when it was listed
  long long number = 0;  // 0 for "<base>.old"
  char name[256 + 32] = {};
};

// Finds the latest backup of baseName in folder. Returns 0 or the error
// code of the listing.
int FindLatestBackup(const Folder* folder, const char* baseName, LatestBackup* latest);

// The same among the backups numbered below below.
int FindLatestBackupBelow(const Folder* folder, const char* baseName, long long below, LatestBackup* latest);

// The search of FindLatestBackupBelow over a listing that the caller reads:
// TakeBackupEntry takes each entry of it (context: the BackupSearch), in
// the form of ReadWholeListing, into latest.
struct BackupSearch {
  const char* baseName;
  long long below;
  LatestBackup* latest;
};
bool TakeBackupEntry(void* context, const char* name, EntryKind kind);

// The file that a base's name leads to: the base itself, or, where the
// name is a symbolic link, the file at the end of its links, in that
// file's own folder. A repair backs up and replaces that file beside
// itself and keeps the link, so that --restore can undo it there.
struct RealBase {
  const Folder* folder = nullptr;  // the folder that holds it
  const char* path = nullptr;      // its path for lines; its last part names it in folder
  Folder* held = nullptr;          // the folder opened for a link's file
  HeapPtr<char> text;              // the path of a link's file
  RealBase() = default;
  RealBase(const RealBase&) = delete;
  RealBase& operator=(const RealBase&) = delete;
  ~RealBase() { CloseFolder(held); }
};

// Finds the real base of basePath, reached as its last part in folder:
// links are followed through their folders, 40 of them at most. Where a
// link cannot be followed (a link to a folder, a folder that cannot be
// opened) the last name reached stands, and the steps after meet its
// fault with their own lines. Returns false when memory ran out.
bool FindRealBase(const Folder* folder, const char* basePath, RealBase* real);

#endif  // KVFIX_ENGINE_BACKUPS_H_
