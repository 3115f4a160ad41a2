// The depth-first walk of a folder tree, for every mode that visits the
// message bases of a mailbox: the walk names the entries and descends into
// the subfolders, and its caller's visitor handles each entry whose name is
// the wanted one.
//
// Calling sequence: one WalkMemory for a whole mode; WalkTree for each tree
// (Inbox, then Sent), with the same memory.
#ifndef KVFIX_WALK_WALK_H_
#define KVFIX_WALK_WALK_H_

#include <cstddef>
#include <memory>

#include "platform/file.h"
#include "platform/folder.h"

// A set of file identities, so that the walk looks a file up in constant
// time however many it has met: a hash table with open addressing, which
// doubles when it is half full. Its block comes from the C++ library's heap
// (new without exceptions), as the library's containers' did: the walk's
// memory is not among the tool's named buffers (platform/alloc.h). Filled
// by RememberFile only.
struct FileIdSet {
  struct Slot {
    FileId id;
    bool used;
  };
  std::unique_ptr<Slot[]> slots;
  std::size_t capacity = 0;  // slots in the block: 0 or a power of two
  std::size_t count = 0;     // slots used
};

// What a walk remembers across folders and across the Inbox and Sent walks:
// the folders it has already entered, so that links back up the tree cannot
// make it run for ever.
struct WalkMemory {
  FileIdSet walked;
  // Folders whose bases were not all reached: a visit ended their walk, or
  // they could not be opened or listed (after the line that says why).
  int foldersCutShort = 0;
};

// Whether a file was met before in this run.
enum class Seen { kFirstTime, kBefore, kNoMemory };

// Looks a file up in set and adds it when it is not there.
Seen RememberFile(const FileId& id, FileIdSet* set);

// True when set holds the file id.
bool HoldsFile(const FileIdSet& set, const FileId& id);

// Makes *to a copy of from. Returns false, *to as it was, when no memory
// was had.
bool CopyFileIds(const FileIdSet& from, FileIdSet* to);

// What a walk of a folder, or a visit, came to.
enum class WalkCode {
  kDone,         // go on; every entry was handed over
  kNoFolder,     // the folder cannot be opened or listed
  kVisitFailed,  // a visit failed; the rest of this folder is skipped
  kNoMemory,     // a visit or the walk found no memory it needed; the same
};

// Where a walk stands when it hands an entry over: the chain of folders from
// the tree's top down to the entry's, and in each the entries still to come.
struct WalkPlace;

// One entry whose name is the wanted one, as the walk hands it over.
struct WalkEntry {
  const Folder* folder;    // the folder being listed: the entry is reached through it
  const char* name;        // the entry's name in folder, as listed
  const char* path;        // its full path, for lines
  const WalkPlace* place;  // where the walk stands, while the visit lasts
};

// What the walk calls for every entry whose name is the wanted one (letters
// A-Z matched in either case), before it looks whether the entry is a
// folder to descend into. visit returns WalkCode::kDone to go on; any other
// code ends the walk of that folder, after "Skipped the rest of folder %s
// after %s\n" with the folder's path and the visitor's failedVisit, the
// mode's own words for a visit that failed (a visitor that never fails
// has none).
// A quiet visitor's walk prints nothing of its own (a listing walk, beside
// the walk that does the work and says what it meets).
struct WalkVisitor {
  WalkCode (*visit)(void* context, const WalkEntry& entry, WalkMemory* memory);
  void* context;
  bool quiet = false;
  const char* failedVisit = nullptr;
};

// Walks a folder tree depth first and hands every file named wantedName to
// visitor. Returns what the walk of the tree's top folder came to.
WalkCode WalkTree(const char* folderPath, const char* wantedName, const WalkVisitor& visitor, WalkMemory* memory);

// From inside the visit of entry: when nothing has been visited or walked
// in entry's folder since the walk read its listing, so that the listing
// tells what one read now would, hands each of its entries ("." and ".."
// left out) to take, as ReadWholeListing does, until take returns false,
// and returns true. Otherwise returns false, having handed nothing over.
bool ListedJustBefore(const WalkEntry& entry, bool (*take)(void* context, const char* name, EntryKind kind),
                      void* context);

// Walks, from inside the visit of entry, what the walk that handed it over
// has still to reach in its tree: the entries listed after entry in its
// folder, then in each folder of the chain above, the entries listed after
// the subfolder being walked, in the walk's own order. Every folder is
// listed anew from the chain's open folders; the walk's own state is only
// read. memory is the one the rest walk remembers in: given a copy of the
// walk's folders entered so far, it passes over every folder that the walk
// has walked or is walking, as the walk itself will. Returns false, having
// walked nothing, when a folder of the chain is not held open (a chain
// deeper than the walk holds) or has no known identity.
bool WalkRestOfTree(const WalkEntry& entry, const WalkVisitor& visitor, WalkMemory* memory);

#endif  // KVFIX_WALK_WALK_H_
