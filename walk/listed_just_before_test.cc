// The walk's listing of a base's folder, handed to the visit of the base
// (ListedJustBefore) for its backups only while nothing has happened in the
// folder since it was read.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/folder.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"
#include "walk/walk.h"

namespace {

// What a visitor saw of the walk's listing at each base.
struct Seen {
  std::string path;
  bool listed = false;             // the listing was handed over
  std::vector<std::string> names;  // its entries
};

bool TakeName(void* context, const char* name, EntryKind /* kind */) {
  static_cast<Seen*>(context)->names.push_back(name);
  return true;
}

WalkCode SeeListing(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  Seen seen;
  seen.path = entry.path;
  seen.listed = ListedJustBefore(entry, TakeName, &seen);
  static_cast<std::vector<Seen>*>(context)->push_back(seen);
  return WalkCode::kDone;
}

// The listing is handed over only at the first base of a folder met
// before any of its subfolders was walked: once a base was visited, or a
// subfolder walked, a listing read now could tell more (a backup a repair
// made), and the backups are listed afresh.
TEST(RunFacts, TheWalksListingIsHandedOverOnlyBeforeAnythingHappenedInTheFolder) {
  ScratchDir dir;
  const std::string inbox = dir / "Inbox";
  std::filesystem::create_directories(inbox + kSep + "Sub");
  for (const char* name : {"messages.kvb", "MESSAGES.KVB", "messages.kvb.old.3"}) {
    ASSERT_TRUE(WriteFileBytes(inbox + kSep + name, "x"));
  }
  ASSERT_TRUE(WriteFileBytes(inbox + kSep + "Sub" + kSep + "messages.kvb", "x"));
  // Where names are told apart without their letter case, the second name
  // is the first file.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) entries += entry.path().empty() ? 0 : 1;
  std::vector<Seen> seen;
  WalkMemory memory;
  ASSERT_EQ(WalkTree(inbox.c_str(), "messages.kvb", {SeeListing, &seen}, &memory), WalkCode::kDone);
  const std::string sub = inbox + kSep + "Sub" + kSep + "messages.kvb";
  ASSERT_EQ(seen.size(), entries - 1);  // every base, but not the backup; Sub's base instead of Sub
  bool subWalked = false;
  bool visitedHere = false;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.path);
    if (s.path == sub) {
      // The first and only base of its folder.
      EXPECT_TRUE(s.listed);
      EXPECT_EQ(s.names, std::vector<std::string>{"messages.kvb"});
      subWalked = true;
      continue;
    }
    EXPECT_EQ(s.listed, !subWalked && !visitedHere);
    if (s.listed) {
      EXPECT_EQ(s.names.size(), entries);
    }
    visitedHere = true;
  }
}

}  // namespace
