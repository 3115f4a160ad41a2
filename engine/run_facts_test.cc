// What a run asks once rather than for every base: the room on the file
// system that the checks remember (RunFacts), taken for the bases after it
// only while it surely holds.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/base_checks.h"
#include "engine/progress.h"
#include "engine/repair_step.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

// A room no file system here has.
constexpr long long kHugeRoom = 1LL << 50;

// Runs the checks of run once for the base at path.
CheckResult CheckOnce(RepairRun* run, const std::string& path) {
  Folder* folder = OpenFolderOf(path.c_str());
  EXPECT_NE(folder, nullptr);
  if (folder == nullptr) return CheckResult::kCopyWouldFail;
  std::FILE* base = OpenForReadingIn(folder, LastPathPart(path.c_str()));
  EXPECT_NE(base, nullptr);
  CheckResult result = CheckResult::kCopyWouldFail;
  if (base != nullptr) {
    const std::string backup = path + ".old";
    HeldLine held;
    result = CheckBase(ChecksOf(run), {folder, path.c_str(), base, backup.c_str(), &held, false});
    EXPECT_EQ(held.text, nullptr) << held.text.get();
    std::fclose(base);
  }
  CloseFolder(folder);
  return result;
}

// True when the folder of the file at path lies on the current
// directory's file system.
bool OnTheCurrentFileSystem(const std::string& path) {
  Folder* folder = OpenFolderOf(path.c_str());
  FileId here;
  FileId there;
  const bool same = folder != nullptr && GetFileId(".", &here) == 0 && GetFolderId(folder, &there) == 0 &&
                    here.device == there.device;
  CloseFolder(folder);
  return same;
}

// The room remembered from before is taken as it stands only when it was
// measured less than a second ago, on the file system of the current
// directory and of the base both, and leaves, after what the repairs
// since may take, more than twice what this base may take and a margin;
// otherwise the file systems are asked again, and what they say decides,
// so that a remembered room never refuses a base.
TEST(RunFacts, TheRoomIsTakenAsRememberedOnlyWhileItSurelyHolds) {
  struct Case {
    const char* name;
    bool known;
    long long free;
    long long ageMs;
    long long spent;
    bool measured;  // the file system was asked again
  };
  const Case cases[] = {
      {"nothing measured yet", false, kHugeRoom, 0, 0, true},
      {"measured just before, far beyond the need", true, kHugeRoom, 0, 0, false},
      {"measured just before, but short", true, 0, 0, 0, true},
      {"measured just before, short by what the repairs since may take", true, kHugeRoom, 0, kHugeRoom, true},
      {"measured over a second ago", true, kHugeRoom, 1500, 0, true},
  };
  ScratchDir dir;
  const std::string base = dir / "messages.kvb";
  const std::string bytes = BaseHeaderBytes(35) + MailBytes("X-Content-File: C:\\a\\b.doc\r\n");
  ASSERT_TRUE(WriteFileBytes(base, bytes));
  // A base elsewhere than the current directory's file system (a scratch
  // folder on another volume) is measured every time.
  const bool oneFileSystem = OnTheCurrentFileSystem(base);
  const auto size = static_cast<long long>(bytes.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairRun run;
    StartRepairRun(&run, false, false, false);
    run.state.facts.roomKnown = c.known;
    run.state.facts.roomFree = c.free;
    run.state.facts.roomMs = SteadyMs() - c.ageMs;
    run.state.facts.spent = c.spent;
    EXPECT_EQ(CheckOnce(&run, base), CheckResult::kClear);
    EXPECT_TRUE(run.state.facts.roomKnown);
    if (c.measured || !oneFileSystem) {
      // What the file system says now: some room, not the remembered one;
      // and the copy, with a copy beside the base and a copied backup
      // where this file system needs them.
      EXPECT_NE(run.state.facts.roomFree, kHugeRoom);
      EXPECT_GT(run.state.facts.roomFree, 0);
      EXPECT_GE(run.state.facts.spent, size);
      EXPECT_LE(run.state.facts.spent, 3 * size);
    } else {
      EXPECT_EQ(run.state.facts.roomFree, kHugeRoom);
      // The copy, a copy beside the base and a copied backup at most.
      EXPECT_EQ(run.state.facts.spent, 3 * size);
    }
  }
}

}  // namespace
