// The comparison of a base with its backup: a real repair of the backup is
// its repair; every change the mail client could make afterwards is not.
#include "msgbase/compare.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "platform/stream.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/repair_by_path.h"
#include "tests/support/scratch.h"

namespace {

constexpr char kNulAfterValue[] = "X-Content-File: C:\\x\\y.txt\r\n\r\nNUL\0after";

// A backup with every kind of mail a repair touches or leaves: plain and
// encoded values, a mail without values, a value on the last line, a NUL
// after a value, and a tail that is no mail.
std::string Backup() {
  std::string tail = MailBytes("Subject: after an unknown header\r\n");
  tail[0] = 0x20;
  return BaseHeaderBytes(64) + MailBytes("Subject: none\r\n\r\nbody\r\n", {.flags = 0x02}) +
         MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\nSubject: a\r\n\r\nsee it\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\nbody") +
         MailBytes(std::string(kNulAfterValue, sizeof kNulAfterValue - 1)) +
         MailBytes("Subject: last\r\nX-Content-File: C:\\Old\\z.zip") + tail;
}

// Repairs bytes for attachDir and returns the repaired bytes.
std::string Repaired(const std::string& bytes, const char* attachDir) {
  ScratchDir dir;
  EXPECT_TRUE(WriteFileBytes(dir / "b.kvb", bytes));
  {
    ReportCaptureScope quiet;
    EXPECT_EQ(RepairMessageBase((dir / "b.kvb").c_str(), (dir / "out").c_str(), attachDir), CopyResult::kOk);
  }
  return ReadFileBytes(dir / "out");
}

RepairMatch Compare(const std::string& base, const std::string& backup, long failAt = 0) {
  ScratchDir dir;
  EXPECT_TRUE(WriteFileBytes(dir / "base", base));
  EXPECT_TRUE(WriteFileBytes(dir / "backup", backup));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> a(OpenForReading((dir / "base").c_str()), std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> b(OpenForReading((dir / "backup").c_str()), std::fclose);
  EXPECT_TRUE(a && b);
  ReportCaptureScope capture;
  SetAllocFailAt(failAt);
  const RepairMatch match = CompareWithBackup(a.get(), b.get());
  SetAllocFailAt(0);
  EXPECT_EQ(capture.text.out, "");  // the reader is given no talk
  return match;
}

// Returns bytes with the first occurrence of from replaced by to.
std::string Replace(std::string bytes, const std::string& from, const std::string& to) {
  const std::size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return bytes.replace(at, from.size(), to);
}

TEST(CompareWithBackup, ARepairIsTheRepairOfItsBackupAlsoTwiceOver) {
  const std::string backup = Backup();
  const std::string once = Repaired(backup, "D:\\Mail\\New\\Attach");
  ASSERT_NE(once, backup);
  EXPECT_EQ(Compare(once, backup), RepairMatch::kRepairOf);
  // The second move's repair against the first one's.
  EXPECT_EQ(Compare(Repaired(once, "E:\\Other"), once), RepairMatch::kRepairOf);
  EXPECT_EQ(Compare(backup, backup), RepairMatch::kRepairOf);
}

struct ChangeCase {
  const char* name;
  std::string (*change)(const std::string& repaired);
};

// Each a change that the mail client could make to a repaired base.
const ChangeCase kChanges[] = {
    {"MailAppended",
     [](const std::string& r) {
       const std::size_t tail = r.rfind(std::string(1, '\x20') + "\x09\x70\x19\x30");
       return r.substr(0, tail) + MailBytes("Subject: new\r\n") + r.substr(tail);
     }},
    {"LastMailRemoved",
     [](const std::string& r) {
       const std::size_t last = r.find("Subject: last") - 48;
       const std::size_t tail = r.rfind(std::string(1, '\x20') + "\x09\x70\x19\x30");
       return r.substr(0, last) + r.substr(tail);
     }},
    {"TextBeforeAValueChanged", [](const std::string& r) { return Replace(r, "see it", "seen!!"); }},
    {"TextAfterAValueChanged", [](const std::string& r) { return Replace(r, "Subject: a\r\n", "Subject: b\r\n"); }},
    {"HeaderNameChanged", [](const std::string& r) { return Replace(r, "X-Content-File: =?", "X-Content-Fill: =?"); }},
    {"FlagsChanged",
     [](const std::string& r) {
       std::string c = r;
       c[64 + 20] = 0x03;  // the first mail is read and now deleted
       return c;
     }},
    {"TailChanged", [](const std::string& r) { return Replace(r, "after an unknown", "after an unknowN"); }},
    {"HeaderBlockChanged",
     [](const std::string& r) {
       std::string c = r;
       c[20] ^= 0x01;
       return c;
     }},
    {"NoBase", [](const std::string&) { return std::string("not a base"); }},
};

class ChangedSinceRepair : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedSinceRepair, IsNoRepairOfItsBackup) {
  const std::string backup = Backup();
  const std::string repaired = Repaired(backup, "D:\\Mail\\New\\Attach");
  const std::string changed = GetParam().change(repaired);
  ASSERT_NE(changed, repaired);
  EXPECT_EQ(Compare(changed, backup), RepairMatch::kChanged);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSinceRepair, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase>& param) { return std::string(param.param.name); });

TEST(CompareWithBackup, AValueMayDifferUpToItsLineEndOnly) {
  const std::string backup = Backup();
  const std::string repaired = Repaired(backup, "D:\\Mail\\New\\Attach");
  // Another name in a value (of the same length, so that the size field
  // stays right): still the repair.
  EXPECT_EQ(Compare(Replace(repaired, "Attach\\report.doc", "Attach\\rEpOrT.doc"), backup), RepairMatch::kRepairOf);
  // A line end taken out of the value's line: the value now runs on, and
  // the text after it differs.
  EXPECT_EQ(Compare(Replace(repaired, "report.doc\r\nSubject", "report.doc\n\nSubject"), backup),
            RepairMatch::kChanged);
}

TEST(CompareWithBackup, NoMemoryIsToldApart) {
  const std::string backup = Backup();
  const std::string repaired = Repaired(backup, "D:\\A");
  int noMemory = 0;
  for (long n = 1; n < 60; ++n) {
    const RepairMatch match = Compare(repaired, backup, n);
    EXPECT_TRUE(match == RepairMatch::kRepairOf || match == RepairMatch::kNoMemory) << n;
    noMemory += match == RepairMatch::kNoMemory ? 1 : 0;
  }
  EXPECT_GT(noMemory, 0);
}

}  // namespace
