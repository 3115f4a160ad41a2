/*
 * Pins the dry run's preview text, its two-stage counting and its refusal lines. Printed lines are
 * captured and compared whole, so wording and order both matter. Where the replacement checks need
 * real files, a scratch folder holds them.
 */
#include "cli/dry_run.h"

#include <string>

#include <gtest/gtest.h>

#include "base/report.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

namespace {

TEST(DryRun, PreviewDecodesEncodedWordsAndEscapesControlBytes) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"plain path", "C:\\Old\\Attach\\a.doc", "C:\\Old\\Attach\\a.doc"},
      {"encoded word", "=?utf-8?B?QzpcT2xkXGEuZG9j?=", "C:\\Old\\a.doc"},
      {"small b, text around", "x =?koi8-r?b?RTpcbmV3?= y", "x E:\\new y"},
      {"two words", "=?utf-8?B?QTpc?==?utf-8?B?Yi50eHQ=?=", "A:\\b.txt"},
      {"control bytes", std::string("a\nb\r\tc\x01\x7f\x1f", 9), "a\\nb\\r\\tc\\x01\\x7F\\x1F"},
      {"decoded line feed and NUL", "=?utf-8?B?YQpiAGM=?=", "a\\nb\\x00c"},
      {"bytes above 0x7F stay", "D:\\\xC3\xA9t\xC3\xA9.pdf", "D:\\\xC3\xA9t\xC3\xA9.pdf"},
      {"word without an end", "=?utf-8?B?QzpcT2xk", "=?utf-8?B?QzpcT2xk"},
      {"no B marker", "=?utf-8?Q?abc?=", "=?utf-8?Q?abc?="},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes the size along with the bytes, and compares with a std::string, so a NUL decoded from
    // a word has to show up as \x00 and cannot end the text early.
    EXPECT_EQ(PreviewText(c.value.data(), c.value.size()), c.shown);
  }
}

// The first base leaves 2 mails, 1 changed and 1 value pending; the second DryRunBeginBase drops
// them, so the summary shows only the second base's 1, 1 and 1.
TEST(DryRun, CountsOnlyChangedValuesAndOnlyForBasesThatPassed) {
  DryRunTally tally;
  ReportCaptureScope capture;
  DryRunBeginBase(&tally);
  DryRunMail(&tally, true);
  DryRunMail(&tally, false);
  // Its line is printed at once, so it stays in the expected output although its count is dropped
  // later.
  DryRunValue(&tally, "C:\\a\\x", 6, "E:\\x", 4);
  DryRunValue(&tally, "E:\\x", 4, "E:\\x", 4);  // already in place
  // A base whose pass failed does not count: the next one starts afresh.
  DryRunBeginBase(&tally);
  DryRunMail(&tally, true);
  DryRunValue(&tally, "C:\\y", 4, "E:\\y", 4);
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", "base"));
  // The base exists and neither other name is taken, so the check passes and moves the pending
  // counts to the totals.
  EXPECT_TRUE(DryRunCheckReplacement(&tally, (dir / "b.kvb").c_str(), (dir / "b.kvb.old").c_str(),
                                     (dir / "messages.tmp").c_str()));
  DryRunSummary(tally);
  EXPECT_EQ(capture.text.out,
            "Would rewrite: C:\\a\\x -> E:\\x\nWould rewrite: C:\\y -> E:\\y\n"
            "Dry run: 1 bases, 1 mails, 1 to rewrite, 1 values; nothing was written\n");
}

TEST(DryRun, NamesTheFirstReasonWhyTheReplacementWouldFail) {
  ScratchDir dir;
  const std::string base = dir / "b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, "base"));
  struct Case {
    const char* name;
    std::string backup;
    std::string temp;
    std::string line;
  };
  // The last two cases share this taken backup name. In the last one the base is also the
  // temporary output, so two reasons apply and the expected line fixes which is named first.
  ASSERT_TRUE(WriteFileBytes(dir / "taken.old", "old"));
  const Case cases[] = {
      {"nothing in the way", dir / "b.kvb.old", dir / "messages.tmp", ""},
      {"backup name taken", dir / "taken.old", dir / "messages.tmp",
       "Would fail: Can't rename " + base + " to " + (dir / "taken.old") + ": the backup name is taken\n"},
      {"the base is the temporary output", dir / "taken.old", base,
       "Would fail: Input and output are the same file: " + base + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DryRunTally tally;
    ReportCaptureScope capture;
    const bool clear = DryRunCheckReplacement(&tally, base.c_str(), c.backup.c_str(), c.temp.c_str());
    EXPECT_EQ(capture.text.out, c.line);
    EXPECT_EQ(clear, c.line.empty());
    // A refused base joins the totals just as one that passes does.
    EXPECT_EQ(tally.bases, 1);
  }
  // The checks must leave the disk alone: the base keeps its bytes, and the free backup name of
  // the first case is still free.
  EXPECT_EQ(ReadFileBytes(base), "base");
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
}

}  // namespace
