// The set of file identities that a walk remembers: every identity found
// again after the set has grown. (A growth without memory is reached by the
// process-wide allocation faults.)
#include "cli/walk.h"

#include <cstdint>

#include <gtest/gtest.h>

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

}  // namespace
