#include "cli/replace.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/report.h"
#include "cli/temp_copy.h"
#include "platform/platform.h"

namespace {

// Prints the line for a failed step and returns false. When not even the
// system's text of the error can be had, the line says so in its place.
bool RenameFailed(const char* from, const char* to, int error) {
  try {
    ReportOut("Can't rename %s to %s: %s\n", from, to, ErrorText(error).c_str());
  } catch (const std::bad_alloc&) {
    ReportOut("Can't rename %s to %s: Can't alloc memory for the text of error %d\n", from, to, error);
  }
  return false;
}

// Makes the backup: a hard link where the file system allows one, else a
// flushed copy under the backup name. Returns 0 or an error code.
int MakeBackup(const ReplaceFiles& files, const char* baseName, const char* backupName) {
  int error = HardLinkIn(files.folder, baseName, backupName);
  if (error == 0 || !IsLinkRefused(error)) return error;
  return CopyToNewFileIn(files.folder, baseName, backupName);
}

// Room for the name beside the base: the longest file name (255 bytes on
// the file systems of both platforms) and ".tmp".
constexpr std::size_t kBesideNameRoom = 256 + 4;

// Puts the copy onto the base in one rename. When the current directory
// lies on another file system, the copy's bytes are carried through its
// open file into a file beside the base ("<base>.tmp" for the moment of the
// rename), and the copy's name is removed afterwards. Returns 0 or an error
// code.
int PutInPlace(const ReplaceFiles& files, const char* baseName) {
  int error = RenameIntoFolder(files.tempPath, files.folder, baseName);
  if (error == 0 || !IsCrossDevice(error)) return error;

  char beside[kBesideNameRoom];
  const int length = std::snprintf(beside, sizeof beside, "%s.tmp", baseName);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof beside) return error;
  error = CopyIntoFolder(files.temp, files.folder, baseName, beside);
  if (error != 0) return error;
  if (NamesOpenFile(files.tempPath, files.temp)) RemoveFile(files.tempPath);
  return 0;
}

}  // namespace

bool RefuseSharedCurrentDirectory() {
  char path[4096 + 1];
  if (!CurrentDirectoryIsShared(path, sizeof path)) return false;
  ReportOut("Current directory can be changed by other users, run kvfix from a directory only you can write: %s\n",
            path);
  return true;
}

bool ReplaceBaseIn(const ReplaceFiles& files, bool* changed) {
  *changed = false;
  const char* baseName = LastPathPart(files.basePath);
  const char* backupName = LastPathPart(files.backupPath);
  // The repaired base keeps the access rights of the base it replaces.
  CopyPermissionsIn(files.folder, baseName, files.temp);

  int error = MakeBackup(files, baseName, backupName);
  if (error != 0) return RenameFailed(files.basePath, files.backupPath, error);
  if (!NamesOpenFile(files.tempPath, files.temp)) {
    RemoveIn(files.folder, backupName);
    *changed = true;
    ReportOut("messages.tmp was changed by another program, %s not replaced\n", files.basePath);
    return false;
  }
  error = PutInPlace(files, baseName);
  if (error != 0) {
    RemoveIn(files.folder, backupName);
    return RenameFailed(files.tempPath, files.basePath, error);
  }
  FlushFolder(files.folder);
  return true;
}

bool ReplaceBase(const char* basePath, const char* backupName, const char* tempPath) {
  FileHandle temp = kNoFile;
  int error = OpenFileHandle(tempPath, &temp);
  if (error != 0) return RenameFailed(tempPath, basePath, error);
  Folder* folder = OpenFolderOf(basePath);
  if (folder == nullptr) {
    error = LastErrorCode();
    CloseFile(temp);
    return RenameFailed(basePath, backupName, error);
  }
  bool changed;
  const bool done = ReplaceBaseIn({folder, basePath, backupName, tempPath, temp}, &changed);
  CloseFolder(folder);
  CloseFile(temp);
  return done;
}
