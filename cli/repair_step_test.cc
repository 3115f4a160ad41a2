// The repair of one base in place, for what no end-to-end run can reach at
// will: a lack of memory for the backup name.
#include "cli/repair_step.h"

#include <string>

#include <gtest/gtest.h>

#include "base/report.h"
#include "platform/alloc.h"
#include "platform/platform.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

namespace {

struct Captured {
  RepairOutcome outcome;
  std::string out;
  std::string err;
};

// Repairs base in place with the failAt-th buffer of the repair failing.
Captured RepairFailingAt(const std::string& base, BackupNameTime when, long failAt) {
  Folder* folder = OpenFolderOf(base.c_str());
  EXPECT_NE(folder, nullptr);
  Captured c{};
  if (folder == nullptr) return c;
  {
    ReportCaptureScope capture;
    SetAllocFailAt(failAt);
    RepairRun run;
    StartRepairRun(&run, false, false);
    AttachDir attachDir;
    SetPlainAttachDir(&attachDir, "D:\\Attach");
    run.attachDir = &attachDir;
    c.outcome = RepairInPlace(&run, folder, base.c_str(), when);
    SetAllocFailAt(0);
    c.out = capture.text.out;
    c.err = capture.text.err;
  }
  CloseFolder(folder);
  return c;
}

// Single-file mode makes the backup name first: without memory for it no
// pass runs and nothing is printed.
TEST(RepairInPlace, NoMemoryForANameMadeFirstStartsNothing) {
  ScratchDir dir;
  const std::string base = dir / "messages.kvb";
  const std::string original = BaseHeaderBytes(35) + MailBytes("Subject: a\r\n");
  ASSERT_TRUE(WriteFileBytes(base, original));
  const Captured c = RepairFailingAt(base, BackupNameTime::kBeforePass, 1);  // the name is the first buffer
  EXPECT_EQ(c.outcome, RepairOutcome::kNoMemory);
  // Not a line, and no pass: the pass would have said "It is a KVB file".
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(ReadFileBytes(base), original);
  EXPECT_FALSE(Exists(base + ".old"));
}

// The walk makes it after the pass: the pass's lines come first, and the
// base stays as it was, with no backup.
TEST(RepairInPlace, NoMemoryForANameMadeAfterThePassReplacesNothing) {
  ScratchDir dir;
  const std::string base = dir / "messages.kvb";
  const std::string original = BaseHeaderBytes(35) + MailBytes("X-Content-File: C:\\a\\b.doc\r\n");
  bool reached = false;
  for (long failAt = 1; failAt < 200 && !reached; ++failAt) {
    ASSERT_TRUE(WriteFileBytes(base, original));
    const Captured c = RepairFailingAt(base, BackupNameTime::kAfterPass, failAt);
    if (c.outcome != RepairOutcome::kNoMemory) continue;
    reached = true;
    EXPECT_EQ(c.out.rfind("It is a KVB file\n", 0), 0u) << c.out;
    const std::string last = "end of file reached!\n";
    EXPECT_TRUE(c.out.size() >= last.size() && c.out.compare(c.out.size() - last.size(), last.size(), last) == 0)
        << c.out;
    EXPECT_EQ(ReadFileBytes(base), original);
    EXPECT_FALSE(Exists(base + ".old"));
  }
  EXPECT_TRUE(reached) << "no allocation of the repair left the backup name without memory";
}

}  // namespace
