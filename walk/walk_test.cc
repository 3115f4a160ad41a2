// The set of file identities that a walk remembers: every identity found
// again after the set has grown. (A growth without memory is reached by the
// process-wide allocation faults.) The rest of a walk, as a walk under way
// has still to reach it.
#include "walk/walk.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

// Identities as one device numbers its files (dense indexes) and as two
// devices with the same indexes give them.
FileId IdOf(int i) { return {static_cast<std::uint64_t>(i % 3), static_cast<std::uint64_t>(i / 3)}; }

TEST(FileIdSet, RemembersEveryFileOnceAcrossItsGrowth) {
  FileIdSet set;
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_FALSE(HoldsFile(set, IdOf(i))) << i;
    ASSERT_EQ(RememberFile(IdOf(i), &set), Seen::kFirstTime) << i;
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(HoldsFile(set, IdOf(i))) << i;
    EXPECT_EQ(RememberFile(IdOf(i), &set), Seen::kBefore) << i;
  }
  EXPECT_FALSE(HoldsFile(set, IdOf(kFiles)));
  EXPECT_EQ(set.count, static_cast<std::size_t>(kFiles));
}

// A visitor that records the path of every entry it is handed.
WalkCode RecordPath(void* context, const WalkEntry& entry, WalkMemory* /* memory */) {
  static_cast<std::vector<std::string>*>(context)->push_back(entry.path);
  return WalkCode::kDone;
}

// What a walk met, and at each entry what a quiet rest walk found from
// there; none where the rest walk could not tell.
struct RestProbe {
  std::vector<std::string> visited;
  std::vector<std::optional<std::vector<std::string> > > rests;
};

// The visitor of the walk under test: records the entry, then walks the
// rest from it, quietly and in a copy of the walk's memory, as a listing
// for the progress line does.
WalkCode RecordWithRest(void* context, const WalkEntry& entry, WalkMemory* memory) {
  auto* probe = static_cast<RestProbe*>(context);
  probe->visited.push_back(entry.path);
  WalkMemory rest;
  std::vector<std::string> found;
  const bool told =
      CopyFileIds(memory->walked, &rest.walked) && WalkRestOfTree(entry, {RecordPath, &found, true}, &rest);
  probe->rests.push_back(told ? std::optional(found) : std::nullopt);
  return WalkCode::kDone;
}

// From every entry of a walk, the rest walk finds exactly the entries that
// the walk goes on to hand over, in its order: the rest of the entry's
// folder, deeper folders, the rest of every folder above, links into
// folders walked before and not yet walked, and a link back up the tree
// counted never. The walk itself meets what it meets without them; and
// from deeper than the folders it holds open, the rest walk declines.
TEST(WalkRest, FindsWhatTheWalkStillReaches) {
  namespace fs = std::filesystem;
  ScratchDir dir;
  const std::string top = dir / "T";
  std::string deep = top + "/e";
  for (int level = 1; level <= 20; ++level) deep += "/" + std::to_string(level % 10);
  for (const std::string& folder : {top + "/a/x/deeper", top + "/a/y", top + "/b", top + "/c", top + "/d", deep}) {
    fs::create_directories(folder);
  }
  for (const std::string& base : {top + "/messages.kvb", top + "/a/messages.kvb", top + "/a/x/messages.kvb",
                                  top + "/a/x/deeper/messages.kvb", top + "/a/y/messages.kvb", top + "/b/messages.kvb",
                                  top + "/d/MESSAGES.KVB", top + "/d/messages.kvb", deep + "/messages.kvb"}) {
    ASSERT_TRUE(WriteFileBytes(base, "base"));
  }
#ifndef _WIN32
  fs::create_directory_symlink("../a", top + "/b/to_a");
  fs::create_directory_symlink("..", top + "/c/loop");
  fs::create_directory_symlink("../d", top + "/a/y/to_d");
#endif

  ReportCaptureScope capture;  // the walk's own lines
  std::vector<std::string> plain;
  WalkMemory plainMemory;
  ASSERT_EQ(WalkTree(top.c_str(), "messages.kvb", {RecordPath, &plain}, &plainMemory), WalkCode::kDone);
  RestProbe probe;
  WalkMemory memory;
  ASSERT_EQ(WalkTree(top.c_str(), "messages.kvb", {RecordWithRest, &probe}, &memory), WalkCode::kDone);

  EXPECT_EQ(probe.visited, plain);
#ifdef _WIN32
  ASSERT_EQ(probe.visited.size(), 8u);  // the two names of d's base name one file
#else
  ASSERT_EQ(probe.visited.size(), 9u);
#endif
  for (std::size_t at = 0; at < probe.visited.size(); ++at) {
    const std::string& path = probe.visited[at];
    SCOPED_TRACE(path);
    if (path.compare(top.size(), 3, kSep + "e" + kSep) == 0) {
      EXPECT_FALSE(probe.rests[at].has_value());
      continue;
    }
    ASSERT_TRUE(probe.rests[at].has_value());
    EXPECT_EQ(*probe.rests[at], std::vector<std::string>(probe.visited.begin() + at + 1, probe.visited.end()));
  }
}

}  // namespace
