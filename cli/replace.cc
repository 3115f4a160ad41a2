#include "cli/replace.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/report.h"
#include "cli/temp_copy.h"
#include "platform/platform.h"

namespace {

// The system's text of an error, in a buffer of its own; when not even
// that text can be had, a line saying so stands in its place.
struct ErrorWords {
  char text[192];
};

ErrorWords WordsOf(int error) {
  ErrorWords words;
  try {
    std::snprintf(words.text, sizeof words.text, "%s", ErrorText(error).c_str());
  } catch (const std::bad_alloc&) {
    std::snprintf(words.text, sizeof words.text, "Can't alloc memory for the text of error %d", error);
  }
  return words;
}

// Prints the line for a failed step and returns false.
bool RenameFailed(const char* from, const char* to, int error) {
  ReportOut("Can't rename %s to %s: %s\n", from, to, WordsOf(error).text);
  return false;
}

// Removes name (at path) in folder, a name this run made, as a step of an
// undo; a removal that fails is said, since the name then stays.
void UndoName(const Folder* folder, const char* name, const char* path) {
  const int error = RemoveIn(folder, name);
  if (error != 0) ReportOut("Can't remove %s: %s\n", path, WordsOf(error).text);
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

// True when name in the base's folder is the base that was read: a name of
// a folder that another user may write may have been swapped meanwhile.
bool NamesTheBaseRead(const ReplaceFiles& files, const char* name) {
  if (files.base == kNoFile) return true;  // the base is not held open here (Windows)
  FileId named;
  FileId read;
  return GetFileIdIn(files.folder, name, &named) == 0 && GetHandleId(files.base, &read) == 0 && named == read;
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
  error = CopyIntoFolder(files.temp, files.base, files.folder, baseName, beside);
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
  // The repaired base keeps the owner, access rights and attributes of the
  // base it was made from.
  int error = CarryAttributes(files.base, files.temp);
  if (error != 0) {
    ReportOut("Can't carry the access list of %s to its repair: %s\n", files.basePath, WordsOf(error).text);
    return false;
  }

  bool linked = false;
  error = MakeBackup(files, baseName, backupName, &linked);
  if (error != 0) return RenameFailed(files.basePath, files.backupPath, error);
  // A linked backup must be the base read; a copy is made from it.
  if (!NamesTheBaseRead(files, linked ? backupName : baseName)) {
    UndoName(files.folder, backupName, files.backupPath);
    *changed = true;
    ReportOut("%s was changed by another program, not replaced\n", files.basePath);
    return false;
  }
  if (!NamesOpenFile(files.tempPath, files.temp)) {
    UndoName(files.folder, backupName, files.backupPath);
    *changed = true;
    ReportOut("messages.tmp was changed by another program, %s not replaced\n", files.basePath);
    return false;
  }
  error = PutInPlace(files, baseName);
  if (error != 0) {
    UndoName(files.folder, backupName, files.backupPath);
    return RenameFailed(files.tempPath, files.basePath, error);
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
  const bool done = ReplaceBaseIn({folder, basePath, backupName, tempPath, temp, base}, &changed);
  CloseFolder(folder);
  CloseFile(temp);
  CloseFile(base);
  return done;
}
