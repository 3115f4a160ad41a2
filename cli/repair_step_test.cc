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

TEST(RepairInPlace, NoMemoryForTheBackupNameStartsNothing) {
  ScratchDir dir;
  const std::string base = dir / "messages.kvb";
  const std::string original = BaseHeaderBytes(35) + MailBytes("Subject: a\r\n");
  ASSERT_TRUE(WriteFileBytes(base, original));
  Folder* folder = OpenFolderOf(base.c_str());
  ASSERT_NE(folder, nullptr);
  RepairOutcome outcome;
  std::string out;
  std::string err;
  {
    ReportCaptureScope capture;
    SetAllocFailAt(1);  // the backup name is the first buffer asked for
    outcome = RepairInPlace(folder, base.c_str(), "D:\\Attach");
    SetAllocFailAt(0);
    out = capture.text.out;
    err = capture.text.err;
  }
  CloseFolder(folder);
  EXPECT_EQ(outcome, RepairOutcome::kNoMemory);
  // Not a line, and no pass: the pass would have said "It is a KVB file".
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFileBytes(base), original);
  EXPECT_FALSE(Exists(base + ".old"));
}

}  // namespace
