// Every repair can be undone: the backups of a base come in the order of
// the repairs that made them, so that the latest is the one --restore puts
// back, whatever backups were removed or which step was interrupted on the
// way; and --restore puts back only backups of the base's own.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A base with mails that every repair to another folder rewrites.
std::string Original() {
  return BaseHeaderBytes(32) + MailBytes("Subject: one\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\nSubject: two\r\n\r\nsee it\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\nbody\r\n");
}

// The attachment folder of the n-th move of the mailbox.
std::string Move(int n) { return "D:\\Move" + std::to_string(n) + "\\Attach"; }

// Repairs dir/b.kvb for the n-th move; the repair must succeed.
void Repair(const ScratchDir& dir, int n) {
  const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(n)});
  ASSERT_EQ(r.status, 1) << r.out;
}

// The backups of b.kvb in dir, by name.
std::vector<std::string> Backups(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("b.kvb.old", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct OrderCase {
  const char* name;
  int repairsBefore;                // repairs made before the one looked at
  std::vector<std::string> remove;  // backups the user removes then
  std::string backup;               // the name the next repair's backup takes
};

const OrderCase kOrderCases[] = {
    {"first repair", 0, {}, "b.kvb.old"},
    {"second repair", 1, {}, "b.kvb.old.1"},
    {"a backup removed in the middle", 4, {"b.kvb.old.2"}, "b.kvb.old.4"},
    {"the oldest backup removed", 2, {"b.kvb.old"}, "b.kvb.old.2"},
    {"all but the oldest removed", 3, {"b.kvb.old.1", "b.kvb.old.2"}, "b.kvb.old.1"},
    {"every backup removed", 2, {"b.kvb.old", "b.kvb.old.1"}, "b.kvb.old"},
};

// A new backup takes the number above the highest in use, never a gap, so
// that --restore, which takes the highest, puts back the base as it was
// just before the last repair.
TEST(BackupOrder, ANewBackupIsAboveTheHighestAndIsTheOneRestored) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    for (int n = 0; n < c.repairsBefore; ++n) ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
    for (const std::string& name : c.remove) ASSERT_TRUE(fs::remove(dir / name)) << name;
    const std::string before = ReadFileBytes(dir / "b.kvb");
    const std::vector<std::string> kept = Backups(dir);
    ASSERT_NO_FATAL_FAILURE(Repair(dir, c.repairsBefore));
    std::vector<std::string> expected = kept;
    expected.push_back(c.backup);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Backups(dir), expected);
    EXPECT_EQ(ReadFileBytes(dir / c.backup), before);

    const RunResult r = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
    EXPECT_EQ(r.out, "Restored b.kvb from " + c.backup + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), before);
    EXPECT_EQ(Backups(dir), kept);
  }
}

// After N repairs, N restores lead back to the original, each one state
// back; one more finds no backup.
TEST(BackupOrder, NRestoresUndoNRepairs) {
  constexpr int kRepairs = 4;
  ScratchDir dir;
  std::vector<std::string> states{Original()};
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", states.back()));
  for (int n = 0; n < kRepairs; ++n) {
    ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
    states.push_back(ReadFileBytes(dir / "b.kvb"));
    ASSERT_NE(states[n + 1], states[n]);
  }
  for (int n = kRepairs; n > 0; --n) {
    SCOPED_TRACE(n);
    const RunResult r = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
    const std::string backup = n == 1 ? "b.kvb.old" : "b.kvb.old." + std::to_string(n - 1);
    EXPECT_EQ(r.out, "Restored b.kvb from " + backup + "\n");
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), states[n - 1]);
  }
  EXPECT_EQ(Backups(dir), std::vector<std::string>{});
  EXPECT_EQ(Kvfix(dir.path, {"--restore", "-f", "b.kvb"}).out, "No backup of b.kvb, not restored\n");
}

// A run interrupted after its backup step and before it put its repair in
// place leaves the backup name as a second name of the base, which is still
// the original. The rerun takes that name as its own backup: no second name
// of the same bytes is added, and the restores walk the whole chain back.
struct InterruptedCase {
  const char* name;
  int repairsBefore;              // repairs that ran through before the interrupted one
  std::string left;               // the backup name the interrupted run left
  std::vector<std::string> args;  // the rerun
  std::string out;                // its output
};

const std::string kPass = "It is a KVB file\nHeader size is 32\nend of file reached!\n";

const InterruptedCase kInterruptedCases[] = {
    {"first repair", 0, "b.kvb.old", {"-f", "b.kvb", "-p", Move(0)}, kPass},
    {"third repair", 2, "b.kvb.old.2", {"-f", "b.kvb", "-p", Move(2)}, kPass},
    {"dry run", 1, "b.kvb.old.1", {"-n", "-f", "b.kvb", "-p", Move(1)}, ""},
};

TEST(InterruptedBackup, TheRerunTakesItAsItsOwnBackup) {
  for (const InterruptedCase& c : kInterruptedCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> states{Original()};
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", states.back()));
    for (int n = 0; n < c.repairsBefore; ++n) {
      ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
      states.push_back(ReadFileBytes(dir / "b.kvb"));
    }
    std::vector<std::string> expected = Backups(dir);
    fs::create_hard_link(dir / "b.kvb", dir / c.left);
    expected.push_back(c.left);
    std::sort(expected.begin(), expected.end());
    const bool dryRun = c.args[0] == "-n";
    const RunResult r = Kvfix(dir.path, c.args);
    if (dryRun) {
      EXPECT_EQ(r.out.find("Would fail"), std::string::npos) << r.out;
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == states.back());
      EXPECT_EQ(Backups(dir), expected);
      continue;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Backups(dir), expected);
    EXPECT_TRUE(ReadFileBytes(dir / c.left) == states.back());
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") != states.back());
    // Every repair, the interrupted one included, is undone in turn.
    for (std::size_t n = states.size(); n > 0; --n) {
      const RunResult back = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
      EXPECT_EQ(back.status, 1) << back.out;
      EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == states[n - 1]) << n << ": " << back.out;
    }
    EXPECT_EQ(Backups(dir), std::vector<std::string>{});
  }
}

#ifndef _WIN32
// A latest backup name that is a symbolic link to the base is no backup
// step of kvfix's: it is left as it is, and the repair's backup goes above it.
TEST(InterruptedBackup, ALinkToTheBaseIsNotTaken) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
  fs::create_symlink("b.kvb", dir / "b.kvb.old");
  ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
  EXPECT_EQ(fs::symlink_status(dir / "b.kvb.old").type(), fs::file_type::symlink);
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old.1") == Original());
  EXPECT_EQ(Kvfix(dir.path, {"--restore", "-f", "b.kvb"}).out, "Restored b.kvb from b.kvb.old.1\n");
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == Original());
}
#endif

}  // namespace
