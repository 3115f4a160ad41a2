// End-to-end runs with --summary: one last line of counts.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/extensions.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// --summary adds one last line to a real run and changes nothing else: not
// its other lines, not its status, not a dry run.
TEST(Summary, CountsWhatBecameOfEveryBase) {
  ScratchDir dir;
  fs::create_directories(dir / "Box/Inbox/a");
  fs::create_directories(dir / "Box/Inbox/b");
  fs::create_directories(dir / "Box/Sent");
  fs::create_directories(dir / "Box/Attach");
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/messages.kvb", PreviewBase()));  // 4 values change
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/b/messages.kvb", "not a base"));   // fails, cuts b short
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb",
                             BaseHeaderBytes(32) + MailBytes("X-Content-File: E:\\New\\x.doc\r\n")));
  ScratchDir plainDir;
  fs::copy(dir / "Box", plainDir / "Box", fs::copy_options::recursive);

  const RunResult plain = Kvfix(plainDir.path, {"-a", "Box", "-p", "E:\\New"});
  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\New", "--summary"});
  const std::string last = "Summary: 1 repaired, 1 unchanged, 1 failed, 1 folders cut short; 4 values rewritten\n";
  EXPECT_EQ(r.out, plain.out + last);
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(Snapshot(dir.path), Snapshot(plainDir.path));

  // A rerun finds nothing left to change; a dry run keeps its own summary.
  const RunResult again = Kvfix(dir.path, {"--summary", "-a", "Box", "-p", "E:\\New"});
  EXPECT_NE(again.out.find(
                "Done.\nSummary: 0 repaired, 2 unchanged, 1 failed, 1 folders cut short; 0 values rewritten\n"),
            std::string::npos)
      << again.out;
  const RunResult dry = Kvfix(dir.path, {"--summary", "-n", "-a", "Box", "-p", "E:\\New"});
  EXPECT_EQ(CountLines(dry.out, "Summary: "), 0) << dry.out;
  EXPECT_EQ(CountLines(dry.out, "Dry run: "), 1) << dry.out;

  // Single-file mode: the same line, and its status as without it.
  ASSERT_TRUE(WriteFileBytes(dir / "one.kvb", PreviewBase()));
  const RunResult single = Kvfix(dir.path, {"-f", "one.kvb", "-p", "E:\\New", "--summary"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out,
            "It is a KVB file\nHeader size is 32\nend of file reached!\n"
            "Summary: 1 repaired, 0 unchanged, 0 failed, 0 folders cut short; 4 values rewritten\n");
}

}  // namespace
