// End-to-end runs with an attachment directory outside ASCII: each value
// gets the directory in its own character set, or stays as it was with a
// line, and a directory that plain values cannot hold is refused before
// any base is touched.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/base64.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <iterator>

#include "platform/wide-win32.h"
#endif

namespace {

namespace fs = std::filesystem;

std::string Mail(const std::string& value) { return "Subject: x\r\nX-Content-File: " + value + "\r\n\r\nbody\r\n"; }

// The directory of these runs, as the command line gives it (UTF-8), and
// in the character sets the values are written in.
const std::string kDir = "D:\\Почта\\Вложения";
const std::string kDir1251 = "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF";

// The name part "план.pdf" in UTF-8 and in windows-1251.
const std::string kName = "\\план.pdf";
const std::string kName1251 = "\\\xEF\xEB\xE0\xED.pdf";

struct ValueRow {
  const char* what;
  std::string oldValue;
  std::string newValue;
  std::string line;  // what the run prints for the value, if anything
};

std::string KeptLine(const std::string& charset, const std::string& value) {
  return "Can't write the attachment directory in charset " + charset + ", value kept: " + value + "\n";
}

// Repairs a base of one mail for each row with -p dir in single-file mode
// and checks every mail and every line.
void ExpectRepairs(const std::string& dir, const std::vector<ValueRow>& rows, const Launch& options) {
  ScratchDir scratch;
  std::string base = BaseHeaderBytes(40);
  std::string expected = base;
  std::string lines;
  for (const ValueRow& row : rows) {
    base += MailBytes(Mail(row.oldValue));
    expected += MailBytes(Mail(row.newValue));
    lines += row.line;
  }
  ASSERT_TRUE(WriteFileBytes(scratch / "messages.kvb", base));
  const RunResult r = Kvfix(scratch.path, {"-f", "messages.kvb", "-p", dir}, options);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 40\n" + lines + "end of file reached!\n");
  const std::string repaired = ReadFileBytes(scratch / "messages.kvb");
  EXPECT_EQ(repaired, expected);
  if (repaired != expected) {
    // Name the first row whose mail differs.
    std::size_t at = 40;
    for (const ValueRow& row : rows) {
      const std::string mail = MailBytes(Mail(row.newValue));
      if (repaired.compare(at, mail.size(), mail) != 0) {
        ADD_FAILURE() << "first differing row: " << row.what;
        break;
      }
      at += mail.size();
    }
  }
  EXPECT_EQ(ReadFileBytes(scratch / "messages.kvb.old"), base);
}

#ifndef _WIN32
Launch InLocale(const char* locale) { return Launch{.env = {{"LC_ALL", locale}}}; }

// A UTF-8 locale: the directory's characters are known, and every word
// gets them in its own character set.
TEST(CharsetRepair, Utf8LocaleWritesEachValueInItsCharset) {
  ExpectRepairs(kDir,
                {
                    {"plain", "C:\\Old\\report.doc", kDir + "\\report.doc", ""},
                    {"utf-8", EncodedWord("utf-8", "C:\\Old" + kName), EncodedWord("utf-8", kDir + kName), ""},
                    {"windows-1251", EncodedWord("windows-1251", "C:\\Old" + kName1251),
                     EncodedWord("windows-1251", kDir1251 + kName1251), ""},
                    {"iso-8859-1 (kept)", EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"),
                     EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"),
                     KeptLine("iso-8859-1", EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"))},
                    {"unknown charset (kept)", EncodedWord("x-none", "C:\\Old\\a.pdf"),
                     EncodedWord("x-none", "C:\\Old\\a.pdf"),
                     KeptLine("x-none", EncodedWord("x-none", "C:\\Old\\a.pdf"))},
                },
                InLocale("C.UTF-8"));
}

// The C locale, or bytes that are no text of the locale: plain values get
// the directory's bytes as they stand; a word in a named character set
// cannot be written without guessing, and is kept with its line.
TEST(CharsetRepair, UnknownCharactersAreWrittenAsTheyStand) {
  const std::string invalid = "D:\\\xCF\xEE\xF7\xF2\xE0";  // windows-1251 bytes under UTF-8
  const std::pair<const char*, std::string> runs[] = {{"C", kDir}, {"C.UTF-8", invalid}};
  for (const auto& [locale, dir] : runs) {
    SCOPED_TRACE(locale);
    const std::string utf8 = EncodedWord("utf-8", "C:\\Old" + kName);
    const std::string cp1251 = EncodedWord("windows-1251", "C:\\Old" + kName1251);
    const std::string latin1 = EncodedWord("iso-8859-1", "C:\\Old\\a.pdf");
    ExpectRepairs(dir,
                  {
                      {"plain", "C:\\Old\\report.doc", dir + "\\report.doc", ""},
                      {"utf-8", utf8, utf8, KeptLine("utf-8", utf8)},
                      {"windows-1251", cp1251, cp1251, KeptLine("windows-1251", cp1251)},
                      {"iso-8859-1", latin1, latin1, KeptLine("iso-8859-1", latin1)},
                      {"no charset", EncodedWord("", "C:\\Old\\a.pdf"), EncodedWord("", dir + "\\a.pdf"), ""},
                  },
                  InLocale(locale));
  }
}

// A dry run says what the real run would: the converted value, as a mail
// client reads it, and the kept one with its line; nothing is written.
TEST(CharsetRepair, DryRunShowsTheConvertedAndTheKeptValues) {
  ScratchDir scratch;
  const std::string kept = EncodedWord("iso-8859-1", "C:\\Old\\a.pdf");
  const std::string base =
      BaseHeaderBytes(40) + MailBytes(Mail(EncodedWord("koi8-r", "C:\\Old\\b.pdf"))) + MailBytes(Mail(kept));
  ASSERT_TRUE(WriteFileBytes(scratch / "messages.kvb", base));
  const RunResult r = Kvfix(scratch.path, {"-n", "-f", "messages.kvb", "-p", kDir}, InLocale("C.UTF-8"));
  const std::string dirKoi = "D:\\\xF0\xCF\xDE\xD4\xC1\\\xF7\xCC\xCF\xD6\xC5\xCE\xC9\xD1";
  EXPECT_EQ(r.out,
            "It is a KVB file\nHeader size is 40\n"
            "Would rewrite: C:\\Old\\b.pdf -> " +
                dirKoi + "\\b.pdf\n" + KeptLine("iso-8859-1", kept) +
                "end of file reached!\n"
                "Dry run: 1 bases, 2 mails, 1 to rewrite, 1 values; nothing was written\n");
  EXPECT_EQ(ReadFileBytes(scratch / "messages.kvb"), base);
  EXPECT_FALSE(Exists(scratch / "messages.kvb.old"));
}

// The default directory of a mailbox whose path is Cyrillic: its Attach
// folder, converted for each word like a -p directory.
TEST(CharsetRepair, DefaultDirectoryOfAMailboxInItsCharset) {
  ScratchDir scratch;
  const std::string box = "Почта";
  for (const char* folder : {"Inbox", "Sent", "Attach"}) fs::create_directories(scratch / (box + "/" + folder));
  const std::string base = BaseHeaderBytes(40) + MailBytes(Mail(EncodedWord("windows-1251", "C:\\Old" + kName1251)));
  ASSERT_TRUE(WriteFileBytes(scratch / (box + "/Inbox/messages.kvb"), base));
  const RunResult r = Kvfix(scratch.path, {"-a", box}, InLocale("C.UTF-8"));
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string attach1251 = "\xCF\xEE\xF7\xF2\xE0\\Attach";
  EXPECT_EQ(ReadFileBytes(scratch / (box + "/Inbox/messages.kvb")),
            BaseHeaderBytes(40) + MailBytes(Mail(EncodedWord("windows-1251", attach1251 + kName1251))));
}

#else  // _WIN32

// Plain values in the ANSI code page, words in their own character set:
// the rows for the code page the run has.
TEST(CharsetRepair, AnsiCodePageForPlainValuesAndEachWordInItsCharset) {
  const std::string german = "D:\\Mail\\Anhänge";
  const std::string german1252 = "D:\\Mail\\Anh\xE4nge";
  switch (GetACP()) {
    case 1251:
      ExpectRepairs(kDir,
                    {
                        {"plain", "C:\\Old\\report.doc", kDir1251 + "\\report.doc", ""},
                        {"utf-8", EncodedWord("utf-8", "C:\\Old" + kName), EncodedWord("utf-8", kDir + kName), ""},
                        {"windows-1251", EncodedWord("windows-1251", "C:\\Old" + kName1251),
                         EncodedWord("windows-1251", kDir1251 + kName1251), ""},
                        {"iso-8859-1 (kept)", EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"),
                         EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"),
                         KeptLine("iso-8859-1", EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"))},
                        {"unknown charset (kept)", EncodedWord("x-none", "C:\\Old\\a.pdf"),
                         EncodedWord("x-none", "C:\\Old\\a.pdf"),
                         KeptLine("x-none", EncodedWord("x-none", "C:\\Old\\a.pdf"))},
                    },
                    {});
      break;
    case 1252:
      ExpectRepairs(german,
                    {
                        {"plain", "C:\\Old\\report.doc", german1252 + "\\report.doc", ""},
                        {"utf-8", EncodedWord("utf-8", "C:\\Old" + kName), EncodedWord("utf-8", german + kName), ""},
                        {"iso-8859-1", EncodedWord("iso-8859-1", "C:\\Old\\a.pdf"),
                         EncodedWord("iso-8859-1", german1252 + "\\a.pdf"), ""},
                        {"windows-1251 (kept)", EncodedWord("windows-1251", "C:\\Old" + kName1251),
                         EncodedWord("windows-1251", "C:\\Old" + kName1251),
                         KeptLine("windows-1251", EncodedWord("windows-1251", "C:\\Old" + kName1251))},
                    },
                    {});
      break;
    default: GTEST_SKIP() << "no rows for code page " << GetACP();
  }
}

// A UTF-8 text as the run prints it into a file: in the ANSI code page,
// with the system's replacement for what the code page cannot hold.
std::string Printed(const std::string& text) {
  std::wstring wide;
  EXPECT_EQ(WideFromUtf8(text.c_str(), text.size(), &wide), 0);
  const int units = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), units, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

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

std::string RefusedLine(const std::string& dir) {
  return Printed("Attachment directory " + dir + " can't be written in code page " + std::to_string(GetACP()) + "\n");
}

std::string ProbeLines(const std::string& box) {
  return Printed("Check mailbox '" + box + "': directory exist\n") +
         "\\\\Inbox directory exist.\n\\\\Sent directory exist.\n\\\\Attach directory exist.\n";
}

// Code page 1252 cannot hold a Cyrillic directory, nor 1251 a German one:
// every mode refuses it before any base is touched, the default of a
// mailbox whose own name the code page lacks included.
TEST(CharsetRefusal, DirectoryOutsideTheCodePage) {
  std::string outside;
  switch (GetACP()) {
    case 1252: outside = "Почта"; break;
    case 1251: outside = "Anhänge"; break;
    default: GTEST_SKIP() << "no rows for code page " << GetACP();
  }
  const std::string dir = "D:\\" + outside;
  const std::string base = BaseHeaderBytes(40) + MailBytes(Mail("C:\\Old\\a.doc"));
  struct Case {
    const char* what;
    std::string box;  // the mailbox folder, or "" for single-file mode
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // "$" stands for the scratch folder: the default is made from the
  // mailbox's full path.
  const Case cases[] = {
      {"single file", "", {"-f", "messages.kvb", "-p", dir}, RefusedLine(dir), 0},
      {"mailbox with -p", "Box", {"-a", "Box", "-p", dir}, ProbeLines("Box") + RefusedLine(dir), 1},
      {"mailbox default",
       outside,
       {"-a", outside},
       ProbeLines(outside) +
           Printed("Stop me faster, or I will run with default path to attach directory: $\\" + outside +
                   "\\Attach\n") +
           RefusedLine("$\\" + outside + "\\Attach"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    std::string out = c.out;
    for (std::size_t at = out.find('$'); at != std::string::npos; at = out.find('$')) {
      out.replace(at, 1, Printed(scratch.path));
    }
    std::string basePath = scratch / "messages.kvb";
    if (!c.box.empty()) {
      for (const char* folder : {"Inbox", "Sent", "Attach"})
        fs::create_directories(U8(scratch / (c.box + "\\" + folder)));
      basePath = scratch / (c.box + "\\Inbox\\messages.kvb");
    }
    ASSERT_TRUE(WriteU8(basePath, base));
    const RunResult r = Kvfix(scratch.path, c.args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ReadU8(basePath), base);
    EXPECT_FALSE(fs::exists(U8(basePath + ".old")));
    EXPECT_FALSE(fs::exists(U8(scratch / "messages.tmp")));
  }
}

// Code page 1251 holds a Cyrillic mailbox's default directory: plain
// values get it in the code page, a utf-8 word in UTF-8.
TEST(CharsetRepair, DefaultDirectoryOfACyrillicMailbox) {
  if (GetACP() != 1251) GTEST_SKIP() << "for code page 1251";
  ScratchDir scratch;
  const std::string box = "Почта";
  for (const char* folder : {"Inbox", "Sent", "Attach"}) fs::create_directories(U8(scratch / (box + "\\" + folder)));
  const std::string base = BaseHeaderBytes(40) + MailBytes(Mail("C:\\Old\\a.doc")) +
                           MailBytes(Mail(EncodedWord("utf-8", "C:\\Old" + kName)));
  const std::string path = scratch / (box + "\\Inbox\\messages.kvb");
  ASSERT_TRUE(WriteU8(path, base));
  const RunResult r = Kvfix(scratch.path, {"-a", box});
  EXPECT_EQ(r.status, 0) << r.out;
  // The default is made from the mailbox's full path.
  EXPECT_EQ(ReadU8(path), BaseHeaderBytes(40) +
                              MailBytes(Mail(Printed(scratch.path) + "\\\xCF\xEE\xF7\xF2\xE0\\Attach\\a.doc")) +
                              MailBytes(Mail(EncodedWord("utf-8", scratch.path + "\\" + box + "\\Attach" + kName))));
}

#endif  // _WIN32

}  // namespace
