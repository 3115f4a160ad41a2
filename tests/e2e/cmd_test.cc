// kvfix.exe as a Windows user runs it: every command line is typed into a
// batch file that cmd.exe runs, so that kvfix gets the command line that
// cmd.exe makes of what the user types (quotes, backslashes before them,
// a drive's current folder). The test program runs under more than one
// code page (see tests/CMakeLists.txt).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

// The full Windows path of a path of this process (the test starts in the
// build tree, so kvfix's path is made full here, before any batch runs
// elsewhere).
std::string FullPath(const std::string& path) {
  const std::wstring wide = Wide(path);
  std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(length < full.size() ? length : 0);
  return Narrow(full);
}

// The folder that holds kvfix.exe, put first on the batch files' PATH so
// that they call it as the user does: "kvfix".
const std::string& KvfixFolder() {
  static const std::string folder = [] {
    const std::string full = FullPath(KVFIX_BINARY);
    return full.substr(0, full.find_last_of('\\'));
  }();
  return folder;
}

std::string CmdExe() {
  wchar_t system[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  return Narrow(std::wstring(system, length)) + "\\cmd.exe";
}

// A UTF-8 text in the code page code (CP_ACP, CP_OEMCP).
std::string InCodePage(const std::string& text, UINT code) {
  const std::wstring wide = Wide(text);
  std::string bytes(4 * wide.size() + 1, '\0');
  const int n = WideCharToMultiByte(code, 0, wide.c_str(), static_cast<int>(wide.size()), bytes.data(),
                                    static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Runs lines (UTF-8) as the batch file run.bat in cwd with cmd.exe, which
// reads it in the console's code page, the OEM one; its status is that of
// the last command.
RunResult RunBatch(const std::string& cwd, const std::vector<std::string>& lines) {
  std::string text = "@echo off\r\nset \"PATH=" + KvfixFolder() + ";%PATH%\"\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  EXPECT_TRUE(WriteFileBytes(cwd + "\\run.bat", InCodePage(text, CP_OEMCP)));
  return RunToEnd({.program = CmdExe(), .args = {"/d", "/c", "run.bat"}, .cwd = cwd});
}

// The "\\?\" form of a full path, which reaches names such as CON as they
// stand.
std::wstring Long(const std::string& path) { return L"\\\\?\\" + Wide(path); }

bool MakeFolder(const std::string& path) { return CreateDirectoryW(Long(path).c_str(), nullptr) != 0; }

bool WriteLong(const std::string& path, const std::string& bytes) { return WriteSystemFile(Long(path), bytes, true); }

// The bytes of path; "<missing>" when it cannot be opened.
std::string ReadLong(const std::string& path) { return ReadSystemFile(Long(path)); }

// A base of two mails, the first naming its attachment in dir.
std::string AttachBase(const std::string& dir) {
  return BaseHeaderBytes(32) + MailBytes("Subject: a\r\nX-Content-File: " + dir + "\\report.doc\r\n\r\nbody\r\n") +
         MailBytes("Subject: b\r\n\r\nno attachment\r\n", {.id = 2});
}

// Makes the mailbox root (Inbox, Sent, Attach) with a base in Inbox.
bool MakeMailbox(const std::string& root) {
  return MakeFolder(root) && MakeFolder(root + "\\Inbox") && MakeFolder(root + "\\Sent") &&
         MakeFolder(root + "\\Attach") && WriteLong(root + "\\Inbox\\messages.kvb", AttachBase("C:\\Old"));
}

// --- A -p the client cannot use ---------------------------------------------------

struct RefusalRow {
  const char* name;
  std::string command;  // what follows "kvfix " in the batch file
  std::string shown;    // the text of "Illegal file name: %s"
  std::string hint;     // the line after it, or ""
};

std::ostream& operator<<(std::ostream& out, const RefusalRow& row) { return out << row.name; }

const std::string kHint =
    "cmd.exe and PowerShell pass a backslash before a closing quote on as a quote: end the folder without a "
    "backslash, -p \"D:\\Mail Box\\Box\\Attach\"\n";

class CmdRefusal : public testing::TestWithParam<RefusalRow> {};

// The refusal comes before any file is read or written: no line on
// standard output, status 0, the mailbox as it was.
TEST_P(CmdRefusal, RefusesBeforeAnythingIsRead) {
  const RefusalRow& row = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(MakeMailbox(dir / "Box"));
  ASSERT_TRUE(WriteLong(dir / "messages.kvb", AttachBase("C:\\Old")));
  const TreeSnapshot before = Snapshot(dir.path);
  const RunResult r = RunBatch(dir.path, {"kvfix " + row.command});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Illegal file name: " + row.shown + "\n" + row.hint);
  EXPECT_EQ(r.status, 0);
  TreeSnapshot after = Snapshot(dir.path);
  after.erase("run.bat");
  TreeSnapshot expected = before;
  expected.erase("run.bat");
  EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, CmdRefusal,
    testing::Values(
        // Quoted for the space, with the backslash that Windows users end a
        // folder with: cmd.exe hands on "...\Attach\"", which reads as
        // ...\Attach".
        RefusalRow{"TrailingBackslashBeforeTheQuote", "-f messages.kvb -p \"D:\\Mail Box\\Box\\Attach\\\"",
                   "D:\\Mail Box\\Box\\Attach\"", kHint},
        RefusalRow{"InADryRun", "-n -f messages.kvb -p \"D:\\Mail Box\\Box\\Attach\\\"", "D:\\Mail Box\\Box\\Attach\"",
                   kHint},
        RefusalRow{"InACheck", "--check -f messages.kvb -p \"D:\\Mail Box\\Box\\Attach\\\"",
                   "D:\\Mail Box\\Box\\Attach\"", kHint},
        RefusalRow{"InMailboxMode", "-a Box -p \"D:\\Mail Box\\Box\\Attach\\\"", "D:\\Mail Box\\Box\\Attach\"", kHint},
        // What follows the quote joins the text: here the -f is lost too.
        RefusalRow{"OptionsAfterTheQuote", "-p \"D:\\Mail Box\\Box\\Attach\\\" -f messages.kvb",
                   "D:\\Mail Box\\Box\\Attach\" -f messages.kvb",
                   "cmd.exe and PowerShell pass a backslash before a closing quote on as a quote, and the rest of the "
                   "command line after it became part of -p: end the folder without a backslash, -p \"D:\\Mail "
                   "Box\\Box\\Attach\"\n"},
        RefusalRow{"Tab", "-f messages.kvb -p \"D:\\New\tX\"", "D:\\New\\tX", ""},
        RefusalRow{"Pipe", "-f messages.kvb -p \"D:\\a|b\"", "D:\\a|b", ""},
        RefusalRow{"Less", "-f messages.kvb -p \"D:\\a<b\"", "D:\\a<b", ""},
        RefusalRow{"Greater", "-f messages.kvb -p \"D:\\a>b\"", "D:\\a>b", ""},
        RefusalRow{"Star", "-f messages.kvb -p D:\\Attach*", "D:\\Attach*", ""},
        RefusalRow{"QuestionMark", "-n -a Box -p D:\\Attach?", "D:\\Attach?", ""}),
    [](const testing::TestParamInfo<RefusalRow>& param) { return std::string(param.param.name); });

// The ? of a leading "\\?\" is the system's own: such a -p is written.
TEST(CmdAttachDir, TakesTheLongPathPrefix) {
  ScratchDir dir;
  ASSERT_TRUE(WriteLong(dir / "messages.kvb", AttachBase("C:\\Old")));
  const RunResult r = RunBatch(dir.path, {"kvfix -f messages.kvb -p \"\\\\?\\D:\\New\""});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadLong(dir / "messages.kvb"), AttachBase("\\\\?\\D:\\New"));
}

// --- The default attachment directory --------------------------------------------

struct DefaultRow {
  const char* name;
  std::string mailbox;  // the -a typed in the folder Mail below the scratch folder; $ stands for that folder
};

std::ostream& operator<<(std::ostream& out, const DefaultRow& row) { return out << row.name; }

class CmdDefaultAttachDir : public testing::TestWithParam<DefaultRow> {};

// Without -p, kvfix.exe writes the Attach folder of the mailbox's full
// path, which the mail client follows from wherever it runs, and says so.
TEST_P(CmdDefaultAttachDir, IsTheFullPathOfTheMailbox) {
  const DefaultRow& row = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir / "Mail"));
  ASSERT_TRUE(MakeMailbox(dir / "Mail\\Box"));
  const std::string mail = FullPath(dir / "Mail");
  std::string mailbox = row.mailbox;
  for (std::size_t at = mailbox.find('$'); at != std::string::npos; at = mailbox.find('$')) {
    mailbox.replace(at, 1, mail);
  }
  if (mailbox.rfind("DRIVE:", 0) == 0) mailbox.replace(0, 6, mail.substr(0, 2));  // "D:Box"
  if (mailbox.rfind("ROOT", 0) == 0) mailbox.replace(0, 4, mail.substr(2));       // "\Mail\Box"
  const std::string attach = mail + "\\Box\\Attach";
  const RunResult r = RunBatch(dir.path, {"cd /d \"" + mail + "\"", "kvfix -a " + mailbox});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Stop me faster, or I will run with default path to attach directory: " + attach + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadLong(dir / "Mail\\Box\\Inbox\\messages.kvb"), AttachBase(attach));
}

INSTANTIATE_TEST_SUITE_P(
    Typed, CmdDefaultAttachDir,
    testing::Values(DefaultRow{"Name", "Box"}, DefaultRow{"DotName", ".\\Box"},
                    DefaultRow{"UpAndDown", "..\\Mail\\Box"}, DefaultRow{"FromTheDriveRoot", "ROOT\\Box"},
                    DefaultRow{"DriveRelative", "DRIVE:Box"}, DefaultRow{"TrailingBackslash", "$\\Box\\"},
                    DefaultRow{"Quoted", "\"$\\Box\""}, DefaultRow{"LongPathPrefix", "\\\\?\\$\\Box"}),
    [](const testing::TestParamInfo<DefaultRow>& param) { return std::string(param.param.name); });

// The same for a mailbox below a folder named outside ASCII, in a name of
// the code page: the mails get the directory in its bytes, and so does
// the line.
TEST(CmdDefaultAttachDir, NamesOutsideAsciiInTheCodePage) {
  // Почта under code page 1251, メール under 932, Café under the others.
  const UINT acp = GetACP();
  const std::string name = acp == 1251  ? "\xD0\x9F\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0"
                           : acp == 932 ? "\xE3\x83\xA1\xE3\x83\xBC\xE3\x83\xAB"
                                        : "Caf\xC3\xA9";
  ScratchDir dir;
  ASSERT_TRUE(MakeFolder(dir / name));
  ASSERT_TRUE(MakeMailbox(dir / name + "\\Box"));
  const std::string attach = FullPath(dir / name) + "\\Box\\Attach";
  const RunResult r = RunBatch(dir.path, {"cd /d \"" + FullPath(dir / name) + "\"", "kvfix -a Box"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(
                InCodePage("Stop me faster, or I will run with default path to attach directory: " + attach + "\n",
                           CP_ACP)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadLong(dir / name + "\\Box\\Inbox\\messages.kvb"), AttachBase(InCodePage(attach, CP_ACP)));
}

// --- Names the system reads as devices or trims --------------------------------------

// Folders named as reserved devices, or ending in a dot or a space (a
// mailbox copied from another system), are walked and their bases
// repaired like every other.
TEST(CmdWalk, ReachesReservedAndTrimmedNames) {
  ScratchDir dir;
  ASSERT_TRUE(MakeMailbox(dir / "Box"));
  ASSERT_TRUE(WriteLong(dir / "Box\\Inbox\\messages.kvb", AttachBase("E:\\New")));
  const std::vector<std::string> folders = {"Inbox\\CON",    "Inbox\\nul",    "Inbox\\Aux", "Inbox\\com1",
                                            "Inbox\\notes.", "Inbox\\trail ", "Sent\\LPT1", "Sent\\LPT1\\prn"};
  for (const std::string& folder : folders) {
    ASSERT_TRUE(MakeFolder(dir / "Box\\" + folder)) << folder;
    ASSERT_TRUE(WriteLong(dir / "Box\\" + folder + "\\messages.kvb", AttachBase("C:\\Old"))) << folder;
  }
  const RunResult dry = RunBatch(dir.path, {"kvfix -n -a Box -p \"E:\\New\""});
  EXPECT_EQ(dry.status, 0);
  EXPECT_NE(dry.out.find("Dry run: 9 bases, 18 mails, 8 to rewrite, 8 values; nothing was written\n"),
            std::string::npos)
      << dry.out;

  const RunResult r = RunBatch(dir.path, {"kvfix -a Box -p \"E:\\New\" --summary"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_NE(r.out.find("Processing file: Box\\" + folder + "\\messages.kvb\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadLong(dir / "Box\\" + folder + "\\messages.kvb"), AttachBase("E:\\New"));
    EXPECT_EQ(ReadLong(dir / "Box\\" + folder + "\\messages.kvb.old"), AttachBase("C:\\Old"));
  }
  EXPECT_NE(r.out.find("Summary: 8 repaired, 1 unchanged, 0 failed, 0 folders cut short; 8 values rewritten\n"),
            std::string::npos)
      << r.out;

  // One such base alone, by its "\\?\" path.
  ASSERT_TRUE(WriteLong(dir / "Box\\Inbox\\CON\\messages.kvb", AttachBase("C:\\Old")));
  const RunResult single =
      RunBatch(dir.path, {"kvfix -f \"\\\\?\\" + FullPath(dir.path) + "\\Box\\Inbox\\CON\\messages.kvb\" -p E:\\Next"});
  EXPECT_EQ(single.status, 1) << single.out;
  EXPECT_EQ(ReadLong(dir / "Box\\Inbox\\CON\\messages.kvb"), AttachBase("E:\\Next"));
}

// A folder that the walk cannot enter (here another program holds it open
// without sharing) gets its line and counts as a folder cut short; the
// walk goes on past it.
TEST(CmdWalk, AFolderItCannotEnterIsSaidAndCounted) {
  ScratchDir dir;
  ASSERT_TRUE(MakeMailbox(dir / "Box"));
  ASSERT_TRUE(MakeFolder(dir / "Box\\Inbox\\held"));
  ASSERT_TRUE(WriteLong(dir / "Box\\Inbox\\held\\messages.kvb", AttachBase("C:\\Old")));
  HANDLE held = CreateFileW(Long(dir / "Box\\Inbox\\held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const RunResult r = RunBatch(dir.path, {"kvfix -a Box -p \"E:\\New\" --summary"});
  CloseHandle(held);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Box\\Inbox\\held: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 1 repaired, 0 unchanged, 0 failed, 1 folders cut short; 1 values rewritten\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadLong(dir / "Box\\Inbox\\held\\messages.kvb"), AttachBase("C:\\Old"));
  EXPECT_EQ(ReadLong(dir / "Box\\Inbox\\messages.kvb"), AttachBase("E:\\New"));
}

// --- Advice for cmd.exe and PowerShell -------------------------------------------

// The -p warnings of kvfix.exe give the form that cmd.exe and PowerShell
// take: double quotes and no backslash before the closing one, never the
// single quotes that cmd.exe would hand on as part of the path.
TEST(CmdWarnings, GiveTheFormsOfCmdAndPowerShell) {
  struct Case {
    const char* name;
    std::string command;
    std::string advice;
  };
  const std::vector<Case> cases = {
      {"drive without backslash", "kvfix -f messages.kvb -p D:Attach", "-p \"D:\\Mail\\Box\\Attach\"\n"},
      {"trailing backslash", "kvfix -f messages.kvb -p E:\\New\\", "-p \"E:\\New\" (a backslash before the closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteLong(dir / "messages.kvb", AttachBase("C:\\Old")));
    const RunResult r = RunBatch(dir.path, {c.command});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cmd.exe and PowerShell"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\''), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("POSIX"), std::string::npos) << r.err;
  }
}

}  // namespace
