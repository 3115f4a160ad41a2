// End-to-end runs of the two companions of the repair: --check, which reads
// bases and reports what is wrong in them, and --restore, which puts the
// latest backup of a base back when the base is still its repair.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/crc32.h"
#include "tests/e2e/expected_text.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Returns a path written with "/" in the platform's own separators, as kvfix
// prints the paths it joins.
std::string P(std::string path) {
  // Trades character for character, so the path keeps its length. Just the first character of kSep
  // is used, and where that is "/" the path comes back as it was.
  for (char& c : path) {
    if (c == '/') c = kSep[0];
  }
  return path;
}

// Expected after a base that was read through to its end; the cut-tail and not-a-base cases expect
// output without it.
const std::string kEnd = "end of file reached!\n";

// Takes the counts in the order they are printed: CheckLine(1, 3, 3, 2, 0, 0) gives "Check: 1
// bases, 3 mails, 3 attachment links, 2 missing, 0 CRC mismatches, 0 unreadable tails". The nouns
// stay plural for a count of 1.
std::string CheckLine(int bases, int mails, int links, int missing, int crc, int tails) {
  return "Check: " + std::to_string(bases) + " bases, " + std::to_string(mails) + " mails, " + std::to_string(links) +
         " attachment links, " + std::to_string(missing) + " missing, " + std::to_string(crc) + " CRC mismatches, " +
         std::to_string(tails) + " unreadable tails\n";
}

// Mails whose links name a file the attachment folder holds, one it holds in
// another letter case (an encoded word), and one it lacks.
const std::string kPresent = MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\n\r\nsee it\r\n");
// The check is expected to call this file plan.pdf, while the test stores it as Plan.PDF.
const std::string kOtherCase = MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\n");
// The link follows another header line here, so reading the first line alone would miss it. The
// cut-tail case shortens this same mail.
const std::string kAbsent = MailBytes("Subject: x\r\nX-Content-File: C:\\Old\\gone.zip\r\n\r\n");
// Kept apart from the mail because BadCrcLine computes the true CRC from it. It holds no link, so
// these mails raise the mail count but not the link count.
const std::string kBadCrcText = "Subject: stored CRC wrong\r\n";
const std::string kBadCrc = MailBytes(kBadCrcText, {.fixCrc = false, .crc = 0x0BADC0DEu});

// The line of a mail of kBadCrc at offset at.
std::string BadCrcLine(int mail, long long at) {
  // Eight hex digits and the terminating null.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(Crc32String(CrcInitial, kBadCrcText.c_str())));
  return "Mail " + std::to_string(mail) + " at offset " + std::to_string(at) +
         ": stored CRC 0BADC0DE, its text gives " + crc + "\n";
}

// One run of --check in a folder of its own. The statuses follow one scale: 0 when nothing wrong
// was found, 1 when a base was read but had missing files, CRC mismatches or a cut tail, 2 when
// the base, the attachment folder or the options could not be used.
struct CheckCase {
  const char* name;
  std::string base;  // bytes of b.kvb; empty for none
  std::vector<std::string> args;
  // The whole of standard output, compared byte for byte. A case that expects kLongUsage here has
  // its standard error left unchecked.
  std::string out;
  int status;
};

std::vector<CheckCase> CheckCases() {
  const std::string header = BaseHeaderBytes(24);
  const std::string all = header + kPresent + kOtherCase + kAbsent;
  // A file found under another letter case still counts as missing, so these two lines go with a
  // count of 2 and status 1. Mails are numbered from 1.
  const std::string missingLines =
      "Missing attachment: plan.pdf (mail 2) (found as Plan.PDF)\nMissing attachment: gone.zip (mail 3)\n";
  // Drops the last 3 bytes of the last mail. A mail is a 48-byte record header and its text, here
  // 47 bytes, so the message names 47 bytes expected and 44 read, and the unreadable tail is 48 +
  // 44 = 92 bytes long.
  const std::string cut = header + kPresent + kAbsent.substr(0, kAbsent.size() - 3);
  // Where the cut mail starts: the 24 bytes of the base header and the 100 of kPresent give 124.
  const long long badAt = 24 + kPresent.size();
  // The cut mail counts as a tail, not as a mail, a link or a missing file. With no local folder
  // the links are still counted but none is missing, and the status stays 0. In the CRC case the
  // third mail starts at 24 + 75 + 100 = 199.
  return {
      {"clean base",
       header + kPresent,
       {"--check", "-f", "b.kvb", "-p", "Attach"},
       "Checking file: b.kvb\n" + kEnd + CheckLine(1, 1, 1, 0, 0, 0),
       0},
      {"missing and case-differing files",
       all,
       {"--check", "-f", "b.kvb", "--attach-folder", "Attach"},
       "Checking file: b.kvb\n" + missingLines + kEnd + CheckLine(1, 3, 3, 2, 0, 0),
       1},
      {"-p that is a folder here",
       all,
       {"--check", "-f", "b.kvb", "-p", "Attach"},
       "Checking file: b.kvb\n" + missingLines + kEnd + CheckLine(1, 3, 3, 2, 0, 0),
       1},
      {"--attach-folder overrides -p",
       all,
       {"--check", "-f", "b.kvb", "-p", "Attach", "--attach-folder", "Empty"},
       "Checking file: b.kvb\nMissing attachment: report.doc (mail 1)\nMissing attachment: plan.pdf (mail 2)\n"
       "Missing attachment: gone.zip (mail 3)\n" +
           kEnd + CheckLine(1, 3, 3, 3, 0, 0),
       1},
      {"no local attachment folder",
       all,
       {"--check", "-f", "b.kvb", "-p", "D:\\Mail\\Attach"},
       "No local attachment folder, links not checked\nChecking file: b.kvb\n" + kEnd + CheckLine(1, 3, 3, 0, 0, 0),
       0},
      {"CRC mismatches",
       header + kBadCrc + kPresent + kBadCrc,
       {"--check", "-f", "b.kvb"},
       "No local attachment folder, links not checked\nChecking file: b.kvb\n" + BadCrcLine(1, 24) +
           BadCrcLine(3, 24 + kBadCrc.size() + kPresent.size()) + kEnd + CheckLine(1, 3, 1, 0, 2, 0),
       1},
      {"cut tail",
       cut,
       {"--check", "-f", "b.kvb", "-p", "Attach"},
       "Checking file: b.kvb\nKVB file seems to be corrupt! Size of mail was supposed to be " +
           std::to_string(kAbsent.size() - 48) + " bytes but the program could only read " +
           std::to_string(kAbsent.size() - 51) + " bytes!\nUnreadable tail of " + std::to_string(kAbsent.size() - 3) +
           " bytes at offset " + std::to_string(badAt) + "\n" + CheckLine(1, 1, 1, 0, 0, 1),
       1},
      {"not a base",
       "Subject: plain text\r\n",
       {"--check", "-f", "b.kvb", "-p", "Attach"},
       "Checking file: b.kvb\nIt is not a KVB file\n" + CheckLine(1, 0, 0, 0, 0, 0),
       2},
      {"no such base",
       "",
       {"--check", "-f", "b.kvb", "-p", "Attach"},
       "Checking file: b.kvb\nFile b.kvb not found\n" + CheckLine(1, 0, 0, 0, 0, 0),
       2},
      {"attachment folder that does not exist",
       all,
       {"--check", "-f", "b.kvb", "--attach-folder", "Nowhere"},
       "Nowhere: No such file or directory.\n",
       2},
      {"no base named", all, {"--check", "-p", "Attach"}, kLongUsage, 2},
      {"with --restore", all, {"--check", "--restore", "-f", "b.kvb"}, kLongUsage, 2},
      {"--attach-folder without its folder", all, {"--check", "-f", "b.kvb", "--attach-folder"}, kLongUsage, 2},
  };
}

// Runs each case in a fresh folder and compares the tree before and after, so a file left behind
// or a changed byte in the base fails the case even when the output is right.
TEST(Check, ReportsEveryProblemWithItsStatusAndWritesNothing) {
  for (const CheckCase& c : CheckCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "Attach");
    // Exists but holds nothing, so the override case loses all three files, report.doc included;
    // that shows the folder of -p was not used.
    fs::create_directories(dir / "Empty");
    ASSERT_TRUE(WriteFileBytes(dir / "Attach/report.doc", "doc"));
    ASSERT_TRUE(WriteFileBytes(dir / "Attach/Plan.PDF", "pdf"));
    // An empty base means b.kvb is not created at all, which is how the "no such base" case comes
    // about.
    if (!c.base.empty()) {
      ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", c.base));
    }
    const TreeSnapshot before = Snapshot(dir.path);
    const RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    // Runs that end in the usage line may carry a message of the option scanner on standard error,
    // so the others alone must leave it empty.
    if (c.out != kLongUsage) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Snapshot(dir.path), before);  // no copy, no claim, no backup
  }
}

// A file name beyond ASCII, and on Windows beyond the code page: the name
// the mail gives (UTF-8 in an encoded word) is found in the folder's
// listing, and its lack is counted.
TEST(Check, FindsANameBeyondTheCodePage) {
  // Checks the same mail twice, first with the folder empty and then with the file in it, so the
  // file's presence is the one thing that can turn the count from 1 missing to 0.
  ScratchDir dir;
  fs::create_directories(dir / "Attach");
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", BaseHeaderBytes(24) + MailBytes("X-Content-File: "
                                                                            "=?utf-8?B?QzpcT2xkXNC+0YLRh9GR0YIuZG9j?="
                                                                            "\r\n\r\n")));
  const RunResult absent = Kvfix(dir.path, {"--check", "-f", "b.kvb", "--attach-folder", "Attach"});
  EXPECT_NE(absent.out.find(CheckLine(1, 1, 1, 1, 0, 0)), std::string::npos) << absent.out;
  EXPECT_EQ(absent.status, 1);
  {
    // The u8 literal makes the path convert from UTF-8 rather than from the code page. The braces
    // around this block close the stream, so the file is complete before the next run starts.
    std::ofstream file(fs::path(dir.path) / fs::path(u8"Attach/\u043E\u0442\u0447\u0451\u0442.doc"));
    file << "doc";
  }
  const RunResult present = Kvfix(dir.path, {"--check", "-f", "b.kvb", "--attach-folder", "Attach"});
  EXPECT_EQ(present.out, "Checking file: b.kvb\n" + kEnd + CheckLine(1, 1, 1, 0, 0, 0));
  EXPECT_EQ(present.status, 0);
}

// A mailbox: a clean base in Inbox, one with a missing file below it, one
// that is no base in Sent, one with a bad CRC below Sent.
void MakeCheckedMailbox(const ScratchDir& dir) {
  // A failed ASSERT returns from this helper alone, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  for (const char* f : {"Box/Inbox/sub", "Box/Sent/Deep", "Box/Attach", "Other"}) fs::create_directories(dir / f);
  // The two attachment folders each hold the file the other lacks: report.doc here, gone.zip in
  // Other. Whichever is searched, one link is missing, and the missing line shows which folder was
  // used.
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Attach/report.doc", "doc"));
  ASSERT_TRUE(WriteFileBytes(dir / "Other/gone.zip", "zip"));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", BaseHeaderBytes(24) + kPresent));
  // The upper-case name checks that the walk finds bases in either letter case.
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/sub/MESSAGES.KVB", BaseHeaderBytes(24) + kAbsent));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/Deep/messages.kvb", BaseHeaderBytes(24) + kBadCrc));
}

// The output of a mailbox run with the blocks of its bases (each from its
// "Checking file: " line on) in sorted order, since the listing decides
// their order.
std::string SortedBases(const std::string& out) {
  // Starts with one empty block for the lines before the first base, the probe of the mailbox.
  std::vector<std::string> blocks{""};
  std::string last;
  for (const std::string& line : OutputLines(out)) {
    if (line.rfind("Checking file: ", 0) == 0) blocks.push_back("");
    // The closing count line is held back and added last; otherwise it would belong to the block
    // of the base listed last and move with it in the sort. "Check mailbox" does not match this
    // prefix and stays in the first block.
    if (line.rfind("Check: ", 0) == 0) {
      last = line + "\n";
      continue;
    }
    blocks.back() += line + "\n";
  }
  // Leaves the first block in place. The others sort by path, so the expected texts must come in
  // that order: Box/Inbox/messages.kvb, Box/Inbox/sub, Box/Sent.
  std::sort(blocks.begin() + 1, blocks.end());
  std::string sorted;
  for (const std::string& b : blocks) sorted += b;
  return sorted + last;
}

// What mailbox mode prints before it reaches a base, for --check and --restore alike.
const std::string kProbe =
    "Check mailbox 'Box': directory exist\n\\\\Inbox directory exist.\n\\\\Sent directory exist.\n"
    "\\\\Attach directory exist.\n";

TEST(Check, WalksAMailboxWithTheProbesAttachFolderOrTheOneGiven) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeCheckedMailbox(dir));
  const TreeSnapshot before = Snapshot(dir.path);
  const std::string inbox = "Checking file: " + P("Box/Inbox/messages.kvb") + "\n" + kEnd;
  const std::string sub = "Checking file: " + P("Box/Inbox/sub/MESSAGES.KVB") + "\n";
  const std::string sent = "Checking file: " + P("Box/Sent/Deep/messages.kvb") + "\n" + BadCrcLine(1, 24) + kEnd;

  // Without an attachment option the links are looked up in Box/Attach, which has no gone.zip.
  RunResult r = Kvfix(dir.path, {"--check", "-a", "Box"});
  EXPECT_EQ(SortedBases(r.out), kProbe + inbox + sub + "Missing attachment: gone.zip (mail 1)\n" + kEnd + sent +
                                    CheckLine(3, 3, 2, 1, 1, 0));
  EXPECT_EQ(r.status, 1);

  // --attach-folder wins over -p in mailbox mode too. The counts equal those of the first run, so
  // the missing line, now for report.doc, is what tells the two apart.
  r = Kvfix(dir.path, {"--check", "-a", "Box", "-p", "D:\\Mail\\Attach", "--attach-folder", "Other"});
  EXPECT_EQ(SortedBases(r.out), kProbe + "Checking file: " + P("Box/Inbox/messages.kvb") + "\n" +
                                    "Missing attachment: report.doc (mail 1)\n" + kEnd + sub + kEnd + sent +
                                    CheckLine(3, 3, 2, 1, 1, 0));
  EXPECT_EQ(r.status, 1);

  // A base that cannot be read at all makes the status 2; the others are
  // still checked.
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb", "no base"));
  // The missing file and the bad CRC are still there and would give 1; the unreadable base raises
  // the status to 2.
  r = Kvfix(dir.path, {"--check", "-a", "Box"});
  EXPECT_NE(r.out.find("Checking file: " + P("Box/Sent/messages.kvb") + "\nIt is not a KVB file\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(sent), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 2);
  // Takes the added file away again, so that the tree can be compared with the snapshot from
  // before the first run.
  fs::remove(dir / "Box/Sent/messages.kvb");
  EXPECT_EQ(Snapshot(dir.path), before);

  // Without Sent there is no mailbox to check.
  fs::remove_all(dir / "Box/Sent");
  r = Kvfix(dir.path, {"--check", "-a", "Box"});
  EXPECT_EQ(r.out,
            "Check mailbox 'Box': directory exist\n\\\\Inbox directory exist.\nCan't open \\\\Sent directory\n"
            "\\\\Attach directory exist.\nThis directory doesn't like as mailbox.\n");
  EXPECT_EQ(r.status, 2);
}

// --- Restore -------------------------------------------------------------------

// A base with mails the repair rewrites and mails it leaves alone.
std::string Original() {
  // In the second mail the link comes first and the subject after it. The "mail removed" case
  // relies on the link opening that mail's text, and the "text changed" case on "Subject: two".
  return BaseHeaderBytes(32) + MailBytes("Subject: one\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\nSubject: two\r\n\r\nsee it\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\nbody\r\n");
}

// Repairs dir/b.kvb into attachDir; the repair must succeed.
void Repair(const ScratchDir& dir, const std::string& attachDir) {
  // In single-file mode status 1 means the base was replaced, so it is the success value here.
  const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", attachDir});
  ASSERT_EQ(r.status, 1) << r.out;
}

// Returns bytes with the first occurrence of from replaced by to.
std::string Replace(std::string bytes, const std::string& from, const std::string& to) {
  // A function that returns a value cannot use ASSERT, so a text not found is recorded as a
  // failure and the bytes come back unchanged.
  const std::size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
}

// One run of --restore on a base that was just repaired. In single-file mode the status is 1 when
// the base was, or in a dry run would be, put back, and 0 otherwise.
struct RestoreCase {
  const char* name;
  void (*change)(const ScratchDir& dir);  // after the repair; null for none
  std::vector<std::string> args;
  // For a restored case the last word must be the backup's name, since the test reads it from
  // here.
  std::string out;
  int status;
  bool restored;  // b.kvb is the original again and its backup gone
};

const std::string kChanged = "b.kvb changed since it was repaired, not restored\n";

const RestoreCase kRestoreCases[] = {
    {"restored", nullptr, {"--restore", "-f", "b.kvb"}, "Restored b.kvb from b.kvb.old\n", 1, true},
    {"dry run", nullptr, {"--restore", "-n", "-f", "b.kvb"}, "Would restore b.kvb from b.kvb.old\n", 1, false},
    {"mail appended",
     [](const ScratchDir& dir) {
       // A well-formed mail after the repaired ones; putting the backup back would lose it.
       ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", ReadFileBytes(dir / "b.kvb") + MailBytes("Subject: new\r\n")));
     },
     {"--restore", "-f", "b.kvb"},
     kChanged,
     0,
     false},
    {"mail removed",
     [](const ScratchDir& dir) {
       const std::string b = ReadFileBytes(dir / "b.kvb");
       // The match is at the start of the second mail's text, and its 48-byte record header lies
       // before it. With a 32-byte base header and a first mail of 79 bytes the match is at 159,
       // so the cut falls at 111, between two mails.
       const std::size_t second = b.find("X-Content-File: ") - 48;
       ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", b.substr(0, second)));
     },
     {"--restore", "-f", "b.kvb"},
     kChanged,
     0,
     false},
    {"text changed outside the path",
     [](const ScratchDir& dir) {
       // Both subjects are 12 bytes long, so the mail keeps its size and the changed text alone
       // must stop the restore.
       ASSERT_TRUE(
           WriteFileBytes(dir / "b.kvb", Replace(ReadFileBytes(dir / "b.kvb"), "Subject: two", "Subject: 2!!")));
     },
     {"--restore", "-f", "b.kvb"},
     kChanged,
     0,
     false},
    {"highest numbered backup before .old",
     [](const ScratchDir& dir) {
       // Moves the real backup to the highest number and fills the other names with text that is
       // no base. Picking .old, .old.1 or .old.x would give another message and other bytes than
       // the original.
       fs::rename(dir / "b.kvb.old", dir / "b.kvb.old.2");
       ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old", "an earlier backup"));
       ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old.1", "another earlier backup"));
       ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.old.x", "no backup"));
     },
     {"--restore", "-f", "b.kvb"},
     "Restored b.kvb from b.kvb.old.2\n",
     1,
     true},
    {"no backup",
     [](const ScratchDir& dir) { fs::remove(dir / "b.kvb.old"); },
     {"--restore", "-f", "b.kvb"},
     "No backup of b.kvb, not restored\n",
     0,
     false},
    {"no such base",
     [](const ScratchDir& dir) { fs::remove(dir / "b.kvb"); },
     {"--restore", "-f", "b.kvb"},
     "File b.kvb not found\n",
     0,
     false},
    {"no base named", nullptr, {"--restore"}, kLongUsage, 0, false},
};

// Repairs a base, applies the case's change, then runs the restore and compares output, status and
// the whole tree.
TEST(Restore, PutsTheLatestBackupBackOnlyOverAnUnchangedRepair) {
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string original = Original();
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", original));
    ASSERT_NO_FATAL_FAILURE(Repair(dir, "D:\\New\\Attach"));
    if (c.change != nullptr) {
      ASSERT_NO_FATAL_FAILURE(c.change(dir));
    }
    // Taken after the change, so a case that is not restored must leave the tree exactly as the
    // change left it.
    TreeSnapshot expected = Snapshot(dir.path);
    if (c.restored) {
      // Cuts the name between the last space and the newline. "Restored b.kvb from b.kvb.old" and
      // its newline make 30 characters with the last space at 19, so the name starts at 20 and is
      // 30 - 19 - 2 = 9 long.
      const std::string backup = c.out.substr(c.out.rfind(' ') + 1, c.out.size() - c.out.rfind(' ') - 2);
      // The backup is moved, not copied, so its name must be gone afterwards.
      expected.erase(backup);
      expected["b.kvb"] = "file:" + original;
    }
    const RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Snapshot(dir.path), expected);
  }
}

#ifndef _WIN32
TEST(Restore, LeavesAReadOnlyFolderAndALinkedBackupAlone) {
  ScratchDir dir;
  fs::create_directories(dir / "Box");
  fs::create_directories(dir / "cwd");
  ASSERT_TRUE(WriteFileBytes(dir / "Box/b.kvb", Original()));
  // The repair has to come before the folder turns read-only, since it writes the backup there.
  ASSERT_EQ(Kvfix(dir / "cwd", {"-f", "../Box/b.kvb", "-p", "D:\\New"}).status, 1);
  ASSERT_TRUE(HandOver(dir.path));
  MakeReadOnly(dir / "Box");
  TreeSnapshot before = Snapshot(dir.path);
  // Mode bits do not hold back the super-user, so a test run as root starts kvfix as another user.
  RunResult r = Kvfix(dir / "cwd", {"--restore", "-f", "../Box/b.kvb"}, {.userId = RunningAsRoot() ? kNobodyId : -1});
  // A rename needs write permission on the folder that holds the names, not on the file.
  EXPECT_EQ(r.out, "Can't rename ../Box/b.kvb.old to ../Box/b.kvb: Permission denied\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path), before);

  // A backup name that is a link is not followed into place.
  fs::permissions(dir / "Box", fs::perms::owner_write, fs::perm_options::add);
  // The link leads to the genuine backup, so nothing but its being a link can stop the restore.
  // Its target is resolved from Box, hence the "../".
  fs::rename(dir / "Box/b.kvb.old", dir / "elsewhere.kvb");
  fs::create_symlink("../elsewhere.kvb", dir / "Box/b.kvb.old");
  before = Snapshot(dir.path);
  r = Kvfix(dir / "cwd", {"--restore", "-f", "../Box/b.kvb"});
  EXPECT_EQ(r.out, "../Box/b.kvb.old is a link, not restored\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Snapshot(dir.path), before);
}
#endif

// A mailbox repaired for a first and a second move, with the backups of
// both (".old" of the first, ".old.1" of the second), is restored twice,
// back to its original bytes.
TEST(Restore, UndoesTwoMovesOfAMailboxOneAfterTheOther) {
  ScratchDir dir;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(dir / "Box", {.seed = 5, .folders = 4, .mails = 4, .depth = 2}, &report));
  const TreeSnapshot original = Snapshot(dir / "Box");
  std::vector<std::string> bases;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "Box")) {
    std::string name = entry.path().filename().string();
    // Folds the letter case, because bases may be named in upper case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "messages.kvb") bases.push_back(entry.path().string());
  }
  // Makes sure the walk found as many bases as the generator reports; a base overlooked here would
  // go unchecked below.
  ASSERT_EQ(bases.size(), report.bases);

  ASSERT_EQ(Kvfix(dir.path, {"-a", "Box", "-p", "D:\\First"}).status, 0);
  ASSERT_EQ(Kvfix(dir.path, {"-a", "Box", "-p", "E:\\Second"}).status, 0);
  // A base without attachment values has nothing to change and no backup.
  std::vector<std::string> repaired;
  for (const std::string& b : bases) {
    // Both moves must have backed up the same bases: a base has both backups or neither.
    ASSERT_EQ(Exists(b + ".old"), Exists(b + ".old.1")) << b;
    if (Exists(b + ".old.1")) repaired.push_back(b);
  }
  // With no repaired base the loop over them below would pass without checking anything.
  ASSERT_FALSE(repaired.empty());
  const TreeSnapshot moved = Snapshot(dir / "Box");

  RunResult dry = Kvfix(dir.path, {"--restore", "-n", "-a", "Box"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(Snapshot(dir / "Box"), moved);
  // Takes .old.1, the state after the first move, and leaves .old for the second restore, which
  // brings back the original.
  RunResult first = Kvfix(dir.path, {"--restore", "-a", "Box"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out.substr(0, kProbe.size()), kProbe);
  EXPECT_EQ(first.out.substr(first.out.size() - 6), "Done.\n");
  for (const std::string& b : repaired) {
    // The tool was given "Box" from the scratch folder, so it prints paths relative to that
    // folder.
    const std::string shown = P(fs::relative(b, dir.path).generic_string());
    EXPECT_NE(first.out.find("Restored " + shown + " from " + shown + ".old.1\n"), std::string::npos) << first.out;
    EXPECT_NE(dry.out.find("Would restore " + shown + " from " + shown + ".old.1\n"), std::string::npos) << dry.out;
  }
  RunResult second = Kvfix(dir.path, {"--restore", "-a", "Box"});
  EXPECT_EQ(second.status, 0);
  // Equal trees also mean that the backups of both moves are used up.
  EXPECT_EQ(Snapshot(dir / "Box"), original) << first.out << second.out;
  // With no backups left, a further restore changes nothing and counts all the bases as unchanged.
  RunResult third = Kvfix(dir.path, {"--restore", "--summary", "-a", "Box"});
  EXPECT_EQ(third.status, 0);
  EXPECT_NE(third.out.find("No backup of "), std::string::npos) << third.out;
  EXPECT_EQ(third.out.substr(third.out.rfind("Done.\n")),
            "Done.\nSummary: 0 restored, " + std::to_string(bases.size()) + " unchanged, 0 failed\n");
  EXPECT_EQ(Snapshot(dir / "Box"), original);
}

// The summary of a restore counts the bases put back, those left as they
// are and those a step failed for, after a real run only.
TEST(Restore, SummaryCountsEveryOutcome) {
  // Three equal bases, one for each outcome. Sent holds no base but must exist, or the folder
  // would not pass as a mailbox.
  ScratchDir dir;
  for (const char* f : {"Box/Inbox/a", "Box/Inbox/b", "Box/Inbox/c", "Box/Sent", "Box/Attach"}) {
    fs::create_directories(dir / f);
  }
  for (const char* f : {"Box/Inbox/a/messages.kvb", "Box/Inbox/b/messages.kvb", "Box/Inbox/c/messages.kvb"}) {
    ASSERT_TRUE(WriteFileBytes(dir / f, Original()));
  }
  ASSERT_EQ(Kvfix(dir.path, {"-a", "Box", "-p", "D:\\New"}).status, 0);
  // b changed since its repair; c's latest backup is a folder, which
  // cannot be read.
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/b/messages.kvb",
                             ReadFileBytes(dir / "Box/Inbox/b/messages.kvb") + MailBytes("Subject: new\r\n")));
  // The readable .old stays beside it, but the higher number is picked, so c counts as failed and
  // is not restored from the older backup.
  fs::create_directories(dir / "Box/Inbox/c/messages.kvb.old.1");
  const RunResult dry = Kvfix(dir.path, {"--restore", "-n", "--summary", "-a", "Box"});
  EXPECT_EQ(dry.out.find("Summary: "), std::string::npos) << dry.out;
  const RunResult r = Kvfix(dir.path, {"--restore", "--summary", "-a", "Box"});
  // In mailbox mode a base that failed does not change the status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.rfind("Done.\n")), "Done.\nSummary: 1 restored, 1 unchanged, 1 failed\n") << r.out;
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/a/messages.kvb"), Original());

  // The run before used up the only backup of a, so it now counts as unchanged. Single-file mode
  // prints no "Done." before the summary.
  const RunResult single = Kvfix(dir.path, {"--restore", "--summary", "-f", P("Box/Inbox/a/messages.kvb")});
  EXPECT_EQ(single.out, "No backup of " + P("Box/Inbox/a/messages.kvb") +
                            ", not restored\nSummary: 0 restored, 1 unchanged, 0 failed\n");
  EXPECT_EQ(single.status, 0);
}

}  // namespace
