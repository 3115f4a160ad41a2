// The check of one base in-process: its lines, its counts and the file names
// it hands over, for clean and damaged bases.
#include "msgbase/check.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/crc32.h"
#include "engine/base_lines.h"
#include "platform/alloc.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

struct Checked {
  BaseCheckResult result;
  BaseCheckCounts counts;
  std::string out;
  std::vector<std::string> names;  // "mail:name"
};

void Collect(void* context, long long mail, const AttachmentName& name) {
  static_cast<Checked*>(context)->names.push_back(std::to_string(mail) + ":" + std::string(name.name));
}

// Checks bytes written as a base (no file when bytes is null).
Checked Check(const std::string* bytes, long failAt = 0) {
  ScratchDir dir;
  const std::string path = dir / "messages.kvb";
  if (bytes != nullptr) {
    EXPECT_TRUE(WriteFileBytes(path, *bytes));
  }
  Checked c{};
  {
    ReportCaptureScope capture;
    SetAllocFailAt(failAt);
    BaseTalk talk = BaseLines();
    c.result = CheckMessageBase(nullptr, path.c_str(), Collect, &c, &c.counts, NameSplit::kBytes, &talk);
    SetAllocFailAt(0);
    PrintBaseNote(talk.failure);
    c.out = capture.text.out;
  }
  // Lines that name the file name it by its path; tests see "BASE".
  for (std::size_t at; (at = c.out.find(path)) != std::string::npos;) c.out.replace(at, path.size(), "BASE");
  return c;
}

std::string Hex8(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
  return text;
}

const std::string kOne = "Subject: one\r\n\r\nHello\r\n";
constexpr char kTwoText[] = "Subject: two\r\n\r\nA NUL\0 inside, after it no CRC\r\n";
const std::string kTwo(kTwoText, sizeof kTwoText - 1);

struct CheckCase {
  const char* name;
  std::string bytes;
  BaseCheckResult result;
  std::string out;
  long long mails;
  long long mismatches;
  int tails;
};

std::vector<CheckCase> CheckCases() {
  const std::string& two = kTwo;
  const std::string header = BaseHeaderBytes(40);
  const std::string clean = header + MailBytes(kOne) + MailBytes(two);
  const std::string bad = MailBytes(kOne, {.fixCrc = false, .crc = 0x00C0FFEEu});
  std::string unknown = MailBytes(kOne);
  unknown[0] = 0x20;
  const std::string cut = MailBytes(kOne).substr(0, 48 + 5);
  const long long second = 40 + 48 + static_cast<long long>(kOne.size());
  const std::string twoSize = std::to_string(kTwo.size());
  return {
      {"Clean", clean, BaseCheckResult::kRead, "end of file reached!\n", 2, 0, 0},
      {"NoMails", header, BaseCheckResult::kRead, "end of file reached!\n", 0, 0, 0},
      {"CrcMismatch", header + MailBytes(two) + bad, BaseCheckResult::kRead,
       "Mail 2 at offset " + std::to_string(40 + 48 + kTwo.size()) + ": stored CRC 00C0FFEE, its text gives " +
           Hex8(Crc32String(CrcInitial, kOne.c_str())) + "\nend of file reached!\n",
       2, 1, 0},
      {"TextCutShort", clean.substr(0, clean.size() - 1), BaseCheckResult::kRead,
       "KVB file seems to be corrupt! Size of mail was supposed to be " + twoSize +
           " bytes but the program could only read " + std::to_string(kTwo.size() - 1) +
           " bytes!\nUnreadable tail of " + std::to_string(48 + kTwo.size() - 1) + " bytes at offset " +
           std::to_string(second) + "\n",
       1, 0, 1},
      {"HeaderCutShort", header + MailBytes(kOne) + cut.substr(0, 20), BaseCheckResult::kRead,
       "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the program could only read 20 "
       "bytes!\nUnreadable tail of 20 bytes at offset " +
           std::to_string(second) + "\n",
       1, 0, 1},
      {"UnknownHeaderThenMails", header + MailBytes(kOne) + unknown + MailBytes(kOne), BaseCheckResult::kRead,
       "Your KVB file has a currently unknown mail header. Please contact the authors.\nUnreadable tail of " +
           std::to_string(2 * (48 + kOne.size())) + " bytes at offset " + std::to_string(second) + "\n",
       1, 0, 1},
      {"HeaderBlockLongerThanFile", BaseHeaderBytes(4096).substr(0, 100), BaseCheckResult::kRead,
       "Unreadable tail of 96 bytes at offset 4\n", 0, 0, 1},
      {"NotABase", "Subject: mail\r\n", BaseCheckResult::kNotRead, "It is not a KVB file\n", 0, 0, 0},
      {"Empty", "", BaseCheckResult::kNotRead, "It is not a KVB file\n", 0, 0, 0},
  };
}

class CheckBase : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckBase, ReportsEachProblemOnce) {
  const CheckCase& c = GetParam();
  const Checked got = Check(&c.bytes);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.counts.mails, c.mails);
  EXPECT_EQ(got.counts.crcMismatches, c.mismatches);
  EXPECT_EQ(got.counts.unreadableTails, c.tails);
}

INSTANTIATE_TEST_SUITE_P(Bases, CheckBase, testing::ValuesIn(CheckCases()),
                         [](const testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.name); });

TEST(CheckBaseFiles, AMissingFileIsNotRead) {
  const Checked got = Check(nullptr);
  EXPECT_EQ(got.result, BaseCheckResult::kNotRead);
  EXPECT_EQ(got.out, "File BASE not found\n");
}

// The names handed over are those the rewriting keeps: after the last
// backslash, decoded for an encoded word, several per mail, none for an
// encoded word without an end; counts add up over bases.
TEST(CheckBaseFiles, HandsOverEveryFileNameAsTheRewritingKeepsIt) {
  const std::string bytes =
      BaseHeaderBytes(16) + MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\n\r\n") +
      MailBytes("Subject: none\r\n") +
      MailBytes(
          "X-Content-File: plain.txt\r\nX-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n"
          "X-Content-File: =?utf-8?B?no end\r\nX-Content-File: C:\\dir\\\r\n");
  Checked got = Check(&bytes);
  EXPECT_EQ(got.result, BaseCheckResult::kRead);
  EXPECT_EQ(got.names, (std::vector<std::string>{"1:report.doc", "3:plain.txt", "3:plan.pdf", "3:"}));
  EXPECT_EQ(got.counts.links, 4);
  EXPECT_EQ(got.counts.mails, 3);
}

// A base of 1 MiB or more is read through a stream buffer of its own: the
// first allocation of its check, named when it cannot be had.
TEST(CheckBaseFiles, TheStreamBufferOfALargeBaseIsNamedWhenMissing) {
  const std::string bytes = BaseHeaderBytes(16) + MailBytes(std::string(1 << 20, 'a'));
  EXPECT_EQ(Check(&bytes).result, BaseCheckResult::kRead);
  const Checked got = Check(&bytes, 1);
  EXPECT_EQ(got.result, BaseCheckResult::kFailed);
  EXPECT_EQ(got.out, "Can't alloc 65536 bytes for input stream buffer\n");
}

// Every allocation of the check failing in turn: the check ends with a line
// that names the memory and reports it as failed, never as read.
TEST(CheckBaseFiles, NoMemoryFailsTheCheckWithItsLine) {
  const std::string bytes = BaseHeaderBytes(16) + MailBytes("X-Content-File: =?utf-8?B?cGxhbi5wZGY=?=\r\n");
  int failures = 0;
  for (long n = 1; n < 40; ++n) {
    const Checked got = Check(&bytes, n);
    if (got.result == BaseCheckResult::kRead && got.out == "end of file reached!\n") continue;
    ++failures;
    EXPECT_EQ(got.result, BaseCheckResult::kFailed) << n;
    EXPECT_NE(got.out.find("Can't alloc "), std::string::npos) << n << ": " << got.out;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
