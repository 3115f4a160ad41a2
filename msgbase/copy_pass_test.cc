// The copy pass in-process: its result codes and the lines of failures that
// an end-to-end run cannot provoke.
#include "tests/support/repair_by_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

struct PassRun {
  CopyResult result;
  std::string out;
};

// Runs the pass on bytes (no file when bytes is null), with the n-th
// allocation failing when failAt is not 0.
PassRun RepairBytes(const std::string* bytes, long failAt = 0) {
  ScratchDir dir;
  const std::string input = dir / "pass-test.kvb";
  const std::string output = dir / "pass-test.tmp";
  if (bytes != nullptr) WriteFileBytes(input, *bytes);
  ReportCapture printed;
  BeginReportCapture(&printed);
  SetAllocFailAt(failAt);
  CopyResult result = RepairMessageBase(input.c_str(), output.c_str(), "D:\\A");
  SetAllocFailAt(0);
  EndReportCapture();
  PassRun run{result, printed.out};
  if (bytes != nullptr && result == CopyResult::kOk) {
    EXPECT_EQ(ReadFileBytes(output), *bytes);
  }
  return run;
}

// Runs the pass on base once for each case, the case's allocation failing,
// and expects kOutOfMemory with the case's line last.
struct FailureCase {
  long failAt;
  std::string lastLine;
};
void ExpectOutOfMemoryLines(const std::string& base, const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.failAt);
    PassRun run = RepairBytes(&base, c.failAt);
    EXPECT_EQ(run.result, CopyResult::kOutOfMemory);
    ASSERT_GE(run.out.size(), c.lastLine.size());
    EXPECT_EQ(run.out.substr(run.out.size() - c.lastLine.size()), c.lastLine);
  }
}

TEST(CopyPass, ResultCodes) {
  const std::string good = BaseHeaderBytes(12) + MailBytes("one\r\n") + MailBytes("two\r\n");
  const std::string foreign = "not a base at all";
  const std::string zeroBlock = BaseHeaderBytes(8).replace(4, 1, std::string(1, '\0'));
  EXPECT_EQ(RepairBytes(&good).result, CopyResult::kOk);
  EXPECT_EQ(RepairBytes(nullptr).result, CopyResult::kIoFailure);
  EXPECT_EQ(RepairBytes(&foreign).result, CopyResult::kNotABase);
  EXPECT_EQ(RepairBytes(&zeroBlock).result, CopyResult::kOutOfMemory);
}

TEST(CopyPass, EveryBufferThatCannotBeHadEndsThePassWithItsLine) {
  const std::string base = BaseHeaderBytes(12) + MailBytes("one\r\n") + MailBytes("two\r\n");
  // Allocations in order: the header block's buffer, then the block of
  // mails, as long as the mails and a free byte (at least 97 bytes).
  ExpectOutOfMemoryLines(base, {
                                   {1, "Can't alloc 12 bytes for header\n"},
                                   {2, "Can't alloc 107 bytes for mail text\n"},
                               });
}

TEST(CopyPass, MailLargerThanTheBlockGetsABufferOfItsOwnThatIsNamedWhenMissing) {
  // A mail of 2 MiB, more than the block of 1 MiB in which the mails are
  // read, is read into a buffer of its own.
  std::string big(2 << 20, 'a');
  big[big.size() - 2] = '\r';
  big[big.size() - 1] = '\n';
  const std::string base = BaseHeaderBytes(12) + MailBytes(big) + MailBytes("two\r\n");
  PassRun clean = RepairBytes(&base);
  EXPECT_EQ(clean.result, CopyResult::kOk);
  ExpectOutOfMemoryLines(base, {
                                   {1, "Can't alloc 12 bytes for header\n"},
                                   {2, "Can't alloc 1048577 bytes for mail text\n"},
                                   {3, "Can't alloc 2097153 bytes for mail text\n"},
                               });
}

TEST(CopyPass, TheSecondBufferOfTheBlockIsNamedWhenMissing) {
  // Twelve mails of 100,000 bytes: the eleventh crosses the end of the
  // block of 1 MiB and moves to the block's second buffer, taken then,
  // while the mails before it are written from the first.
  std::string text(100000, 'a');
  text.replace(text.size() - 2, 2, "\r\n");
  std::string base = BaseHeaderBytes(12);
  for (int i = 0; i < 12; ++i) base += MailBytes(text);
  EXPECT_EQ(RepairBytes(&base).result, CopyResult::kOk);
  ExpectOutOfMemoryLines(base, {{3, "Can't alloc 1048577 bytes for mail text\n"}});
}

}  // namespace
