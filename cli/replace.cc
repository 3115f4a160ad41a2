#include "cli/replace.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/platform.h"

namespace {

// How many further names beside the base are tried after "<base>.tmp".
constexpr int kBesideAttempts = 99;

// Prints the line for a failed step and returns false. When not even the
// system's text of the error can be had, the line says so in its place.
bool Report(const char* from, const char* to, int error) {
  try {
    std::printf("Can't rename %s to %s: %s\n", from, to, ErrorText(error).c_str());
  } catch (const std::bad_alloc&) {
    std::printf("Can't rename %s to %s: Can't alloc memory for the text of error %d\n", from, to, error);
  }
  return false;
}

// Renames tempPath onto basePath in one step. When tempPath lies on another
// file system its bytes are first copied into a new file beside the base and
// flushed, and that file is renamed instead. Returns 0 or an error code; on
// failure *failedTo receives the name beside the base when that one could
// not be made, and stays empty when the step onto the base path failed.
// Throws std::bad_alloc only before anything is created or renamed.
int PutInPlace(const char* tempPath, const char* basePath, std::string* failedTo) {
  int error = RenameReplace(tempPath, basePath);
  if (error == 0 || !IsCrossDevice(error)) return error;

  // The copy beside the base takes the first free name of "<base>.tmp",
  // "<base>.1.tmp", ...: a leftover of a run that was killed mid-copy (or
  // any other file of that name) is kept and never blocks a later repair.
  std::string beside;
  for (int attempt = 0;; ++attempt) {
    beside = std::string(basePath) + (attempt == 0 ? "" : "." + std::to_string(attempt)) + ".tmp";
    error = CopyToNewFile(tempPath, beside.c_str());
    if (error == 0) break;
    if (!IsAlreadyExists(error) || attempt == kBesideAttempts) {
      failedTo->swap(beside);
      return error;
    }
  }
  CopyPermissions(basePath, beside.c_str());
  error = RenameReplace(beside.c_str(), basePath);
  if (error != 0) {
    RemoveFile(beside.c_str());
    return error;
  }
  RemoveFile(tempPath);
  return 0;
}

}  // namespace

bool ReplaceBase(const char* basePath, const char* backupName, const char* tempPath) {
  // The repaired base keeps the access rights of the base it replaces.
  CopyPermissions(basePath, tempPath);

  int error = HardLink(basePath, backupName);
  if (error == 0) {
    std::string failedTo;
    try {
      error = PutInPlace(tempPath, basePath, &failedTo);
    } catch (const std::bad_alloc&) {
      // Only the name of the copy beside the base was being formed: the
      // base is as it was, and the backup link goes again.
      RemoveFile(backupName);
      std::printf("Can't alloc memory for the name of the copy beside %s\n", basePath);
      return false;
    }
    if (error != 0) {
      RemoveFile(backupName);
      return Report(tempPath, failedTo.empty() ? basePath : failedTo.c_str(), error);
    }
    FlushDirectoryOf(basePath);
    return true;
  }
  if (!IsLinkUnsupported(error)) return Report(basePath, backupName, error);

  // No hard links here: two moves, neither of which overwrites anything.
  error = MoveNoReplace(basePath, backupName);
  if (error != 0) return Report(basePath, backupName, error);
  error = MoveNoReplace(tempPath, basePath);
  if (error != 0) {
    MoveNoReplace(backupName, basePath);
    return Report(tempPath, basePath, error);
  }
  FlushDirectoryOf(basePath);
  return true;
}
