// The repair of one base in place, for what no end-to-end run can reach at
// will: a lack of memory for the backup name.
#include "engine/repair_step.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "platform/folder.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

struct Captured {
  RepairOutcome outcome;
  std::string out;
  std::string err;
};

// Repairs base in place with the failAt-th buffer of the repair failing.
Captured RepairFailingAt(const std::string& base, long failAt) {
  Folder* folder = OpenFolderOf(base.c_str());
  EXPECT_NE(folder, nullptr);
  Captured c{};
  if (folder == nullptr) return c;
  {
    ReportCaptureScope capture;
    SetAllocFailAt(failAt);
    RepairRun run;
    StartRepairRun(&run, false, false, false);
    AttachDir attachDir;
    SetPlainAttachDir(&attachDir, "D:\\Attach");
    run.settings.attachDir = &attachDir;
    c.outcome = RepairInPlace(&run, folder, base.c_str());
    SetAllocFailAt(0);
    c.out = capture.text.out;
    c.err = capture.text.err;
  }
  CloseFolder(folder);
  return c;
}

// The backup name is made before anything else: without memory for it no
// pass runs and nothing is printed.
TEST(RepairInPlace, NoMemoryForTheBackupNameStartsNothing) {
  ScratchDir dir;
  const std::string base = dir / "messages.kvb";
  const std::string original = BaseHeaderBytes(35) + MailBytes("X-Content-File: C:\\a\\b.doc\r\n");
  ASSERT_TRUE(WriteFileBytes(base, original));
  const Captured c = RepairFailingAt(base, 1);  // the name is the first buffer
  EXPECT_EQ(c.outcome, RepairOutcome::kNoMemory);
  // Not a line, and no pass: the pass would have said "It is a KVB file".
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(ReadFileBytes(base), original);
  EXPECT_FALSE(Exists(base + ".old"));
}

}  // namespace
