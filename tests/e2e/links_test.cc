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
      {EncodedWord("shift_jis", "C:\\Old\\" + kHyoshiSjis + ".doc"), "表紙.doc"},
      {EncodedWord("Shift_JIS", "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".xls"), "資料.xls"},
      {EncodedWord("gbk", "C:\\Old\\" + kJoGbk + ".doc"), "乗.doc"},
      {EncodedWord("big5", "C:\\Old\\" + kXugongBig5 + ".doc"), "許功.doc"},
      {EncodedWord("euc-jp", "C:\\Old\\" + kShiryoEucJp + ".pdf"), "資料.pdf"},
      {EncodedWord("iso-2022-jp", "C:\\Old\\" + kShiryoJis + ".txt"), "資料.txt"},
      {EncodedWord("iso-8859-1", "C:\\Old\\" + kNaiveLatin1 + ".doc"), "naïve.doc"},
      {EncodedWord("windows-1251", "C:\\Old\\" + kPlan1251 + ".pdf"), "план.pdf"},
  };
}

std::string BaseOf(const std::vector<std::string>& values) {
  std::string base = BaseHeaderBytes(40);
  for (const std::string& value : values) base += MailBytes(Mail(value));
  return base;
}

[[maybe_unused]] std::string CheckLine(long long bases, long long mails, long long links, long long missing) {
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
      {"shift_jis", EncodedWord("shift_jis", "C:\\Old\\" + kHyoshiSjis + ".doc"),
       EncodedWord("shift_jis", kNewDir + "\\" + kHyoshiSjis + ".doc")},
      {"windows-31j folder", EncodedWord("windows-31j", "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".doc"),
       EncodedWord("windows-31j", kNewDir + "\\" + kShiryoSjis + ".doc")},
      {"shift_jis without backslash character", EncodedWord("shift_jis", kHyoshiSjis + ".doc"),
       EncodedWord("shift_jis", kNewDir + kHyoshiSjis + ".doc")},
      {"gbk", EncodedWord("gbk", "C:\\Old\\" + kJoGbk + ".doc"), EncodedWord("gbk", kNewDir + "\\" + kJoGbk + ".doc")},
      {"gb18030", EncodedWord("gb18030", "C:\\Old\\" + kJoGbk + ".doc"),
       EncodedWord("gb18030", kNewDir + "\\" + kJoGbk + ".doc")},
      {"big5", EncodedWord("big5", "C:\\Old\\" + kXugongBig5 + ".doc"),
       EncodedWord("big5", kNewDir + "\\" + kXugongBig5 + ".doc")},
      {"big5-hkscs", EncodedWord("big5-hkscs", "C:\\Old\\" + kXugongBig5 + ".doc"),
       EncodedWord("big5-hkscs", kNewDir + "\\" + kXugongBig5 + ".doc")},
      // The byte rule, and the old bytes, for everything else.
      {"iso-8859-1 word", EncodedWord("iso-8859-1", "C:\\Old\\" + kHyoshiSjis + ".doc"),
       EncodedWord("iso-8859-1", kNewDir + "\\\x8E\x86.doc")},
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
      EncodedWord("utf-8", "C:\\Old\\\xE8\xA1\xA8.doc"),
  };
  const std::vector<std::string> newValues = {
      kNewDir + "\\" + kHyoshiSjis + ".doc",
      kNewDir + "\\" + kShiryoSjis + ".doc",
      kNewDir + kHyoshiSjis + ".txt",
      EncodedWord("utf-8", kNewDir + "\\\xE8\xA1\xA8.doc"),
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

#else  // _WIN32

// A UTF-8 path as the file functions of the C++ library take it.
fs::path U8(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

bool WriteU8(const std::string& path, const std::string& bytes) {
  std::ofstream out(U8(path), std::ios::binary);
  out << bytes;
  return static_cast<bool>(out.flush());
}

std::string ReadU8(const std::string& path) {
  std::ifstream in(U8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a UTF-8 text in code page codePage ("" when it cannot hold
// them).
std::string InCodePage(UINT codePage, const std::string& text) {
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  BOOL usedDefault = FALSE;
  const int n =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0, nullptr, &usedDefault);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), units, bytes.data(), n, nullptr, &usedDefault);
  return usedDefault ? std::string() : bytes;
}

// The Windows form of a path the build gave (Wine's Z: drive for a POSIX
// path).
std::string WindowsPath(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path.rfind('\\', 0) == 0 ? "Z:" + path : path;
}

std::string CmdExe() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::string path;
  for (UINT i = 0; i < n; ++i) path += static_cast<char>(system[i]);
  return path + "\\cmd.exe";
}

// Runs kvfix in dir through a batch file that cmd.exe reads, with the
// arguments as a user types them after "kvfix" (args: ASCII, or in the
// console's code page, in which cmd.exe reads a batch file).
RunResult RunBatch(const std::string& dir, const std::string& args) {
  const std::string bat = dir + "\\run.bat";
  EXPECT_TRUE(
      WriteU8(bat, "@echo off\r\n\"" + WindowsPath(KVFIX_BINARY) + "\" " + args + "\r\nexit /b %ERRORLEVEL%\r\n"));
  Launch l{.program = CmdExe(), .args = {"/c", "run.bat"}, .cwd = dir};
  return RunToEnd(l);
}

// Plain values in the ANSI code page and the names the client reads in
// them, for the code page of the run.
std::vector<NamedValue> PlainValues() {
  std::vector<NamedValue> values = {{"C:\\Old\\report.doc", "report.doc"}};
  switch (GetACP()) {
    case 1252: values.push_back({"C:\\Old\\" + InCodePage(1252, "café.doc"), "café.doc"}); break;
    case 1251: values.push_back({"C:\\Old\\" + InCodePage(1251, "отчёт.doc"), "отчёт.doc"}); break;
    case 932:
      values.push_back({"C:\\Old\\" + kHyoshiSjis + ".doc", "表紙.doc"});
      values.push_back({"C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".doc", "資料.doc"});
      break;
    default: break;
  }
  return values;
}

// True when the system turns the UTF-8 text into exactly bytes in code page
// codePage (Wine, for one, lacks some of the stateful sets).
bool SystemWrites(UINT codePage, const std::string& text, const std::string& bytes) {
  if (!IsValidCodePage(codePage)) return false;
  std::wstring wide(text.size(), L'\0');
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                        static_cast<int>(wide.size()));
  char out[64];
  const int n = WideCharToMultiByte(codePage, 0, wide.data(), units, out, sizeof out, nullptr, nullptr);
  return n > 0 && std::string(out, static_cast<std::size_t>(n)) == bytes;
}

bool KnownCodePage() { return GetACP() == 1252 || GetACP() == 1251 || GetACP() == 932; }

// After "kvfix -a Box -p DIR" typed into cmd.exe, on a demo mailbox whose
// attachment folder holds every file and which has a base of the plain
// values and the encoded ones given, "kvfix --check -a Box -p DIR" finds
// them all: plain names read in the ANSI code page, encoded ones in their
// own set, each split as the repair split it.
void CheckRepairedDemoMailboxFromCmd(const std::vector<NamedValue>& encoded) {
  ScratchDir scratch;
  const std::string box = scratch / "Box";
  GenReport report;
  ASSERT_TRUE(GenerateDemoMailbox(box, &report)) << report.failedPath;
  std::vector<std::string> values;
  std::vector<std::string> names;
  for (const NamedValue& v : PlainValues()) {
    values.push_back(v.value);
    names.push_back(v.name);
  }
  for (const NamedValue& v : encoded) {
    values.push_back(v.value);
    names.push_back(v.name);
  }
  fs::create_directories(U8(box + "\\Inbox\\Links"));
  ASSERT_TRUE(WriteU8(box + "\\Inbox\\Links\\messages.kvb", BaseOf(values)));
  const std::string attach = box + "\\Attach";
  for (const char* name : kDemoNames) names.emplace_back(name);
  for (const std::string& name : names) {
    if (!fs::exists(U8(attach + "\\" + name))) {
      ASSERT_TRUE(WriteU8(attach + "\\" + name, "x")) << name;
    }
  }
  const RunResult repair = RunBatch(scratch.path, "-a Box -p \"" + attach + "\"");
  ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
  EXPECT_EQ(LastLine(repair.out), "Done.") << repair.out;
  const RunResult check = RunBatch(scratch.path, "--check -a Box -p \"" + attach + "\"");
  EXPECT_NE(LastLine(check.out).find(" attachment links, 0 missing, 0 CRC mismatches"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("Missing attachment"), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 0);
}

// The code page that the set of an encoded value needs and a system may
// lack (Wine has no 50220), or 0 for a set that every system reads.
UINT OptionalCodePage(const NamedValue& v) {
  if (v.value.find("iso-2022-jp") != std::string::npos) return 50220;
  if (v.value.find("euc-jp") != std::string::npos) return 20932;
  return 0;
}

TEST(LinkCheck, RepairedDemoMailboxHasNoMissingFileFromCmd) {
  if (!KnownCodePage()) GTEST_SKIP() << "no rows for code page " << GetACP();
  std::vector<NamedValue> encoded;
  for (const NamedValue& v : EncodedValues()) {
    if (OptionalCodePage(v) == 0) encoded.push_back(v);
  }
  CheckRepairedDemoMailboxFromCmd(encoded);
}

// The same for a value in a set that a system may lack, each a test of its
// own, skipped where the set cannot be read (no link to check then).
void CheckTheValueInSet(const std::string& set) {
  if (!KnownCodePage()) GTEST_SKIP() << "no rows for code page " << GetACP();
  for (const NamedValue& v : EncodedValues()) {
    if (OptionalCodePage(v) == 0 || v.value.find("?" + set + "?") == std::string::npos) continue;
    if (!IsValidCodePage(OptionalCodePage(v))) {
      GTEST_SKIP() << set << " cannot be read here: code page " << OptionalCodePage(v) << " is not installed";
    }
    CheckRepairedDemoMailboxFromCmd({v});
    return;
  }
  FAIL() << "no encoded value in " << set;
}

TEST(LinkCheck, RepairedDemoMailboxHasNoMissingFileInEucJpFromCmd) { CheckTheValueInSet("euc-jp"); }
TEST(LinkCheck, RepairedDemoMailboxHasNoMissingFileInIso2022JpFromCmd) { CheckTheValueInSet("iso-2022-jp"); }

// Under code page 932 plain values are Shift_JIS: 表 (95 5C) and ソ (83 5C)
// keep their second byte; under the others the byte rule stands.
TEST(LinkSplit, PlainValuesSplitByTheAnsiCodePage) {
  if (!KnownCodePage()) GTEST_SKIP() << "no rows for code page " << GetACP();
  const std::string dir = "D:\\New\\Attach";
  const std::vector<std::string> oldValues = {"C:\\Old\\" + kHyoshiSjis + ".doc",
                                              "C:\\" + kSofutoSjis + "\\" + kShiryoSjis + ".doc",
                                              EncodedWord("shift_jis", "C:\\Old\\" + kHyoshiSjis + ".doc")};
  const bool sjis = GetACP() == 932;
  const std::vector<std::string> newValues = {dir + (sjis ? "\\" + kHyoshiSjis : std::string("\\\x8E\x86")) + ".doc",
                                              dir + "\\" + kShiryoSjis + ".doc",
                                              EncodedWord("shift_jis", dir + "\\" + kHyoshiSjis + ".doc")};
  ScratchDir scratch;
  ASSERT_TRUE(WriteU8(scratch / "messages.kvb", BaseOf(oldValues)));
  const RunResult dry = RunBatch(scratch.path, "-n -f messages.kvb -p " + dir);
  EXPECT_NE(dry.out.find("Would rewrite: " + oldValues[0] + " -> " + newValues[0] + "\n"), std::string::npos)
      << dry.out;
  const RunResult r = RunBatch(scratch.path, "-f messages.kvb -p " + dir);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ReadU8(scratch / "messages.kvb"), BaseOf(newValues));
}

// The mail sets of Japanese mail get a Japanese directory in their own
// bytes, or are kept with a line where the system cannot write them: never
// the Shift_JIS bytes of plain values.
TEST(LinkCharsets, JapaneseWordsGetTheirOwnBytesOrAreKept) {
  if (GetACP() != 932) GTEST_SKIP() << "for code page 932";
  const std::string dir = "D:\\資料";  // as cmd.exe reads it from the batch file
  struct Row {
    const char* charset;
    UINT codePage;
    std::string dirBytes;  // the directory in that set
  };
  const Row rows[] = {
      {"shift_jis", 932, "D:\\" + kShiryoSjis},
      {"euc-jp", 20932, "D:\\" + kShiryoEucJp},
      {"iso-2022-jp", 50220, "D:\\" + kShiryoJis},
  };
  std::vector<std::string> oldValues;
  std::vector<std::string> newValues;
  std::string kept;
  for (const Row& row : rows) {
    const std::string old = EncodedWord(row.charset, "C:\\Old\\a.pdf");
    oldValues.push_back(old);
    if (SystemWrites(row.codePage, dir, row.dirBytes)) {
      newValues.push_back(EncodedWord(row.charset, row.dirBytes + "\\a.pdf"));
    } else {
      newValues.push_back(old);
      kept +=
          "Can't write the attachment directory in charset " + std::string(row.charset) + ", value kept: " + old + "\n";
    }
  }
  ScratchDir scratch;
  ASSERT_TRUE(WriteU8(scratch / "messages.kvb", BaseOf(oldValues)));
  const RunResult r = RunBatch(scratch.path, "-f messages.kvb -p " + InCodePage(GetOEMCP(), dir));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 40\n" + kept + "end of file reached!\n");
  EXPECT_EQ(ReadU8(scratch / "messages.kvb"), BaseOf(newValues));
}

#endif  // _WIN32

}  // namespace
