// End-to-end runs of kvfix on single message bases: options, exit statuses,
// the files on disk and every line on standard output.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A base of three mails without attachment headers.
std::string PlainBase() {
  return BaseHeaderBytes(64) + MailBytes("Subject: one\r\n\r\nHello\r\n") +
         MailBytes("Subject: two\r\n\r\nBody with a NUL\0 inside\r\n", {.id = 2, .flags = 0x12}) +
         MailBytes("", {.id = 3});
}

// A base whose first mail names its attachment in dir; AttachBase("C:\\Old")
// repaired with -p A is AttachBase("A").
std::string AttachBase(const std::string& dir) {
  // Only the first mail depends on dir. The other two are those of PlainBase, so a repair has to
  // carry them over unchanged, the empty text of the last one included.
  return BaseHeaderBytes(64) + MailBytes("Subject: one\r\nX-Content-File: " + dir + "\\a.doc\r\n\r\nHello\r\n") +
         MailBytes("Subject: two\r\n\r\nBody with a NUL\0 inside\r\n", {.id = 2, .flags = 0x12}) +
         MailBytes("", {.id = 3});
}

namespace fs = std::filesystem;

// One command line with the environment variables it adds, and the exact standard output, standard
// error and exit status it must give.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string out;
  std::string err;
  int status;
};

class Options : public testing::TestWithParam<OptionCase> {};

// The base is there under the name the command lines use, so a run that went on to read it would
// show in the output, which would then hold "It is a KVB file".
TEST_P(Options, PrintAndEndAsExpected) {
  const OptionCase& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PlainBase()));
  RunResult r = Kvfix(dir.path, c.args, {.env = c.env});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  // None of these command lines repairs anything.
  EXPECT_FALSE(Exists(dir / "messages.tmp"));
  EXPECT_FALSE(Exists(dir / "messages.kvb.old"));
}

const std::string kBin = KVFIX_BINARY;

// The line that follows the refusal of a -p with a quote: on Windows it
// says how cmd.exe and PowerShell made it, where it can only come from a
// backslash before a closing quote; elsewhere the quote was typed.
#ifdef _WIN32
const std::string kQuoteHint =
    "cmd.exe and PowerShell pass a backslash before a closing quote on as a quote: end the folder without a "
    "backslash, -p \"D:\\Mail Box\\Attach\"\n";
#else
const std::string kQuoteHint;
#endif

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    testing::Values(
        OptionCase{"NoArguments", {}, {}, kLongUsage, "", 0},
        OptionCase{"BaseWithoutAttachDir", {"-f", "messages.kvb"}, {}, kLongUsage, "", 0},
        OptionCase{"AttachDirAlone", {"-p", "D:\\Mail"}, {}, kLongUsage, "", 0},
        OptionCase{"Help", {"-h"}, {}, kHelp, "", 0},
        OptionCase{"HelpStopsBeforeLaterLetters", {"-h", "-x"}, {}, kHelp, "", 0},
        OptionCase{"DiagnosticThenHelp", {"-x", "-h"}, {}, kHelp, UnknownOptionText(kBin, 'x'), 0},
        OptionCase{"HelpWinsOverRepair", {"-f", "messages.kvb", "-p", "D:\\A", "-h"}, {}, kHelp, "", 0},
        OptionCase{"EmptyBaseName", {"-f", "", "-p", "D:\\A"}, {}, "", "Illegal file name: \n", 0},
        OptionCase{"EmptyAttachDir", {"-f", "messages.kvb", "-p", ""}, {}, "", "Illegal file name: \n", 0},
        // A -p that no path of the mail client can hold is refused as an
        // empty one is, in every mode and before anything is read; the text
        // is shown with its control bytes escaped.
        OptionCase{"LineEndInAttachDir",
                   {"-f", "messages.kvb", "-p", "D:\\New\nX-Evil: 1"},
                   {},
                   "",
                   "Illegal file name: D:\\New\\nX-Evil: 1\n",
                   0},
        OptionCase{"DeleteByteInAttachDir",
                   {"-f", "messages.kvb", "-p", "D:\\New\x7F"},
                   {},
                   "",
                   "Illegal file name: D:\\New\\x7F\n",
                   0},
        OptionCase{"EscapeByteInAttachDir",
                   {"-f", "messages.kvb", "-p", "D:\\\x1B[2JNew"},
                   {},
                   "",
                   "Illegal file name: D:\\\\x1B[2JNew\n",
                   0},
        OptionCase{"QuoteInAttachDir",
                   {"-f", "messages.kvb", "-p", "D:\\Mail Box\\Attach\""},
                   {},
                   "",
                   "Illegal file name: D:\\Mail Box\\Attach\"\n" + kQuoteHint,
                   0},
        OptionCase{
            "PipeInAttachDir", {"-f", "messages.kvb", "-p", "D:\\a|b"}, {}, "", "Illegal file name: D:\\a|b\n", 0},
        OptionCase{
            "LessInAttachDir", {"-f", "messages.kvb", "-p", "D:\\a<b"}, {}, "", "Illegal file name: D:\\a<b\n", 0},
        OptionCase{
            "GreaterInAttachDir", {"-f", "messages.kvb", "-p", "D:\\a>b"}, {}, "", "Illegal file name: D:\\a>b\n", 0},
        OptionCase{"StarInAttachDir", {"-f", "messages.kvb", "-p", "D:\\*"}, {}, "", "Illegal file name: D:\\*\n", 0},
        OptionCase{"QuestionMarkPastTheLongPrefix",
                   {"-f", "messages.kvb", "-p", "\\\\?\\D:\\a?"},
                   {},
                   "",
                   "Illegal file name: \\\\?\\D:\\a?\n",
                   0},
        OptionCase{"IllegalAttachDirInADryRun",
                   {"-n", "-f", "messages.kvb", "-p", "D:\\a|b"},
                   {},
                   "",
                   "Illegal file name: D:\\a|b\n",
                   0},
        OptionCase{"IllegalAttachDirInACheck",
                   {"--check", "-f", "messages.kvb", "-p", "D:\\a\tb"},
                   {},
                   "",
                   "Illegal file name: D:\\a\\tb\n",
                   0},
        OptionCase{
            "IllegalAttachDirInMailboxMode", {"-a", ".", "-p", "D:\\a*"}, {}, "", "Illegal file name: D:\\a*\n", 0},
        OptionCase{"IllegalAttachDirEndsTheScan", {"-p", "D:\\a?", "-h"}, {}, "", "Illegal file name: D:\\a?\n", 0},
        OptionCase{"MissingArgument", {"-p", "D:\\A", "-f"}, {}, kLongUsage, MissingArgumentText(kBin, 'f'), 0},
        OptionCase{"PosixlyCorrectStopsAtFirstOperand",
                   {"extra", "-f", "messages.kvb", "-p", "D:\\A"},
                   {{"POSIXLY_CORRECT", "1"}},
                   kLongUsage,
                   "",
                   0}),
    [](const testing::TestParamInfo<OptionCase>& param) { return std::string(param.param.name); });

TEST(SingleFile, RepairsABaseAndKeepsItsBackup) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", AttachBase("C:\\Old")));
  // An operand before the options is passed over.
  RunResult r = Kvfix(dir.path, {"extra", "-f", "messages.kvb", "-p", "D:\\New"});
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 64\nend of file reached!\n");
  EXPECT_EQ(r.err, "");
  // Single-file mode ends with 1 once it has read the base through, whether or not anything
  // changed. Usage, help, refused input and a failed write end with 0, so a caller must not take 0
  // for success here.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "messages.kvb"), AttachBase("D:\\New"));
  EXPECT_EQ(ReadFileBytes(dir / "messages.kvb.old"), AttachBase("C:\\Old"));
  EXPECT_FALSE(Exists(dir / "messages.tmp"));
}

// A base that the repair would give back byte for byte (no attachment
// headers, or all of them in the attachment directory already) is read and
// left as it is: no copy, no backup, and a leftover copy in the current
// directory stays untouched. Single-file mode ends as after a repair.
TEST(SingleFile, ABaseWithNothingToChangeIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The two cases reach the same result by different ways: the first has no header to rewrite, the
  // second has one whose rewritten form, "A\a.doc", equals what it already holds.
  const Case cases[] = {
      {"no attachment headers", PlainBase()},
      {"repaired before", AttachBase("A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", c.bytes));
    // The leftover stands under the name of the working copy. Its content shows below whether the
    // run opened that file for writing although no mail changed.
    ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "leftover"));
    RunResult r = Kvfix(dir.path, {"-f", "messages.kvb", "-p", "A"});
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 64\nend of file reached!\nNothing to change in messages.kvb\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileBytes(dir / "messages.kvb"), c.bytes);
    EXPECT_FALSE(Exists(dir / "messages.kvb.old"));
    EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), "leftover");
  }
}

// The field values are chosen for how they print: 0x1234 as decimal 4660, 0xFFFFFFFF as unsigned
// 4294967295 and not -1, and 0x00ABCDEF in hex without leading zeros. The flags 0xFF set eight
// bits and give the eight lines from "deleted" to "forwarded"; the line "low priority" comes from
// the priority -4.
TEST(SingleFile, DebugModeDumpsEveryHeaderAndItsFields) {
  ScratchDir dir;
  const std::string text = "Hi\r\n";
  const std::string base =
      BaseHeaderBytes(16) +
      MailBytes(text, {.received = 0xFFFFFFFFu, .id = 0x1234, .flags = 0xFF, .colorGroup = 0x00ABCDEF, .priority = -4});
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
  RunResult r = Kvfix(dir.path, {"-d", "-f", "b.kvb", "-p", "X"});
  std::string hex;
  char group[4];
  // The header block takes 16 bytes, so the 48-byte mail header lies at bytes 16 to 63.
  for (int i = 16; i < 64; ++i) {
    // The cast keeps a byte such as 0xFF from being sign-extended, which would print more than two
    // digits. Two digits, a space and the closing NUL just fill the four bytes of group.
    std::snprintf(group, sizeof group, "%02x ", static_cast<unsigned char>(base[i]));
    hex += group;
  }
  // The words are compared byte for byte, so "attachements" has to stay spelled as the program
  // prints it.
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 16\n" + hex +
                       "\nid is: 4660\nreceived: 4294967295\ncolor group: abcdef\nsize is: 4 bytes\n"
                       "  deleted\n  read\n  answered\n  parked\n  has attachements\n  has deleted attachements\n"
                       "  flagged\n  forwarded\n  low priority\n\nend of file reached!\nNothing to change in b.kvb\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), base);
}

// A later -f replaces an earlier one. Both bases hold a header that -p A would change, so the
// missing backup of the first one shows that it was not repaired.
TEST(SingleFile, TheLastOfTwoBasesIsRepaired) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "first.kvb", AttachBase("C:")));
  ASSERT_TRUE(WriteFileBytes(dir / "second.kvb", AttachBase("C:")));
  RunResult r = Kvfix(dir.path, {"-f", "first.kvb", "-f", "second.kvb", "-p", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Exists(dir / "second.kvb.old"));
  EXPECT_FALSE(Exists(dir / "first.kvb.old"));
}

// These inputs are refused before any mail is handled. Status 0 and the last line printed tell
// them from a base that was read through, which ends with 1.
TEST(SingleFile, RefusedInputsLeaveTheBaseAlone) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
    std::string out;
  };
  // The copy is made only at the first mail that changes, so none of these
  // leaves one behind.
  const std::vector<Case> cases = {
      {"missing", "", "File b.kvb not found\n"},
      {"not a base", "\x20\x06\x79\x18 and more", "It is not a KVB file\n"},
      {"shorter than a signature", "\x20\x06", "It is not a KVB file\n"},
      {"header size cut short", std::string("\x20\x06\x79\x19\x10\x00", 6),
       "It is a KVB file\nCan't read file b.kvb\n"},
      {"header size 0", std::string("\x20\x06\x79\x19\x00\x00\x00\x00", 8) + MailBytes("x"),
       "It is a KVB file\nHeader size is 0\nCan't alloc 0 bytes for header\n"},
      {"negative header size", std::string("\x20\x06\x79\x19\xFF\xFF\xFF\xFF", 8),
       "It is a KVB file\nHeader size is -1\nCan't alloc -1 bytes for header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // An empty string stands for the missing base, so no file is written for it and there is none
    // to compare afterwards.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", c.bytes));
    }
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), c.bytes);
    }
    EXPECT_FALSE(Exists(dir / "b.kvb.old"));
    EXPECT_FALSE(Exists(dir / "messages.tmp"));
  }
}

TEST(SingleFile, BytesThatAreNoMailAreKeptAfterTheMails) {
  // The first mail has to change, so that a copy is written and the unreadable rest must be
  // carried into it. The repaired form is one byte shorter, since "C:" becomes "A".
  const std::string good = BaseHeaderBytes(24) + MailBytes("X-Content-File: C:\\one\r\n") + MailBytes("two\r\n");
  const std::string repaired = BaseHeaderBytes(24) + MailBytes("X-Content-File: A\\one\r\n") + MailBytes("two\r\n");
  std::string unknown = MailBytes("three\r\n");
  // Another first byte makes the mail header unknown. Reading stops there and does not look for
  // the next good one, so the mail "four" counts as kept bytes too: 48 + 7 and 48 + 6 make 109.
  unknown[0] = 0x20;
  // The header still promises 1000 bytes of text but 600 are left, so 48 + 600 = 648 bytes are
  // kept.
  const std::string cut = MailBytes(std::string(1000, 'z')).substr(0, 48 + 600);
  struct Case {
    const char* name;
    std::string bytes;
    std::string lastLines;
  };
  // The kept count starts at the header of the mail that cannot be read, not at the place where
  // its bytes run out. The last case has 3 bytes of text after a whole header and so keeps 51, and
  // its size must be printed as unsigned.
  const std::vector<Case> cases = {
      {"unknown header", good + unknown + MailBytes("four\r\n"),
       "Your KVB file has a currently unknown mail header. Please contact the authors.\n"
       "Kept 109 bytes after the last readable mail unchanged\n"},
      {"text cut short", good + cut,
       "KVB file seems to be corrupt! Size of mail was supposed to be 1000 bytes but the program could only read "
       "600 bytes!\nKept 648 bytes after the last readable mail unchanged\n"},
      {"header cut short", good + MailBytes("x").substr(0, 30),
       "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the program could only read 30 "
       "bytes!\nKept 30 bytes after the last readable mail unchanged\n"},
      {"size beyond 4 GiB of file", good + MailBytes("abc", {.fixSize = false, .size = 0xFFFFFFFFu}),
       "KVB file seems to be corrupt! Size of mail was supposed to be 4294967295 bytes but the program could only "
       "read 3 bytes!\nKept 51 bytes after the last readable mail unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", c.bytes));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 24\n" + c.lastLines);
    EXPECT_EQ(r.status, 1);
    // The rest is cut from the input at the length of the unrepaired mails, as the repaired ones
    // are shorter and would give the wrong offset.
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), repaired + c.bytes.substr(good.size()));
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), c.bytes);
  }
}

TEST(SingleFile, HeaderBlocksThatHoldNoMail) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string out;
    bool repaired = true;  // false: the base is not repaired, and the line says why
  };
  const std::string withMail = BaseHeaderBytes(5) + MailBytes("m");
  const std::vector<Case> cases = {
      {"block alone", BaseHeaderBytes(40), "It is a KVB file\nHeader size is 40\nend of file reached!\n"},
      // As a check finds it: an unreadable tail after the signature.
      {"block longer than the file", BaseHeaderBytes(40).substr(0, 20).replace(4, 1, "\x50"),
       "It is a KVB file\nHeader size is 80\nend of file reached!\nUnreadable tail of 16 bytes at offset 4\n", false},
      {"block shorter than its own fields", withMail,
       "It is a KVB file\nHeader size is 5\n"
       "Your KVB file has a currently unknown mail header. Please contact the authors.\n"
       "Kept " +
           std::to_string(withMail.size() - 5) + " bytes after the last readable mail unchanged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", c.bytes));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
    EXPECT_EQ(r.out, c.out + (c.repaired ? "Nothing to change in b.kvb\n" : ""));
    EXPECT_EQ(r.status, c.repaired ? 1 : 0);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), c.bytes);
  }
}

// Each later repair keeps its backup one above the highest backup number
// in use: the highest number is always the latest. No backup is ever
// replaced, whatever stands in the numbering.
TEST(Replacement, EveryRepairKeepsItsBackupAboveTheHighest) {
  ScratchDir dir;
  const std::string first = AttachBase("C:\\First");
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", first));
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old.2", "someone's file"));
  const char* moves[] = {"D:\\Second", "E:\\Third", "F:\\Fourth"};
  for (const char* dirName : moves) {
    SCOPED_TRACE(dirName);
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", dirName});
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 64\nend of file reached!\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), AttachBase(dirName));
  }
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
  EXPECT_FALSE(Exists(dir / "b.kvb.old.1"));
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old.2"), "someone's file");
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old.3"), first);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old.4"), AttachBase("D:\\Second"));
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old.5"), AttachBase("E:\\Third"));
  EXPECT_FALSE(Exists(dir / "b.kvb.old.6"));
  EXPECT_FALSE(Exists(dir / "messages.tmp"));
  // A rerun with the same directory changes nothing.
  RunResult again = Kvfix(dir.path, {"-f", "b.kvb", "-p", "F:\\Fourth"});
  EXPECT_EQ(again.out, "It is a KVB file\nHeader size is 64\nend of file reached!\nNothing to change in b.kvb\n");
  EXPECT_FALSE(Exists(dir / "b.kvb.old.6"));
}

TEST(Replacement, TheRepairedBaseKeepsItsAccessRights) {
#ifdef _WIN32
  GTEST_SKIP() << "no POSIX access rights";
#else
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", AttachBase("C:")));
  // The usual umasks do not give a new file the mode 0604, so the repaired base can have it only
  // if the mode was carried over from the old file.
  ASSERT_EQ(chmod((dir / "b.kvb").c_str(), 0604), 0);
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
  ASSERT_EQ(r.status, 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "b.kvb").c_str(), &st), 0);
  // The mask drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
#endif
}

// A file that root creates belongs to root, so the repaired base has to be given back to the owner
// and group of the old one.
TEST(Replacement, TheRepairedBaseKeepsItsOwner) {
#ifdef _WIN32
  GTEST_SKIP() << "no POSIX owners";
#else
  // Only the super-user can give a file away, as when someone repairs
  // another user's mailbox with sudo.
  if (!RunningAsRoot()) GTEST_SKIP() << "needs the super-user";
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", AttachBase("C:")));
  ASSERT_EQ(chown((dir / "b.kvb").c_str(), kNobodyId, kNobodyId), 0);
  // With 0600 a repaired base left to root would be closed to the user whose mailbox it is.
  ASSERT_EQ(chmod((dir / "b.kvb").c_str(), 0600), 0);
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
  ASSERT_EQ(r.status, 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "b.kvb").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobodyId));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kNobodyId));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

TEST(Replacement, TheCopyFromAnotherFileSystemIsMovedInSafely) {
  // The current directory (and so "messages.tmp") on another file system
  // than the base: the final rename crosses file systems.
  ScratchDir baseDir;
  // An empty result means that there is no other file system to use, and the test is skipped,
  // since a rename within one file system would not reach the case.
  const std::string cwd = MakeDirElsewhere(baseDir.path);
  if (cwd.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string base = AttachBase("C:");
  ASSERT_TRUE(WriteFileBytes(baseDir / "b.kvb", base));
  // The working copy goes to the current directory, so the base has to be named by its full path
  // here.
  RunResult r = Kvfix(cwd, {"-f", baseDir / "b.kvb", "-p", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(baseDir / "b.kvb"), AttachBase("A"));
  EXPECT_EQ(ReadFileBytes(baseDir / "b.kvb.old"), base);
  EXPECT_FALSE(Exists(cwd + kSep + "messages.tmp"));
  // No intermediate file may remain beside the base either, once the copy has crossed over.
  EXPECT_FALSE(Exists(baseDir / "b.kvb.tmp"));
  // The ScratchDir covers baseDir, so the second directory is removed by hand.
  fs::remove_all(cwd);
}

// The fixture of the tests of the repaired copy "messages.tmp". Its
// parameter says whether a leftover of that name is a symbolic link (true)
// or a hard link, in ALeftoverIsReplacedWithoutTouchingWhatItLinksTo, so
// that each kind is a test of its own in this suite; the other tests have
// none.
class TempFile : public testing::TestWithParam<bool> {};

TEST_F(TempFile, TheBaseItselfIsNeverItsOwnOutput) {
  ScratchDir dir;
  const std::string base = PlainBase();
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", base));
  fs::create_hard_link(dir / "messages.tmp", dir / "linked.kvb");
  for (const std::string& name : std::vector<std::string>{"messages.tmp", "." + kSep + "messages.tmp", "linked.kvb"}) {
    SCOPED_TRACE(name);
    RunResult r = Kvfix(dir.path, {"-f", name, "-p", "A"});
    EXPECT_EQ(r.out, "Input and output are the same file: " + name + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), base);
  }
}

TEST_P(TempFile, ALeftoverIsReplacedWithoutTouchingWhatItLinksTo) {
  const bool symbolic = GetParam();
  ScratchDir dir;
  const std::string base = AttachBase("C:");
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
  const std::string target = symbolic ? "precious" : "hardlinked";
  const std::string bytes = symbolic ? "do not touch" : "nor this";
  ASSERT_TRUE(WriteFileBytes(dir / target, bytes));
  std::error_code linkError;
  if (symbolic) {
    fs::create_symlink(target, dir / "messages.tmp", linkError);
    // Symbolic links may need rights that a Windows user lacks.
    if (linkError) GTEST_SKIP() << "no symbolic link can be made here: " << linkError.message();
  } else {
    fs::create_hard_link(dir / target, dir / "messages.tmp", linkError);
    ASSERT_FALSE(linkError) << linkError.message();
  }
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), AttachBase("A"));
  EXPECT_EQ(ReadFileBytes(dir / target), bytes);
}

// TempFile.ALeftoverIsReplacedWithoutTouchingWhatItLinksTo/SymbolicLink and
// .../HardLink.
INSTANTIATE_TEST_SUITE_P(, TempFile, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
  return std::string(param.param ? "SymbolicLink" : "HardLink");
});

TEST_F(TempFile, AFullDiskFailsTheRepair) {
#ifdef _WIN32
  GTEST_SKIP() << "no file-size limit to simulate a full disk";
#endif
  // A big last mail so that the limit is met inside a mail text, after the
  // header block, and inside a header.
  const std::string base =
      BaseHeaderBytes(64) + MailBytes("X-Content-File: C:\\a\r\n") + MailBytes(std::string(100000, 'q'));
  for (long long limit : {0LL, 30LL, 64LL + 20, 64LL + 51 + 48 + 5000}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"}, {.fileSizeLimit = limit});
    // Where the failure shows depends on the output's buffering: at a write
    // or at the final flush, after the reader's last line.
    const std::string line = std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n";
    EXPECT_TRUE(r.out == "It is a KVB file\nHeader size is 64\n" + line ||
                r.out == "It is a KVB file\nHeader size is 64\nend of file reached!\n" + line)
        << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), base);
    EXPECT_FALSE(Exists(dir / "b.kvb.old"));
  }
}

TEST_F(TempFile, AnUncreatableOutputIsReported) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", AttachBase("C:")));
  ASSERT_TRUE(fs::create_directory(dir / "messages.tmp"));
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
  // Found before a byte is written; the base is read all the same.
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 64\nend of file reached!\nCan't create file messages.tmp\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), AttachBase("C:"));
}

// A base in which nothing changes needs nothing written: a current
// directory where the copy cannot be made does not fail it.
TEST_F(TempFile, NoOutputIsNeededWhereNothingChanges) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", PlainBase()));
  ASSERT_TRUE(fs::create_directory(dir / "messages.tmp"));
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "A"});
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 64\nend of file reached!\nNothing to change in b.kvb\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
}

}  // namespace
