// The copy pass in-process: its result codes and the lines of failures that
// an end-to-end run cannot provoke.
#include "tests/support/repair_by_path.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base_lines.h"
#include "msgbase/attach_dir.h"
#include "msgbase/copy_pass.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/stream.h"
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

// Makes the output file of a pass that asks for it at its first changed
// mail.
struct LaterOutput {
  std::string path;
  FileHandle kept = kNoFile;
  int opened = 0;
};
std::FILE* OpenLater(void* context) {
  auto* output = static_cast<LaterOutput*>(context);
  ++output->opened;
  return CreateOutputFile(output->path.c_str(), &output->kept);
}

struct LaterRun {
  CopyResult result;
  bool changed;
  int opened;
  std::string out;
};

// Runs the pass as the run does, over an open base whose output is made at
// the first mail that changes, with the n-th allocation failing when
// failAt is not 0; talk is the run's (its lines captured) unless silent.
LaterRun PassLater(const std::string& bytes, long failAt = 0, bool silent = false) {
  ScratchDir dir;
  const std::string input = dir / "later.kvb";
  EXPECT_TRUE(WriteFileBytes(input, bytes));
  LaterOutput output{dir / "later.tmp"};
  AttachDir attach;
  SetPlainAttachDir(&attach, "D:\\A");
  const PassWatch none;
  LaterRun run{};
  ReportCaptureScope capture;
  BaseTalk talk = BaseLines();
  SetAllocFailAt(failAt);
  run.result =
      CopyMessageBase({input.c_str(), OpenForReading(input.c_str()), output.path.c_str(), {OpenLater, &output}},
                      &attach, none, &run.changed, silent ? nullptr : &talk);
  SetAllocFailAt(0);
  PrintBaseNote(talk.failure);
  CloseFile(output.kept);
  run.opened = output.opened;
  run.out = capture.text.out;
  return run;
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

TEST(CopyPass, TheBufferOfAnUnreadableTailIsNamedWhenMissing) {
  // Allocations: the header block's buffer, the block of mails, then the
  // buffer through which the bytes after the last mail are carried over.
  const std::string base = BaseHeaderBytes(12) + MailBytes("one\r\n") + "no mail here";
  EXPECT_EQ(RepairBytes(&base).result, CopyResult::kOk);
  ExpectOutOfMemoryLines(base, {{3, "Can't alloc 1048576 bytes for unreadable tail\n"}});
}

// The failures whose line names a file, and the one that names none.
TEST(CopyPass, FailuresThatNameTheirFile) {
  ScratchDir dir;
  const std::string input = dir / "in.kvb";
  const std::string output = dir / "out.tmp";
  ASSERT_TRUE(WriteFileBytes(input, BaseHeaderBytes(12) + MailBytes("one\r\n")));
  ASSERT_TRUE(WriteFileBytes(dir / "foreign", "not a base"));
  ASSERT_TRUE(WriteFileBytes(dir / "taken", ""));
  struct Case {
    std::string input;
    std::string output;
    CopyResult result;
    std::string out;
  };
  const Case cases[] = {
      {dir / "missing", output, CopyResult::kIoFailure, "File " + (dir / "missing") + " not found\n"},
      {input, dir / "taken", CopyResult::kIoFailure, "Can't create file " + (dir / "taken") + "\n"},
      {dir / "foreign", dir / "foreign.tmp", CopyResult::kNotABase, "It is not a KVB file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    ReportCaptureScope capture;
    EXPECT_EQ(RepairMessageBase(c.input.c_str(), c.output.c_str(), "D:\\A"), c.result);
    EXPECT_EQ(capture.text.out, c.out);
  }
}

TEST(CopyPass, TheOutputMadeAtTheFirstChangeNamesTheBufferOfWhatCameBefore) {
  // Allocations: the header block's buffer, the block of mails, the new
  // text of the second mail, then the buffer through which the base up to
  // the block of mails (the header block, 12 bytes) is carried over into
  // the new output; the mails of the block follow from the block itself.
  const std::string base = BaseHeaderBytes(12) + MailBytes("one\r\n") + MailBytes("X-Content-File: C:\\Old\\a.doc\r\n");
  const LaterRun clean = PassLater(base);
  EXPECT_EQ(clean.result, CopyResult::kOk);
  EXPECT_TRUE(clean.changed);
  EXPECT_EQ(clean.opened, 1);
  const LaterRun failed = PassLater(base, 4);
  EXPECT_EQ(failed.result, CopyResult::kOutOfMemory);
  EXPECT_EQ(failed.opened, 1);
  const std::string last = "Can't alloc 12 bytes for unchanged mails\n";
  ASSERT_GE(failed.out.size(), last.size());
  EXPECT_EQ(failed.out.substr(failed.out.size() - last.size()), last);
}

// The layer prints nothing itself: without a talk, a pass that would have
// much to say (a damaged base, one that is none, a buffer missing) says
// nothing, and comes to the same result.
TEST(CopyPass, WithoutATalkThePassPrintsNothing) {
  std::string unknown = MailBytes("two\r\n");
  unknown[4] = 0x31;
  struct Case {
    const char* name;
    std::string bytes;
    long failAt;
  };
  const Case cases[] = {
      {"unknown header", BaseHeaderBytes(12) + MailBytes("X-Content-File: C:\\a.doc\r\n") + unknown, 0},
      {"text cut short", BaseHeaderBytes(12) + MailBytes("one\r\n").substr(0, 50), 0},
      {"not a base", "not a base", 0},
      {"file ends in its header block", BaseHeaderBytes(4096).substr(0, 100), 0},
      {"no memory", BaseHeaderBytes(12) + MailBytes("one\r\n"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaterRun told = PassLater(c.bytes, c.failAt);
    const LaterRun silent = PassLater(c.bytes, c.failAt, true);
    EXPECT_NE(told.out, "");
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.result, told.result);
  }
}

}  // namespace
