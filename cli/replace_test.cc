// The replacement step in-process: its end state and the undoing of a
// failed second step.
#include "cli/replace.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

namespace {

struct Replaced {
  bool ok;
  std::string out;
};

Replaced Replace(const std::string& base, const std::string& backup, const std::string& temp) {
  testing::internal::CaptureStdout();
  bool ok = ReplaceBase(base.c_str(), backup.c_str(), temp.c_str());
  std::fflush(stdout);
  return {ok, testing::internal::GetCapturedStdout()};
}

// Expects out to be one line that starts with prefix and goes on with the
// system's error text.
void ExpectOneLine(const std::string& out, const std::string& prefix) {
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_GT(out.size(), prefix.size() + 1);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(ReplaceBase, PutsTheCopyInPlaceAndKeepsTheBase) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "new"));
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "messages.tmp");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "new");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), "old");
  EXPECT_FALSE(PathExists((dir / "messages.tmp").c_str()));
}

TEST(ReplaceBase, AFailedSecondStepIsUndone) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  // No repaired copy where it is expected: the move onto the base fails
  // after the backup was made.
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "missing.tmp");
  EXPECT_FALSE(r.ok);
  ExpectOneLine(r.out, "Can't rename " + (dir / "missing.tmp") + " to " + (dir / "b.kvb") + ": ");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "old");
  EXPECT_FALSE(PathExists((dir / "b.kvb.old").c_str()));
}

TEST(ReplaceBase, ATakenBackupNameChangesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "old"));
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old", "older"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "new"));
  Replaced r = Replace(dir / "b.kvb", dir / "b.kvb.old", dir / "messages.tmp");
  EXPECT_FALSE(r.ok);
  ExpectOneLine(r.out, "Can't rename " + (dir / "b.kvb") + " to " + (dir / "b.kvb.old") + ": ");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), "old");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), "older");
  EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), "new");
}

}  // namespace
