// The depth-first walk of a folder tree.
//
// One entry-path text serves the whole walk: each level appends its entry's
// name, descends, and cuts the text back, so a level costs a few words of
// stack whatever the depth. The path is only printed: every entry is
// reached through the open folder whose listing named it, and each
// subfolder is opened from its parent's, so that a folder moved or replaced
// while the walk runs cannot lead a repair out of the tree.
#include "cli/walk.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/alloc.h"
#include "platform/platform.h"
#include "report/report.h"

namespace {

// Room of the entry-path text: 8191 characters and the NUL, or the longest
// path the file system accepts where that is more (Windows).
std::size_t EntryPathSize() { return std::max<std::size_t>(8192, kMaxPathLength + 1); }

// Returns the longest entry path that is formed: what the text holds and the
// file system accepts, so that no folder is passed over without a word.
std::size_t LongestEntryPath() { return std::min(EntryPathSize() - 1, kMaxPathLength); }

struct Walk {
  char* path;  // EntryPathSize() bytes; holds the current folder's path
  const char* wantedName;
  const WalkVisitor* visitor;
  WalkMemory* memory;
  const Folder* folder;  // the folder being listed: its entries are reached through it
};

// True when name equals wanted with the letters A-Z taken as a-z.
bool NameMatches(const char* name, const char* wanted) {
  for (; *name != '\0' && *wanted != '\0'; ++name, ++wanted) {
    char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
    if (c != *wanted) return false;
  }
  return *name == *wanted;
}

// True when the open folder whose path is path is to be entered: not
// entered before in this run, and remembered. Prints why when it is passed
// over. A folder whose identity cannot be told is entered.
bool EnterFolder(const Folder* folder, const char* path, WalkMemory* memory, bool quiet) {
  FileId id;
  if (GetFolderId(folder, &id) != 0) return true;
  switch (RememberFile(id, &memory->walked)) {
    case Seen::kFirstTime: return true;
    case Seen::kBefore:
      if (!quiet) ReportOut("Already walked, skipped: %s\n", path);
      return false;
    case Seen::kNoMemory:
      if (!quiet) ReportOut("Can't alloc memory for the walked folders, skipped: %s\n", path);
      return false;
  }
  return false;
}

// Prints why the folder at path cannot be walked (error: the code of the
// failed opening): no memory for what opening or listing it takes, a path
// longer than the system takes, or the folder missing or unreadable.
// Nothing for a quiet walk.
void ReportUnwalkable(const char* path, int error, bool quiet) {
  if (quiet) return;
  if (IsNoMemory(error)) {
    ReportOut("Can't alloc memory for the listing of %s\n", path);
  } else if (IsPathTooLong(error)) {
    ReportOut("Path too long, skipped: %s\n", path);
  } else if (IsTooManyOpenFiles(error)) {
    ReportOut("%s: Too many open files.\n", path);
  } else {
    ReportOut("%s: No such file or directory.\n", path);
  }
}

int WalkFolder(Walk* walk, Folder* folder);

// Forms the entry path of name in walk->path after the folder's path of
// folderLength bytes. Returns false, after the line that says so, when it
// would not fit.
bool NameEntry(Walk* walk, std::size_t folderLength, const char* name) {
  const std::size_t nameLength = std::strlen(name);
  if (folderLength + 1 + nameLength > LongestEntryPath()) {
    walk->path[folderLength] = '\0';
    if (!walk->visitor->quiet) ReportOut("Path too long, skipped: %s%c%s\n", walk->path, kPathSeparator, name);
    return false;
  }
  walk->path[folderLength] = kPathSeparator;
  std::memcpy(walk->path + folderLength + 1, name, nameLength + 1);
  return true;
}

// Walks the entry name of walk->folder, whose path walk->path holds, when
// it is a folder not entered before. listedAsLink: the listing named it as
// a link.
void Descend(Walk* walk, const char* name, bool listedAsLink) {
  if (!IsDirectoryIn(walk->folder, name)) return;
  Folder* subfolder = OpenSubfolder(walk->folder, name, walk->path, listedAsLink);
  if (subfolder == nullptr) {
    ReportUnwalkable(walk->path, LastErrorCode(), walk->visitor->quiet);
  } else if (EnterFolder(subfolder, walk->path, walk->memory, walk->visitor->quiet)) {
    WalkFolder(walk, subfolder);
  } else {
    CloseFolder(subfolder);
  }
}

// Walks folder, whose path walk->path holds, and closes it.
int WalkFolder(Walk* walk, Folder* folder) {
  DirListing* listing = ListFolder(folder);
  const int error = LastErrorCode();
  CloseFolder(folder);
  if (listing == nullptr) {
    ReportUnwalkable(walk->path, error, walk->visitor->quiet);
    return kWalkNoFolder;
  }
  const Folder* const outer = walk->folder;
  walk->folder = ListedFolder(listing);
  const std::size_t folderLength = std::strlen(walk->path);
  int code = kWalkDone;
  while (const char* name = ReadDirEntry(listing)) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!NameEntry(walk, folderLength, name)) continue;
    // Whether the entry is a link is taken from the listing, before any
    // other step: a folder listed as a folder is never entered through a
    // link that replaced it afterwards.
    const bool listedAsLink = LastEntryIsLink(listing);
    // A link is followed only to a file of the link's owner or the caller:
    // a user's own mailbox must not lead a repair to another user's files.
    if (listedAsLink && LeadsToAnotherUser(walk->folder, name)) {
      ReportOut("Skipped %s: the link leads to a file of another user\n", walk->path);
      continue;
    }
    if (NameMatches(name, walk->wantedName)) {
      code = walk->visitor->visit(walk->visitor->context, {walk->folder, name, walk->path}, walk->memory);
      if (code != kWalkDone) break;
    }
    Descend(walk, name, listedAsLink);
  }
  walk->path[folderLength] = '\0';
  // The entries after a failed base (or one whose backup name found no
  // memory) are not visited; say so, so that the bases left as they were
  // are not passed over without a word.
  if ((code == kWalkRepairFailed || code == kWalkNoMemory) && !walk->visitor->quiet) {
    ReportOut("Skipped the rest of folder %s after a failed repair\n", walk->path);
    ++walk->memory->foldersCutShort;
  }
  walk->folder = outer;
  CloseDirListing(listing);
  return code;
}

}  // namespace

Seen RememberFile(const FileId& id, FileIdSet* set) {
  try {
    return set->insert(id).second ? Seen::kFirstTime : Seen::kBefore;
  } catch (const std::bad_alloc&) {
    return Seen::kNoMemory;
  }
}

int WalkTree(const char* folderPath, const char* wantedName, const WalkVisitor& visitor, WalkMemory* memory) {
  const std::size_t length = std::strlen(folderPath);
  if (length > LongestEntryPath()) {
    if (!visitor.quiet) ReportOut("Path too long, skipped: %s\n", folderPath);
    return kWalkNoFolder;
  }
  HeapPtr<char> path(static_cast<char*>(AllocBytes(EntryPathSize())));
  if (!path) {
    if (!visitor.quiet) ReportOut("Can't alloc %d bytes for entry path\n", static_cast<int>(EntryPathSize()));
    return kWalkNoMemory;
  }
  std::memcpy(path.get(), folderPath, length + 1);
  Folder* folder = OpenFolder(folderPath);
  if (folder == nullptr) {
    ReportUnwalkable(folderPath, LastErrorCode(), visitor.quiet);
    return kWalkNoFolder;
  }
  if (!EnterFolder(folder, folderPath, memory, visitor.quiet)) {
    CloseFolder(folder);
    return kWalkDone;
  }
  Walk walk{path.get(), wantedName, &visitor, memory, nullptr};
  return WalkFolder(&walk, folder);
}
