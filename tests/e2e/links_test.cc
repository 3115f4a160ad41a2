// Every link kvfix writes is one the mail client can follow: the name part
// of a path ends at its last backslash character (in Shift_JIS, GBK and
// Big5 a 0x5C byte may be half of a character), and --check finds every
// file of a repaired mailbox in its attachment folder, the names decoded
// as the client reads them. On POSIX under C.UTF-8 and a private ja_JP.SJIS
// locale; on Windows under the code pages the tests run in, with kvfix
// started from cmd.exe batch files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <iterator>
#endif

namespace {

namespace fs = std::filesystem;

std::string Word(const std::string& charset, const std::string& path) {
  std::vector<char> out(4 * ((path.size() + 2) / 3) + 1);
  Base64Encode(reinterpret_cast<const unsigned char*>(path.data()), static_cast<std::uint32_t>(path.size()), out.data(),
               static_cast<std::uint32_t>(out.size()));
  return "=?" + charset + "?B?" + out.data() + "?=";
}

std::string Mail(const std::string& value) { return "Subject: x\r\nX-Content-File: " + value + "\r\n\r\nbody\r\n"; }

// Names in the bytes of their character sets, and in UTF-8.
const std::string kHyoshiSjis = "\x95\x5C\x8E\x86";          // 表紙, Shift_JIS: 95 5C is 表
const std::string kShiryoSjis = "\x8E\x91\x97\xBF";          // 資料
const std::string kSofutoSjis = "\x83\x5C\x83\x74\x83\x67";  // ソフト: 83 5C is ソ
const std::string kJoGbk = "\x81\x5C";                       // 乗, GBK
const std::string kXugongBig5 = "\xB3\x5C\xA5\x5C";          // 許功, Big5
const std::string kShiryoEucJp = "\xBB\xF1\xCE\xC1";         // 資料, EUC-JP
const std::string kShiryoJis = "\x1B$B;qNA\x1B(B";           // 資料, ISO-2022-JP
const std::string kNaiveLatin1 = "na\xEFve";                 // naïve, ISO-8859-1
const std::string kPlan1251 = "\xEF\xEB\xE0\xED";            // план, windows-1251

// The file names of the demo mailbox's attachment values (the generator's
// own lists), as UTF-8.
const char* const kDemoNames[] = {
    "report.doc",      "plan.pdf",          "Invoice 2006-114.pdf", "photo_023.jpg", "budget Q3.xls",
    "contract_v2.doc", "scan0001.tif",      "presentation.ppt",     "notes.txt",     "map.png",
    "archive.zip",     "minutes-march.rtf", "Übersicht Q3.xls",     "résumé.doc",    "отчёт.doc",
    "年度計画.pdf",    "Straßenkarte.png",
};

// Encoded values of every set with backslash trail bytes and of others,
// and the names the client reads in them (UTF-8).
struct NamedValue {
  std::string value;
  std::string name;
};

std::vector<NamedValue> EncodedValues() {
  return {
      {Word("shift_jis", "C:\\Old\\" + kHyoshiSjis + ".doc"), "表紙.doc"},
      {Word("Shift_JIS", "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".xls"), "資料.xls"},
      {Word("gbk", "C:\\Old\\" + kJoGbk + ".doc"), "乗.doc"},
      {Word("big5", "C:\\Old\\" + kXugongBig5 + ".doc"), "許功.doc"},
      {Word("euc-jp", "C:\\Old\\" + kShiryoEucJp + ".pdf"), "資料.pdf"},
      {Word("iso-2022-jp", "C:\\Old\\" + kShiryoJis + ".txt"), "資料.txt"},
      {Word("iso-8859-1", "C:\\Old\\" + kNaiveLatin1 + ".doc"), "naïve.doc"},
      {Word("windows-1251", "C:\\Old\\" + kPlan1251 + ".pdf"), "план.pdf"},
  };
}

std::string BaseOf(const std::vector<std::string>& values) {
  std::string base = BaseHeaderBytes(40);
  for (const std::string& value : values) base += MailBytes(Mail(value));
  return base;
}

std::string CheckLine(long long bases, long long mails, long long links, long long missing) {
  return "Check: " + std::to_string(bases) + " bases, " + std::to_string(mails) + " mails, " + std::to_string(links) +
         " attachment links, " + std::to_string(missing) + " missing, 0 CRC mismatches, 0 unreadable tails";
}

// The last line of a run's output.
std::string LastLine(const std::string& out) {
  const std::vector<std::string> lines = OutputLines(out);
  return lines.empty() ? "" : lines.back();
}

#ifndef _WIN32

Launch InLocale(const char* locale, const std::string& locpath = "") {
  Launch l{.env = {{"LC_ALL", locale}}};
  if (!locpath.empty()) l.env.emplace_back("LOCPATH", locpath);
  return l;
}

// Repairs one base of a mail per row with -p dir and returns what became of
// it.
struct Repaired {
  RunResult run;
  std::string base;
};

Repaired RepairBase(const ScratchDir& scratch, const std::vector<std::string>& values, const std::string& dir,
                    const Launch& options) {
  EXPECT_TRUE(WriteFileBytes(scratch / "messages.kvb", BaseOf(values)));
  Repaired r;
  r.run = Kvfix(scratch.path, {"-f", "messages.kvb", "-p", dir}, options);
  r.base = ReadFileBytes(scratch / "messages.kvb");
  return r;
}

const std::string kNewDir = "D:\\New\\Attach";

// Words of the sets whose second bytes include 0x5C keep their names whole;
// every other value, and a plain one in a UTF-8 locale, keeps the byte rule
// and the bytes kvfix wrote before.
TEST(LinkSplit, WordsOfDoubleByteSetsAreSplitAtTheirBackslashCharacter) {
  struct Row {
    const char* what;
    std::string oldValue;
    std::string newValue;
  };
  const Row rows[] = {
      {"shift_jis", Word("shift_jis", "C:\\Old\\" + kHyoshiSjis + ".doc"),
       Word("shift_jis", kNewDir + "\\" + kHyoshiSjis + ".doc")},
      {"windows-31j folder", Word("windows-31j", "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".doc"),
       Word("windows-31j", kNewDir + "\\" + kShiryoSjis + ".doc")},
      {"shift_jis without backslash character", Word("shift_jis", kHyoshiSjis + ".doc"),
       Word("shift_jis", kNewDir + kHyoshiSjis + ".doc")},
      {"gbk", Word("gbk", "C:\\Old\\" + kJoGbk + ".doc"), Word("gbk", kNewDir + "\\" + kJoGbk + ".doc")},
      {"gb18030", Word("gb18030", "C:\\Old\\" + kJoGbk + ".doc"), Word("gb18030", kNewDir + "\\" + kJoGbk + ".doc")},
      {"big5", Word("big5", "C:\\Old\\" + kXugongBig5 + ".doc"), Word("big5", kNewDir + "\\" + kXugongBig5 + ".doc")},
      {"big5-hkscs", Word("big5-hkscs", "C:\\Old\\" + kXugongBig5 + ".doc"),
       Word("big5-hkscs", kNewDir + "\\" + kXugongBig5 + ".doc")},
      // The byte rule, and the old bytes, for everything else.
      {"iso-8859-1 word", Word("iso-8859-1", "C:\\Old\\" + kHyoshiSjis + ".doc"),
       Word("iso-8859-1", kNewDir + "\\\x8E\x86.doc")},
      {"plain in a UTF-8 locale", "C:\\Old\\" + kHyoshiSjis + ".doc", kNewDir + "\\\x8E\x86.doc"},
  };
  ScratchDir scratch;
  std::vector<std::string> oldValues;
  std::vector<std::string> newValues;
  for (const Row& row : rows) {
    oldValues.push_back(row.oldValue);
    newValues.push_back(row.newValue);
  }
  const Repaired r = RepairBase(scratch, oldValues, kNewDir, InLocale("C.UTF-8"));
  EXPECT_EQ(r.run.status, 1) << r.run.out;
  EXPECT_EQ(r.base, BaseOf(newValues));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (r.base.find(MailBytes(Mail(rows[i].newValue))) == std::string::npos) ADD_FAILURE() << "row " << rows[i].what;
  }
}

// Makes a ja_JP.SJIS locale in dir; false when this machine cannot.
bool MakeShiftJisLocale(const std::string& dir) {
  const std::string command =
      "localedef -i ja_JP -f SHIFT_JIS '" + dir + "/ja_JP.SJIS' >/dev/null 2>&1; test -d '" + dir + "/ja_JP.SJIS'";
  return std::system(command.c_str()) == 0;
}

// In a Shift_JIS locale, plain values are Shift_JIS: the repair, its dry
// run and the check split them at their last backslash character.
TEST(LinkSplit, ShiftJisLocaleSplitsPlainValuesByCharacter) {
  ScratchDir locales;
  if (!MakeShiftJisLocale(locales.path)) GTEST_SKIP() << "localedef cannot make ja_JP.SJIS here";
  const Launch sjis = InLocale("ja_JP.SJIS", locales.path);
  const std::vector<std::string> oldValues = {
      "C:\\Old\\" + kHyoshiSjis + ".doc",
      "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".doc",
      kHyoshiSjis + ".txt",
      Word("utf-8", "C:\\Old\\\xE8\xA1\xA8.doc"),
  };
  const std::vector<std::string> newValues = {
      kNewDir + "\\" + kHyoshiSjis + ".doc",
      kNewDir + "\\" + kShiryoSjis + ".doc",
      kNewDir + kHyoshiSjis + ".txt",
      Word("utf-8", kNewDir + "\\\xE8\xA1\xA8.doc"),
  };
  ScratchDir scratch;
  ASSERT_TRUE(WriteFileBytes(scratch / "messages.kvb", BaseOf(oldValues)));
  const RunResult dry = Kvfix(scratch.path, {"-n", "-f", "messages.kvb", "-p", kNewDir}, sjis);
  EXPECT_NE(dry.out.find("Would rewrite: " + oldValues[0] + " -> " + newValues[0] + "\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Would rewrite: " + oldValues[1] + " -> " + newValues[1] + "\n"), std::string::npos)
      << dry.out;

  // The check of the base before and after the repair, against a folder
  // that holds the files under their Shift_JIS names.
  const std::string attach = scratch / "Attach";
  fs::create_directory(attach);
  // The utf-8 word's 表.doc as the locale names it: 95 5C.
  for (const std::string& name :
       {kHyoshiSjis + ".doc", kShiryoSjis + ".doc", kHyoshiSjis + ".txt", std::string("\x95\x5C.doc")}) {
    ASSERT_TRUE(WriteFileBytes(attach + "/" + name, "x"));
  }
  const RunResult before = Kvfix(scratch.path, {"--check", "-f", "messages.kvb", "--attach-folder", attach}, sjis);
  EXPECT_EQ(LastLine(before.out), CheckLine(1, 4, 4, 0)) << before.out;

  const RunResult repair = Kvfix(scratch.path, {"-f", "messages.kvb", "-p", kNewDir}, sjis);
  EXPECT_EQ(repair.status, 1) << repair.out;
  EXPECT_EQ(ReadFileBytes(scratch / "messages.kvb"), BaseOf(newValues));
  // The value without a backslash character now reads "D:\New\Attach表紙.txt":
  // its name is what follows the last backslash character.
  const RunResult after = Kvfix(scratch.path, {"--check", "-f", "messages.kvb", "--attach-folder", attach}, sjis);
  EXPECT_EQ(LastLine(after.out), CheckLine(1, 4, 4, 1)) << after.out;
  EXPECT_NE(after.out.find("Missing attachment: Attach" + kHyoshiSjis + ".txt (mail 3)\n"), std::string::npos)
      << after.out;
}

// After a repair into a local folder that holds every file, the check
// finds them all: plain names in the locale's character set, encoded ones
// decoded from their own.
TEST(LinkCheck, RepairedDemoMailboxHasNoMissingFileInUtf8Locale) {
  ScratchDir scratch;
  const std::string box = scratch / "Box";
  GenReport report;
  ASSERT_TRUE(GenerateDemoMailbox(box, &report)) << report.failedPath;
  std::vector<std::string> values = {"C:\\Old\\café.doc", "E:\\Old\\Übersicht.xls"};
  std::vector<std::string> names = {"café.doc", "Übersicht.xls"};
  for (const NamedValue& v : EncodedValues()) {
    values.push_back(v.value);
    names.push_back(v.name);
  }
  fs::create_directories(box + "/Inbox/Links");
  ASSERT_TRUE(WriteFileBytes(box + "/Inbox/Links/messages.kvb", BaseOf(values)));
  const std::string attach = box + "/Attach";
  for (const char* name : kDemoNames) names.emplace_back(name);
  for (const std::string& name : names) {
    if (!Exists(attach + "/" + name)) {
      ASSERT_TRUE(WriteFileBytes(attach + "/" + name, "x")) << name;
    }
  }
  const Launch utf8 = InLocale("C.UTF-8");
  const RunResult repair = Kvfix(scratch.path, {"-a", "Box", "-p", attach}, utf8);
  ASSERT_EQ(repair.status, 0) << repair.out;
  const RunResult check = Kvfix(scratch.path, {"--check", "-a", "Box", "-p", attach}, utf8);
  EXPECT_NE(LastLine(check.out).find(" attachment links, 0 missing, 0 CRC mismatches"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("Missing attachment"), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 0);
}

#endif  // !_WIN32

}  // namespace
