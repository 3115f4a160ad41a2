// The depth-first walk of a folder tree.
//
// One entry-path text serves the whole walk: each level appends its entry's
// name, descends, and cuts the text back, so a level costs a few words of
// stack whatever the depth. The path is only printed: every entry is
// reached through the open folder whose listing named it, and each
// subfolder is opened from its parent's, so that a folder moved or replaced
// while the walk runs cannot lead a visit out of the tree.
//
// However deep the chain of folders, few of them are held open: the tree's
// top and the deepest kHeldFolders - 1 levels of the chain being walked.
// Each level reads its listing whole before it walks its subfolders, so
// that no listing stays open meanwhile. A level that was let go is opened
// again when its next entry comes up, from its nearest held ancestor, one
// name of the chain at a time: each must be the folder (through a link
// only where the chain went through one) whose identity it had when it was
// entered, so that a name another program changed meanwhile cannot lead
// the walk anywhere else.
#include "walk/walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "report/report.h"

namespace {

// The most folders of a chain that the walk holds open at once, the tree's
// top among them: few enough to leave a run under a low limit of open
// files room for its repairs, enough that a usual mailbox is never opened
// twice.
constexpr int kHeldFolders = 16;

// Room of the entry-path text: 8191 characters and the NUL, or the longest
// path the file system accepts where that is more (Windows).
std::size_t EntryPathSize() { return std::max<std::size_t>(8192, kMaxPathLength + 1); }

// Returns the longest entry path that is formed: what the text holds and the
// file system accepts, so that no folder is passed over without a word.
std::size_t LongestEntryPath() { return std::min(EntryPathSize() - 1, kMaxPathLength); }

struct Entries;

// One folder of the chain from the tree's top down to the folder being
// walked. Each lives in the frame of the walk that entered it.
struct Level {
  Level* up = nullptr;               // the level above; null for the tree's top
  Level* down = nullptr;             // the level below while it is walked
  Folder* folder = nullptr;          // held open, or null once let go
  FileId id;                         // the folder's identity when it was entered
  bool idKnown = false;              // a folder whose identity cannot be told is never let go
  const char* name = nullptr;        // its name in the level above (in that level's listing)
  bool viaLink = false;              // it was entered through a link of that name
  std::size_t pathLength = 0;        // its path's length in the entry-path text
  const Entries* entries = nullptr;  // its listing, while its entries are walked
  std::size_t next = 0;              // where the entry after the one under way starts in it
  // Nothing was visited or walked in the folder since its listing was read.
  bool listedJustBefore = false;
};

struct Walk {
  char* path;  // EntryPathSize() bytes; holds the current folder's path
  const char* wantedName;
  const WalkVisitor* visitor;
  WalkMemory* memory;
};

}  // namespace

// The walk and the deepest level of its chain.
struct WalkPlace {
  const Walk* walk;
  const Level* level;
};

namespace {

// Where the slots of a FileIdSet (capacity, a power of two, not 0) hold id,
// or the free slot where it goes: its hash's slot or the first one after
// that is free or holds it.
FileIdSet::Slot* SlotOf(FileIdSet::Slot* slots, std::size_t capacity, const FileId& id) {
  // Index numbers of one device are often dense; the multiplier spreads
  // the device over the high bits before the two are mixed.
  const std::uint64_t mixed = id.index ^ (id.device * 0x9E3779B97F4A7C15u);
  std::size_t at = static_cast<std::size_t>(mixed ^ (mixed >> 32)) & (capacity - 1);
  while (slots[at].used && !(slots[at].id == id)) at = (at + 1) & (capacity - 1);
  return &slots[at];
}

// Doubles the slots of set (16 at first). Returns false, the set as it
// was, when no memory was had.
bool GrowSet(FileIdSet* set) {
  const std::size_t capacity = set->capacity == 0 ? 16 : set->capacity * 2;
  std::unique_ptr<FileIdSet::Slot[]> slots(new (std::nothrow) FileIdSet::Slot[capacity]());
  if (!slots) return false;
  for (std::size_t i = 0; i < set->capacity; ++i) {
    const FileIdSet::Slot& slot = set->slots.get()[i];
    if (slot.used) *SlotOf(slots.get(), capacity, slot.id) = slot;
  }
  set->slots = std::move(slots);
  set->capacity = capacity;
  return true;
}

// True when the open folder of level, whose path is path, is to be
// entered: not entered before in this run, and remembered. Prints why
// when it is passed over. A folder whose identity cannot be told is
// entered. Fills level's identity.
bool EnterFolder(Level* level, const char* path, WalkMemory* memory, bool quiet) {
  level->idKnown = GetFolderId(level->folder, &level->id) == 0;
  if (!level->idKnown) return true;
  switch (RememberFile(level->id, &memory->walked)) {
    case Seen::kFirstTime: return true;
    case Seen::kBefore:
      if (!quiet) ReportOut("Already walked, skipped: %s\n", path);
      return false;
    case Seen::kNoMemory:
      if (!quiet) {
        ReportOut("Can't alloc memory for the walked folders, skipped: %s\n", path);
        ++memory->foldersCutShort;
      }
      return false;
  }
  return false;
}

// Prints why the folder at path cannot be walked (error: the code of the
// failed opening or listing): no memory for what opening or listing it
// takes, a path longer than the system takes, the folder missing, or the
// system's reason why it cannot be listed; and counts it in memory as a
// folder cut short, since none of its bases is reached. Nothing for a
// quiet walk.
void ReportUnwalkable(const char* path, int error, bool quiet, WalkMemory* memory) {
  if (quiet) return;
  ++memory->foldersCutShort;
  if (IsNoMemory(error)) {
    ReportOut("Can't alloc memory for the listing of %s\n", path);
  } else if (IsPathTooLong(error)) {
    ReportOut("Path too long, skipped: %s\n", path);
  } else if (IsTooManyOpenFiles(error)) {
    ReportOut("%s: Too many open files.\n", path);
  } else if (error == 0 || IsNotFound(error)) {
    ReportOut("%s: No such file or directory.\n", path);
  } else {
    ReportOut("Can't list folder %s: %s\n", path, ErrorText(error).text);
  }
}

// --- Held folders ------------------------------------------------------------

// Lets go of the level kHeldFolders - 1 above newest, which was just
// opened, so that the chain holds at most kHeldFolders folders: the top,
// and the levels from newest up.
void LetGoAbove(Level* newest) {
  Level* level = newest;
  for (int n = 0; n < kHeldFolders - 1 && level != nullptr; ++n) level = level->up;
  if (level == nullptr || level->up == nullptr || level->folder == nullptr || !level->idKnown) return;
  CloseFolder(level->folder);
  level->folder = nullptr;
}

// Opens the let-go level from its held parent: its name there, a folder
// with the identity it was entered with. Returns 0, an error code of the
// opening, or -1 when another folder answers to the name now.
int Reopen(Walk* walk, Level* level) {
  // The level's own path, for the layer's calls that take one.
  char* const end = walk->path + level->pathLength;
  const char cut = *end;
  *end = '\0';
  Folder* folder = OpenSubfolder(level->up->folder, level->name, walk->path, level->viaLink);
  const int error = folder == nullptr ? LastErrorCode() : 0;
  *end = cut;
  if (folder == nullptr) return error;
  FileId now;
  if (GetFolderId(folder, &now) != 0 || now != level->id) {
    CloseFolder(folder);
    return -1;
  }
  level->folder = folder;
  LetGoAbove(level);
  return 0;
}

// Returns level's folder, opened again from its nearest held ancestor when
// it was let go; null, after the line that says why, when the chain down
// to it no longer leads there. walk->path holds level's path.
const Folder* Reach(Walk* walk, Level* level) {
  if (level->folder != nullptr) return level->folder;
  Level* held = level->up;
  while (held->folder == nullptr) held = held->up;  // the top is always held
  for (Level* next = held->down; next != nullptr; next = next->down) {
    const int error = Reopen(walk, next);
    if (error == -1) {
      if (!walk->visitor->quiet) {
        ReportOut("Skipped the rest of folder %s: it was moved or replaced by another program\n", walk->path);
        ++walk->memory->foldersCutShort;
      }
      return nullptr;
    }
    if (error != 0) {
      ReportUnwalkable(walk->path, error, walk->visitor->quiet, walk->memory);
      return nullptr;
    }
    if (next == level) break;
  }
  return level->folder;
}

// --- Listings ----------------------------------------------------------------

// The entries of one folder as its listing named them, "." and ".." left
// out: one after another, each a byte that holds the kind it was listed
// as, then its name and a NUL.
struct Entries {
  HeapPtr<char> bytes;
  std::size_t size = 0;
  std::size_t room = 0;
  bool complete = false;  // every entry listed found room
};

// Appends an entry; false when no memory is left for it.
bool AddEntry(Entries* entries, const char* name, EntryKind kind) {
  const std::size_t length = std::strlen(name) + 2;
  if (entries->room - entries->size < length) {
    const std::size_t room = std::max(entries->room * 2, entries->size + length + 256);
    HeapPtr<char> grown(static_cast<char*>(AllocBytes(room)));
    if (!grown) return false;
    if (entries->size > 0) std::memcpy(grown.get(), entries->bytes.get(), entries->size);
    entries->bytes = std::move(grown);
    entries->room = room;
  }
  char* at = entries->bytes.get() + entries->size;
  *at = static_cast<char>(kind);
  std::memcpy(at + 1, name, length - 1);
  entries->size += length;
  return true;
}

// Takes one listed entry into the Entries of context; false when no memory
// is left for it.
bool TakeEntry(void* context, const char* name, EntryKind kind) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
  auto* entries = static_cast<Entries*>(context);
  if (AddEntry(entries, name, kind)) return true;
  entries->complete = false;
  return false;
}

// Reads the whole listing of folder, whose path is path, into *entries.
// Whether an entry is a link is taken from the listing, before any other
// step: a folder listed as a folder is never entered through a link that
// replaced it afterwards. Returns false after the line that says why it
// cannot be listed.
bool ReadEntries(const Folder* folder, const char* path, bool quiet, WalkMemory* memory, Entries* entries) {
  // The listing ends early only when an entry found no memory.
  entries->complete = true;
  const int error = ReadWholeListing(folder, TakeEntry, entries);
  if (error != 0) {
    ReportUnwalkable(path, error, quiet, memory);
    return false;
  }
  if (!entries->complete) {
    if (!quiet) {
      ReportOut("Can't alloc memory for the listing of %s\n", path);
      ++memory->foldersCutShort;
    }
    return false;
  }
  return true;
}

// --- The walk ----------------------------------------------------------------

WalkCode WalkFolder(Walk* walk, Level* level);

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

// True when the entry name of folder, listed as kind, is a folder to try
// to enter. A quiet walk only counts, so it takes the listing's word for a
// folder or a file and looks only at links and entries of no told kind:
// a name replaced meanwhile makes a count wrong, never a visit go astray,
// and the opening refuses anything but a folder all the same. Every walk
// takes the listing's word for a file, or another entry that is no
// folder: a folder that took such a name after the listing is passed
// over, as one made after the listing is, and nothing is entered that
// was not looked at.
// An entry listed as a folder is opened at once: the opening refuses
// anything else, and only when it fails is the entry looked at (Descend).
bool IsFolderEntry(const Walk* walk, const Folder* folder, const char* name, EntryKind kind) {
  if (kind == EntryKind::kFile || kind == EntryKind::kOther) return false;
  if (kind == EntryKind::kFolder) return true;
  if (walk->visitor->quiet && kind != EntryKind::kLink && kind != EntryKind::kUnknown) return false;
  return IsDirectoryIn(folder, name);
}

// Walks the entry name of parent's folder, whose path walk->path holds,
// when it is a folder not entered before. kind: what the listing named it.
void Descend(Walk* walk, Level* parent, const char* name, EntryKind kind) {
  if (!IsFolderEntry(walk, parent->folder, name, kind)) return;
  const bool listedAsLink = kind == EntryKind::kLink;
  Level level;
  // Opened for listing, so that it lists itself (and a backup search in it
  // lists it again) without a second opening: a folder that may be
  // searched but not read fails here, as its listing would.
  level.folder = OpenSubfolderToList(parent->folder, name, walk->path, listedAsLink);
  if (level.folder == nullptr) {
    const int error = LastErrorCode();
    // An entry listed as a folder that is no folder now is passed over, as
    // the look before the opening would have passed it over.
    if (kind == EntryKind::kFolder && !IsDirectoryIn(parent->folder, name)) return;
    // A folder the walk cannot enter is one whose bases stay as they were.
    ReportUnwalkable(walk->path, error, walk->visitor->quiet, walk->memory);
    return;
  }
  if (EnterFolder(&level, walk->path, walk->memory, walk->visitor->quiet)) {
    level.up = parent;
    level.name = name;
    level.viaLink = listedAsLink;
    level.pathLength = std::strlen(walk->path);
    parent->down = &level;
    LetGoAbove(&level);
    parent->listedJustBefore = false;
    WalkFolder(walk, &level);
    parent->down = nullptr;
  }
  CloseFolder(level.folder);
}

// Walks the entries of level's folder, whose path walk->path holds, from
// the one that starts at from in its listing. Returns WalkCode::kDone, or the
// code that ended the walk of the folder.
WalkCode WalkEntries(Walk* walk, Level* level, const Entries& entries, std::size_t from) {
  level->entries = &entries;
  const std::size_t folderLength = std::strlen(walk->path);
  WalkCode code = WalkCode::kDone;
  for (std::size_t at = from; at < entries.size;) {
    const auto kind = static_cast<EntryKind>(entries.bytes.get()[at]);
    const bool listedAsLink = kind == EntryKind::kLink;
    const char* name = entries.bytes.get() + at + 1;
    at += std::strlen(name) + 2;
    level->next = at;
    walk->path[folderLength] = '\0';
    // A subfolder's walk may have let this level go.
    const Folder* folder = Reach(walk, level);
    if (folder == nullptr) {
      code = WalkCode::kNoFolder;
      break;
    }
    if (!NameEntry(walk, folderLength, name)) continue;
    // A link is followed only to a file of the link's owner or the caller:
    // a user's own mailbox must not lead a visit to another user's files.
    if (listedAsLink && LeadsToAnotherUser(folder, name)) {
      if (!walk->visitor->quiet) ReportOut("Skipped %s: the link leads to a file of another user\n", walk->path);
      continue;
    }
    if (NameMatches(name, walk->wantedName)) {
      const WalkPlace place{walk, level};
      code = walk->visitor->visit(walk->visitor->context, {folder, name, walk->path, &place}, walk->memory);
      level->listedJustBefore = false;
      if (code != WalkCode::kDone) break;
    }
    Descend(walk, level, name, kind);
  }
  walk->path[folderLength] = '\0';
  level->entries = nullptr;
  return code;
}

// Walks the folder of level, whose path walk->path holds.
WalkCode WalkFolder(Walk* walk, Level* level) {
  Entries entries;
  if (!ReadEntries(level->folder, walk->path, walk->visitor->quiet, walk->memory, &entries)) {
    return WalkCode::kNoFolder;
  }
  level->listedJustBefore = true;
  const WalkCode code = WalkEntries(walk, level, entries, 0);
  level->listedJustBefore = false;
  // The entries after a failed visit (or one that found no memory) are not
  // visited; the visitor's line says so, so that the bases left as they
  // were are not passed over without a word.
  const bool cutShort = code == WalkCode::kVisitFailed || code == WalkCode::kNoMemory;
  if (cutShort && !walk->visitor->quiet && walk->visitor->failedVisit != nullptr) {
    ReportOut("Skipped the rest of folder %s after %s\n", walk->path, walk->visitor->failedVisit);
    ++walk->memory->foldersCutShort;
  }
  return code;
}

}  // namespace

bool HoldsFile(const FileIdSet& set, const FileId& id) {
  return set.capacity > 0 && SlotOf(set.slots.get(), set.capacity, id)->used;
}

bool CopyFileIds(const FileIdSet& from, FileIdSet* to) {
  std::unique_ptr<FileIdSet::Slot[]> slots;
  if (from.capacity > 0) {
    slots.reset(new (std::nothrow) FileIdSet::Slot[from.capacity]);
    if (!slots) return false;
    std::copy(from.slots.get(), from.slots.get() + from.capacity, slots.get());
  }
  to->slots = std::move(slots);
  to->capacity = from.capacity;
  to->count = from.count;
  return true;
}

Seen RememberFile(const FileId& id, FileIdSet* set) {
  if (HoldsFile(*set, id)) return Seen::kBefore;
  if ((set->count + 1) * 2 > set->capacity && !GrowSet(set)) return Seen::kNoMemory;
  *SlotOf(set->slots.get(), set->capacity, id) = {id, true};
  ++set->count;
  return Seen::kFirstTime;
}

WalkCode WalkTree(const char* folderPath, const char* wantedName, const WalkVisitor& visitor, WalkMemory* memory) {
  const std::size_t length = std::strlen(folderPath);
  if (length > LongestEntryPath()) {
    if (!visitor.quiet) {
      ReportOut("Path too long, skipped: %s\n", folderPath);
      ++memory->foldersCutShort;
    }
    return WalkCode::kNoFolder;
  }
  HeapPtr<char> path(static_cast<char*>(AllocBytes(EntryPathSize())));
  if (!path) {
    if (!visitor.quiet) {
      ReportOut("Can't alloc %d bytes for entry path\n", static_cast<int>(EntryPathSize()));
      ++memory->foldersCutShort;
    }
    return WalkCode::kNoMemory;
  }
  std::memcpy(path.get(), folderPath, length + 1);
  Level top;
  top.folder = OpenFolder(folderPath);
  if (top.folder == nullptr) {
    ReportUnwalkable(folderPath, LastErrorCode(), visitor.quiet, memory);
    return WalkCode::kNoFolder;
  }
  top.pathLength = length;
  WalkCode code = WalkCode::kDone;
  if (EnterFolder(&top, folderPath, memory, visitor.quiet)) {
    Walk walk{path.get(), wantedName, &visitor, memory};
    code = WalkFolder(&walk, &top);
  }
  CloseFolder(top.folder);
  return code;
}

bool ListedJustBefore(const WalkEntry& entry, bool (*take)(void* context, const char* name, EntryKind kind),
                      void* context) {
  const Level& level = *entry.place->level;
  if (!level.listedJustBefore || level.entries == nullptr || level.folder != entry.folder) return false;
  const Entries& entries = *level.entries;
  for (std::size_t at = 0; at < entries.size;) {
    const auto kind = static_cast<EntryKind>(entries.bytes.get()[at]);
    const char* name = entries.bytes.get() + at + 1;
    at += std::strlen(name) + 2;
    if (!take(context, name, kind)) break;
  }
  return true;
}

bool WalkRestOfTree(const WalkEntry& entry, const WalkVisitor& visitor, WalkMemory* memory) {
  const WalkPlace& place = *entry.place;
  for (const Level* level = place.level; level != nullptr; level = level->up) {
    if (level->folder == nullptr || !level->idKnown) return false;
  }
  HeapPtr<char> path(static_cast<char*>(AllocBytes(EntryPathSize())));
  if (!path) return false;
  Walk rest{path.get(), place.walk->wantedName, &visitor, memory};
  for (const Level* level = place.level; level != nullptr; level = level->up) {
    // The chain's folder is the top of the rest walk's own chain: that walk
    // never lets it go, and lets go only of folders it opened itself.
    Level top;
    top.folder = level->folder;
    top.id = level->id;
    top.idKnown = true;
    top.pathLength = level->pathLength;
    std::memcpy(path.get(), place.walk->path, level->pathLength);
    path.get()[level->pathLength] = '\0';
    WalkEntries(&rest, &top, *level->entries, level->next);
  }
  return true;
}
