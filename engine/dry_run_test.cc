/*
 * Checks the text a dry run prints for values it would rewrite, and the totals it ends with. One
 * test feeds PreviewText a table of strings; the other drives a tally through two bases in the
 * order the repair uses and compares the captured output.
 */
#include "engine/dry_run.h"

#include <string>

#include <gtest/gtest.h>

#include "report/report.h"

namespace {

TEST(DryRun, PreviewJoinsLeadPathAndTrailAndEscapesControlBytes) {
  struct Case {
    const char* name;
    std::string lead;
    std::string path;
    std::string trail;
    std::string shown;
  };
  // The explicit lengths 9 and 5 count raw bytes; without the 5, the string would end at its NUL
  // and lose the c.
  const Case cases[] = {
      {"plain path", "", "C:\\Old\\Attach\\a.doc", "", "C:\\Old\\Attach\\a.doc"},
      {"lead and trail", "x ", "E:\\new", " ; size=1", "x E:\\new ; size=1"},
      {"control bytes", "", std::string("a\nb\r\tc\x01\x7f\x1f", 9), "", "a\\nb\\r\\tc\\x01\\x7F\\x1F"},
      {"a NUL among decoded bytes", "", std::string("a\nb\0c", 5), "", "a\\nb\\x00c"},
      {"bytes above 0x7F stay", "", "D:\\\xC3\xA9t\xC3\xA9.pdf", "", "D:\\\xC3\xA9t\xC3\xA9.pdf"},
      {"an escaped byte in the trail", "", "a", "\t", "a\\t"},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeapPtr<char> shown = PreviewText(c.lead, c.path, c.trail);
    // A null result ends the test here, before the next line reads through it.
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(std::string(shown.get()), c.shown);
  }
}

// A plain value's change as the rewriting hands it over.
ValueChange PlainChange(std::string_view from, std::string_view to) { return {from, to, {}, from, to, {}}; }

TEST(DryRun, CountsOnlyChangedValuesAndOnlyThePassesThatRanThrough) {
  RepairTally tally;
  ReportCaptureScope capture;
  DryRunBaseReached(&tally);
  DryRunBeginBase(&tally);
  DryRunMail(&tally, true);
  DryRunMail(&tally, false);
  DryRunValue(&tally, PlainChange("C:\\a\\x", "E:\\x"));
  DryRunValue(&tally, PlainChange("E:\\x", "E:\\x"));  // already in place
  DryRunBaseDone(&tally);
  // A pass that did not run through adds its base but none of its counts.
  DryRunBaseReached(&tally);
  // DryRunBaseDone is left out for this base, so its mail and value stay out of the totals: 2
  // mails, not 3, though its preview line is already printed.
  DryRunBeginBase(&tally);
  DryRunMail(&tally, true);
  DryRunValue(&tally, PlainChange("C:\\y", "E:\\y"));
  DryRunSummary(tally);
  EXPECT_EQ(capture.text.out,
            "Would rewrite: C:\\a\\x -> E:\\x\nWould rewrite: C:\\y -> E:\\y\n"
            "Dry run: 2 bases, 2 mails, 1 to rewrite, 1 values; nothing was written\n");
}

}  // namespace
