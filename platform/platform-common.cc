// The parts of the platform layer that are one algorithm on every system,
// written once over the primitives of platform-internal.h.
#include <cstddef>

#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/platform-internal.h"

bool NameMatches(const char* name, const char* wanted) {
  for (; *name != '\0' && *wanted != '\0'; ++name, ++wanted) {
    const char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
    if (c != *wanted) return false;
  }
  return *name == *wanted;
}

namespace {

// Size of the buffer through which file data is copied.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

// Writes all n bytes of data to file. Returns 0 or an error code.
int WriteAll(FileHandle file, const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t written = 0;
    int error = WriteSome(file, data, n, &written);
    if (error != 0) return error;
    if (written == 0) return kWriteStalledError;
    data += written;
    n -= written;
  }
  return 0;
}

// Copies all of source, from its start, into target and flushes target to
// disk. Returns 0 or an error code (kNoMemoryError when no buffer was had).
int CopyFromStart(FileHandle source, FileHandle target) {
  int error = RewindFile(source);
  if (error != 0) return error;
  HeapPtr<char> buffer(static_cast<char*>(AllocBytes(kCopyBufferSize)));
  if (!buffer) return kNoMemoryError;
  for (;;) {
    std::size_t got = 0;
    error = ReadSome(source, buffer.get(), kCopyBufferSize, &got);
    if (error != 0) return error;
    if (got == 0) return SyncFile(target);
    error = WriteAll(target, buffer.get(), got);
    if (error != 0) return error;
  }
}

// Closes target after the copy into it ended with error; a failed close
// fails a copy that had not failed before.
int CloseCopy(FileHandle target, int error) {
  int closed = CloseFile(target);
  return error != 0 ? error : closed;
}

// Writes a copy of source under besideName in folder, with the attributes
// of the open file attributes: the way without unnamed files. On failure
// the copy is removed again.
int CopyNamedIn(FileHandle source, FileHandle attributes, const Folder* folder, const char* besideName,
                FileHandle* kept) {
  FileHandle target = kNoFile;
  int error = CreateNewIn(folder, besideName, &target);
  if (error != 0) return error;
  if (kept != nullptr) error = KeepLockedHandle(target, kept);
  if (error == 0) error = CarryAttributes(attributes, target);
  if (error == 0) error = CopyFromStart(source, target);
  error = CloseCopy(target, error);
  if (error != 0) RemoveIn(folder, besideName);
  return error;
}

// Writes a copy of source into an unnamed file in folder, with the
// attributes of the open file attributes, and names it besideName once it
// is complete. Returns 0, an error code, or kNoUnnamedFiles (and nothing is
// left).
int CopyUnnamedIn(FileHandle source, FileHandle attributes, const Folder* folder, const char* besideName,
                  FileHandle* kept) {
  FileHandle target = kNoFile;
  int error = CreateUnnamedIn(folder, &target);
  if (error != 0) return error;
  error = CarryAttributes(attributes, target);
  if (error == 0) error = CopyFromStart(source, target);
  // Locked before it has a name: the name is never there unheld.
  if (error == 0 && kept != nullptr) error = KeepLockedHandle(target, kept);
  if (error == 0) error = NameUnnamedIn(target, folder, besideName);
  return CloseCopy(target, error);
}

}  // namespace

int CopyToNewFileIn(const Folder* folder, const char* name, const char* newName) {
  FileHandle source = kNoFile;
  int error = OpenRegularIn(folder, name, &source);
  if (error != 0) return error;
  error = CopyHandleToNewFileIn(source, folder, newName);
  CloseFile(source);
  return error;
}

int CopyHandleToNewFileIn(FileHandle source, const Folder* folder, const char* newName) {
  return CopyNamedIn(source, source, folder, newName, nullptr);
}

int CopyBesideIn(FileHandle source, FileHandle attributes, const Folder* folder, const char* besideName,
                 FileHandle* kept) {
  if (kept != nullptr) *kept = kNoFile;
  int error = CopyUnnamedIn(source, attributes, folder, besideName, kept);
  if (error == kNoUnnamedFiles) error = CopyNamedIn(source, attributes, folder, besideName, kept);
  if (error != 0 && kept != nullptr) {
    CloseFile(*kept);
    *kept = kNoFile;
  }
  return error;
}

int RenameWithinFolder(const Folder* folder, const char* from, const char* to) {
  return RenameInFolder(folder, from, to);
}
