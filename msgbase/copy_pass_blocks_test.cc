// The copy pass against the mail-by-mail reading it replaced, on bases of
// many blocks: mails across the ends of blocks, mails just smaller and just
// larger than a block, a first change far into the base, and unreadable
// tails of every kind. The pass's output must equal, byte for byte, the
// mails read one by one with ReadMailRecord and rewritten with
// RewriteAttachmentHeaders, followed by the unreadable tail as it stands.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msgbase/message_base.h"
#include "msgbase/rewrite.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/repair_by_path.h"
#include "tests/support/scratch.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;  // the pass's block of mails
constexpr const char* kDir = "D:\\A";

// The output of the old way: every mail read and rewritten alone.
std::string ReferenceOutput(const std::string& path, const std::string& bytes) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return "no input";
  const std::int64_t headerSize = static_cast<std::int32_t>(UInt32LEAt(bytes, 4));
  std::string out = bytes.substr(0, static_cast<std::size_t>(headerSize));
  std::fseek(in, static_cast<long>(headerSize), SEEK_SET);
  std::size_t at = static_cast<std::size_t>(headerSize);
  RecordEnd why;
  while (MailRecord* record = ReadMailRecord(in, &why)) {
    const std::uint32_t oldSize = record->info.size;
    HeapPtr<char> newText;
    const RewriteOutcome outcome = RewriteAttachmentHeaders(record, kDir, &newText);
    out.append(reinterpret_cast<const char*>(record->header), MailHeader::kSize);
    out.append(outcome == RewriteOutcome::kRewritten ? newText.get() : record->text, record->info.size);
    at += MailHeader::kSize + oldSize;
    FreeMailRecord(record);
  }
  std::fclose(in);
  if (why == RecordEnd::kCorrupt) out += bytes.substr(at);
  return out;
}

// A text of about size bytes; with attachment headers when attached. The
// last bytes are an attachment value without a line end when endsInValue.
std::string Text(std::size_t size, bool attached, unsigned seed, bool endsInValue = false) {
  std::string text = "Subject: mail " + std::to_string(seed) + "\r\n";
  if (attached) text += "X-Content-File: C:\\Old\\Attach\\file" + std::to_string(seed) + ".doc\r\n";
  if (attached && seed % 2 == 0) text += "X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n";
  text += "\r\n";
  while (text.size() < size) text += static_cast<char>('a' + (text.size() * 7 + seed) % 26);
  text.resize(size);
  if (endsInValue) text += "\r\nX-Content-File: C:\\Old\\last.doc";
  return text;
}

// Mails of count pseudo-random sizes between 1 and 5,000 bytes, every
// attachedEvery-th one with attachment headers (none when 0).
std::string SmallMails(int count, int attachedEvery, unsigned seed) {
  std::string mails;
  unsigned state = seed;
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    const std::size_t size = 1 + (state >> 8) % 5000;
    mails += MailBytes(Text(size, attachedEvery != 0 && i % attachedEvery == 0, state >> 4));
  }
  return mails;
}

struct BlockCase {
  const char* name;
  std::string bytes;
};

std::vector<BlockCase> Cases() {
  const std::string head = BaseHeaderBytes(300);
  std::vector<BlockCase> cases;
  cases.push_back({"small mails over many blocks, some rewritten", head + SmallMails(2400, 7, 1)});
  cases.push_back({"nothing rewritten", head + SmallMails(1600, 0, 2)});
  cases.push_back({"first change after several blocks",
                   head + SmallMails(1400, 0, 3) + MailBytes(Text(100, true, 4)) + SmallMails(800, 0, 5)});
  std::string edges = head;
  for (std::size_t less : {0, 1, 2, 49, 50}) {
    // Mails whose header and text make the whole block and its free byte,
    // the block alone, and a byte more or less.
    const std::size_t size = kBlock + 1 - MailHeader::kSize - less;
    edges += SmallMails(3, 2, static_cast<unsigned>(less)) + MailBytes(Text(size, less % 2 == 0, 9));
  }
  cases.push_back({"mails at the size of the block", edges});
  cases.push_back({"a first change in a mail larger than the block",
                   head + SmallMails(400, 0, 6) + MailBytes(Text(3 * kBlock, true, 7)) + SmallMails(400, 3, 8)});
  cases.push_back({"an unchanged mail larger than the block between changes",
                   head + SmallMails(400, 2, 10) + MailBytes(Text(2 * kBlock, false, 11)) + SmallMails(400, 2, 12)});
  cases.push_back({"values at the very end of texts",
                   head + MailBytes(Text(200, false, 13, true)) + SmallMails(600, 0, 14) +
                       MailBytes(Text(3000, true, 15, true)) + MailBytes(Text(2 * kBlock, false, 16, true))});
  MailFields longer;
  longer.fixSize = false;
  longer.size = 4000;
  cases.push_back(
      {"a text cut short after many blocks",
       head + SmallMails(1200, 5, 17) + MailHeaderBytes(Text(100, true, 18), longer) + Text(100, true, 18)});
  MailFields huge;
  huge.fixSize = false;
  huge.size = 5u << 20;
  cases.push_back({"a text claimed larger than the file",
                   head + SmallMails(1200, 5, 19) + MailHeaderBytes(Text(100, true, 20), huge) + Text(100, true, 20)});
  MailFields cut;
  cut.fixSize = false;
  cut.size = kBlock - 10;  // larger than the block, read without asking the file first
  cases.push_back({"a text larger than the block cut short",
                   head + SmallMails(1200, 5, 21) + MailHeaderBytes("x", cut) + Text(kBlock, true, 22)});
  cases.push_back({"an unknown mail header", head + SmallMails(1200, 4, 23) + std::string(60, 'z')});
  // The first block read ends inside a value of a mail that is rewritten:
  // the mail moves whole to the block's other buffer, while the mail before
  // it is written from the first.
  cases.push_back({"a value across the end of a block",
                   head + MailBytes(Text(kBlock - 148, false, 25)) +
                       MailBytes("X-Content-File: C:\\Old\\Attach\\a-value-across-the-block-end.doc\r\n\r\nx\r\n") +
                       SmallMails(400, 3, 26)});
  cases.push_back({"a header cut short", head + SmallMails(1200, 4, 24) + MailHeaderBytes("abc").substr(0, 30)});
  return cases;
}

TEST(CopyPassBlocks, OutputEqualsTheMailsRewrittenOneByOne) {
  for (const BlockCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.bytes.size(), kBlock);
    ScratchDir dir;
    const std::string input = dir / "b.kvb";
    const std::string output = dir / "b.tmp";
    ASSERT_TRUE(WriteFileBytes(input, c.bytes));
    ReportCapture printed;
    BeginReportCapture(&printed);
    const CopyResult result = RepairMessageBase(input.c_str(), output.c_str(), kDir);
    const std::string expected = ReferenceOutput(input, c.bytes);
    EndReportCapture();
    ASSERT_EQ(result, CopyResult::kOk) << printed.out;
    const std::string got = ReadFileBytes(output);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

}  // namespace
