/*
 * Finds the highest-numbered backup of a base by turning each name in the folder's listing into a
 * number, with -1 for names that are not backups.
 */
#include "cli/backups.h"

#include <cstring>

#include "platform/error.h"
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
    // At most 18 digits, so number stays below 10^18 and fits a long long.
    if (*p < '0' || *p > '9' || digits == 18) return -1;
    number = number * 10 + (*p - '0');
  }
  return number;
}

int FindLatestBackup(const Folder* folder, const char* baseName, LatestBackup* latest) {
  DirListing* listing = ListFolder(folder);
  if (listing == nullptr) return LastErrorCode();
  while (const char* name = ReadDirEntry(listing)) {
    const long long number = BackupNumber(name, baseName);
    // The caller must set latest->found beforehand; it lets a plain ".old", number 0, count as a
    // first find.
    if (number < 0 || (latest->found && number <= latest->number)) continue;
    // Keeps the strcpy below within latest->name, terminator included.
    if (std::strlen(name) >= sizeof latest->name) continue;
    latest->found = true;
    latest->number = number;
    latest->isLink = LastEntryIsLink(listing);
    std::strcpy(latest->name, name);
  }
  CloseDirListing(listing);
  return 0;
}
