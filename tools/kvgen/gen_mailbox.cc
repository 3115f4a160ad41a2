/*
 * Builds a mailbox on disk: the Inbox, Sent and Attach directories, a tree of subfolders under the
 * first two, and one sample base in every mail folder. The layout is settled first, with all
 * folders collected in a list, and the bases are written from that list afterwards. The first
 * failure ends the run and leaves on disk what was already made.
 */
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "tools/kvgen/gen.h"
#include "tools/kvgen/gen_internal.h"

namespace {

namespace fs = std::filesystem;

const char* const kFolderNames[] = {
    "Work",    "Family",  "Friends", "Projects",     "Travel",        "Receipts",  "Newsletters",
    "Clients", "Taxes",   "Photos",  "Archive 2005", "Archive 2006",  "Old Stuff", "Garden Club",
    "Orders",  "Support", "School",  "Bank",         "Mailing Lists", "Holidays",
};
constexpr std::uint32_t kFolderNameCount = sizeof kFolderNames / sizeof kFolderNames[0];

// Base names other than "messages.kvb" that the folder walk must still take.
const char* const kMixedCaseNames[] = {"Messages.KVB", "MESSAGES.KVB", "Messages.kvb", "messages.KVB"};

// depth is 0 for Inbox and Sent and one more than the parent's below them; kind is inherited from
// the parent.
struct Folder {
  fs::path path;
  std::uint32_t depth;
  FolderKind kind;
};

bool MakeDir(const fs::path& path, GenReport* report) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // The result of create_directories is no use here, since it is false for a directory that
  // already exists. The error code and a fresh look at the path decide instead.
  if (ec || !fs::is_directory(path, ec)) {
    report->failedPath = path.string();
    return false;
  }
  return true;
}

bool WriteAttachFiles(const fs::path& attach, Rng* rng, GenReport* report) {
  for (int i = 0; i < 6 && i < kAttachNameCount; ++i) {
    std::string bytes;
    std::uint32_t lines = Between(rng, 2, 12);
    for (std::uint32_t k = 0; k < lines; ++k) {
      bytes += "Sample attachment ";
      bytes += kAttachNames[i];
      bytes += ", line ";
      bytes += std::to_string(k + 1);
      bytes += ".\r\n";
    }
    fs::path file = attach / kAttachNames[i];
    if (!WriteFileBytes(file.string(), bytes)) {
      report->failedPath = file.string();
      return false;
    }
  }
  return true;
}

bool WriteMailbox(const std::string& dir, const MailboxShape& shape, bool demo, GenReport* report) {
  Rng rng = MakeRng(shape.seed, 4);
  const fs::path root(dir);
  const fs::path attach = root / "Attach";
  if (!MakeDir(root / "Inbox", report) || !MakeDir(root / "Sent", report) || !MakeDir(attach, report)) return false;
  // Draws from the same Rng as the owner and the folder layout, so a change to the number of
  // attachment lines drawn changes both.
  if (!WriteAttachFiles(attach, &rng, report)) return false;

  TextPool pool = MakeTextPool(shape.seed);
  const Person& owner = PickPerson(&rng);
  BaseShape base;
  base.mails = shape.mails;
  base.minText = demo ? 300 : 400;
  base.maxText = demo ? 1200 : 4000;
  SampleBaseStyle style;
  style.pool = &pool;
  style.owner = &owner;
  style.demo = demo;

  std::vector<Folder> folders;
  folders.push_back({root / "Inbox", 0, FolderKind::kInbox});
  folders.push_back({root / "Sent", 0, FolderKind::kSent});
  // Folders that may still take children, per tree.
  std::vector<std::size_t> open[2] = {{0}, {1}};
  // Full paths in use. The same name may appear under different parents, but not twice under one.
  std::set<std::string> taken;
  std::uint32_t depth = shape.depth < 1 ? 1 : shape.depth;
  for (std::uint32_t i = 0; i < shape.folders; ++i) {
    std::size_t parent;
    // With a depth of 3, the first three folders are nested under Inbox, so the deepest level
    // exists whenever there are enough folders.
    if (i < depth) {
      parent = i == 0 ? 0 : folders.size() - 1;  // one chain down to the deepest level
    } else {
      // About one in three of the remaining folders goes to the Sent tree. Entries are never
      // removed and each list starts with its root, so there is always a candidate.
      std::vector<std::size_t>& candidates = open[Chance(&rng, 1, 3) ? 1 : 0];
      parent = candidates[Below(&rng, static_cast<std::uint32_t>(candidates.size()))];
    }
    Folder folder{fs::path(), folders[parent].depth + 1, folders[parent].kind};
    std::string name = kFolderNames[Below(&rng, kFolderNameCount)];
    folder.path = folders[parent].path / name;
    // The insert in the condition both tests and claims the path. Repeats become "Work 2", "Work
    // 3" and so on.
    for (int n = 2; !taken.insert(folder.path.generic_string()).second; ++n) {
      folder.path = folders[parent].path / (name + " " + std::to_string(n));
    }
    if (!MakeDir(folder.path, report)) return false;
    folders.push_back(folder);
    // A folder at the depth limit is never offered as a parent. Indexes are stored because they
    // stay valid when the folders vector grows.
    if (folder.depth < depth) open[folder.kind == FolderKind::kSent ? 1 : 0].push_back(folders.size() - 1);
  }

  // Indexes 3, 11, 19 and 27 take the four mixed-case names in turn, and 35 starts over with the
  // first.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Every eighth base, from the fourth on, carries its name in other letter case.
    const char* fileName = i % 8 == 3 ? kMixedCaseNames[(i / 8) % 4] : "messages.kvb";
    // Each base has a stream of its own, so its seed depends on the mailbox seed and its index,
    // not on how many draws the layout used.
    Rng seedRng = MakeRng(shape.seed, 100 + i);
    base.seed = NextU64(&seedRng);
    style.folder = folders[i].kind;
    if (!WriteSampleBase((folders[i].path / fileName).string(), base, style, report)) return false;
  }
  return true;
}

}  // namespace

bool GenerateMailbox(const std::string& dir, const MailboxShape& shape, GenReport* report) {
  return WriteMailbox(dir, shape, false, report);
}

bool GenerateDemoMailbox(const std::string& dir, GenReport* report) {
  MailboxShape shape;
  shape.mails = 4;
  return WriteMailbox(dir, shape, true, report);
}
