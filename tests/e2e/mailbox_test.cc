// End-to-end runs of kvfix on whole mailboxes: the probe, the walk and the
// repaired bases it leaves behind.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// A small base whose mails carry attachment headers.
std::string SampleBase(int seed) {
  // The seed goes into the first two mails, so SampleBase(0) and SampleBase(1) differ and a mix-up
  // of two bases shows in a byte comparison. The third mail has an encoded header value and is the
  // same for each seed.
  return BaseHeaderBytes(32) + MailBytes("Subject: " + std::to_string(seed) + "\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\file" + std::to_string(seed) + ".doc\r\n\r\nbody\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\n");
}

// Parents are made too, so "Box/Inbox" is enough to create Box. With an empty list no Box exists
// at all, which the cases without a mailbox rely on.
void MakeDirs(const ScratchDir& dir, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) fs::create_directories(dir / f);
}

// Returns a path written with "/" in the platform's own separators, as kvfix
// prints it.
std::string P(std::string path) {
  // Works on its own copy of the path. Where kSep is "/" the result equals the input; where it is
  // a backslash, "Box/Sent" becomes "Box\Sent".
  for (char& c : path) {
    if (c == '/') c = kSep[0];
  }
  return path;
}

// What single-file mode makes of bytes with attachDir.
std::string RepairedBySingleFileMode(const std::string& bytes, const std::string& attachDir) {
  // Serves as the reference for the mailbox tests: the same bytes are repaired in a scratch
  // directory of their own, away from the mailbox under test, and the result is read back from the
  // base's own name.
  ScratchDir dir;
  WriteFileBytes(dir / "b.kvb", bytes);
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", attachDir});
  // A single-file repair that worked ends with status 1, while a mailbox walk that worked ends
  // with 0. EXPECT is used because a fatal ASSERT can only stand in a function that returns void.
  EXPECT_EQ(r.status, 1) << r.out;
  return ReadFileBytes(dir / "b.kvb");
}

// Builds the four probe lines for the mailbox name Box, one flag per line and independent of each
// other. The doubled escapes stand for two printed backslashes, as in "\\Inbox directory exist."
std::string ProbeLines(bool box, bool inbox, bool sent, bool attach) {
  std::string s = "Check mailbox 'Box': ";
  s += box ? "directory exist\n" : "can't open mailbox directory\n";
  s += inbox ? "\\\\Inbox directory exist.\n" : "Can't open \\\\Inbox directory\n";
  s += sent ? "\\\\Sent directory exist.\n" : "Can't open \\\\Sent directory\n";
  s += attach ? "\\\\Attach directory exist.\n" : "Can't open \\\\Attach directory. Ignored.\n";
  return s;
}

// The number of lines of text.
int CountLinesOf(const std::string& text) {
  // Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
  int n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// Holds the platform-neutral text, so that tables of cases can be built before their scratch
// directory exists. WithStopMe() later swaps in the text for the real directory.
const std::string kStopMe = "Stop me faster, or I will run with default path to attach directory: Box\\Attach\n";

// The default attachment directory of the mailbox Box in dir: on Windows
// made from the mailbox's full path, elsewhere from the text as given.
std::string DefaultAttach(const ScratchDir& dir) { return kSep == "\\" ? dir.path + "\\Box\\Attach" : "Box\\Attach"; }

// kStopMe for the mailbox Box in dir.
std::string StopMe(const ScratchDir& dir) {
  // Equals kStopMe except where kSep is a backslash; there the path is the full one inside dir.
  return "Stop me faster, or I will run with default path to attach directory: " + DefaultAttach(dir) + "\n";
}

// text with kStopMe in it as it is for the mailbox Box in dir.
std::string WithStopMe(std::string text, const ScratchDir& dir) {
  // Text without the line comes back unchanged, which the cases with -p or without an Attach
  // folder need. Only the first occurrence is replaced.
  const std::size_t at = text.find(kStopMe);
  if (at != std::string::npos) text.replace(at, kStopMe.size(), StopMe(dir));
  return text;
}
const std::string kNoMailbox = "This directory doesn't like as mailbox.\n";
// Unlike kStopMe, this line is compared as it stands on each platform: WithStopMe() does not touch
// it, so the short path is expected on Windows too.
const std::string kNeedP = "You must specify -p option, because i can't find directory : Box\\Attach\n";

// Pins the order of the decisions after the probe. A missing Attach without -p ends the run first,
// with status 0, even if Inbox and Sent are missing as well; only then does a missing Inbox or
// Sent end it with status 1.
TEST(Mailbox, ProbeOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    bool withP;
    std::string out;
    int status;
  };
  // In "no Inbox" and "no Sent" the kStopMe line is expected before the refusal, since the
  // attachment directory is settled before the mailbox is judged. "no Attach with -p" still
  // reaches "Done.", because -p makes the missing folder irrelevant.
  const std::vector<Case> cases = {
      {"complete",
       {"Box/Inbox", "Box/Sent", "Box/Attach"},
       false,
       ProbeLines(true, true, true, true) + kStopMe + "Done.\n",
       0},
      {"no Inbox", {"Box/Sent", "Box/Attach"}, false, ProbeLines(true, false, true, true) + kStopMe + kNoMailbox, 1},
      {"no Sent", {"Box/Inbox", "Box/Attach"}, false, ProbeLines(true, true, false, true) + kStopMe + kNoMailbox, 1},
      {"no Attach", {"Box/Inbox", "Box/Sent"}, false, ProbeLines(true, true, true, false) + kNeedP, 0},
      {"no Attach, nothing else", {}, false, ProbeLines(false, false, false, false) + kNeedP, 0},
      {"no Attach with -p", {"Box/Inbox", "Box/Sent"}, true, ProbeLines(true, true, true, false) + "Done.\n", 0},
      {"no mailbox with -p", {}, true, ProbeLines(false, false, false, false) + kNoMailbox, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    MakeDirs(dir, c.folders);
    std::vector<std::string> args = {"-a", "Box"};
    if (c.withP) args.insert(args.end(), {"-p", "E:\\New"});
    RunResult r = Kvfix(dir.path, args);
    // The expected text was built before dir existed, so its path is filled in here.
    EXPECT_EQ(r.out, WithStopMe(c.out, dir));
    // Only a walk with the default directory, on a system whose paths are
    // not the mail client's, warns about it.
    const bool warned = !c.withP && c.out.find("Done.") != std::string::npos && kSep != "\\";
    // rfind() with position 0 tests for a prefix. Comparing that with warned checks both
    // directions: the warning must be there when due and absent otherwise. The line count below
    // then rules out further output on standard error.
    EXPECT_EQ(r.err.rfind("Warning: the default attachment directory Box\\Attach ", 0) == 0, warned) << r.err;
    EXPECT_EQ(CountLinesOf(r.err), warned ? 1 : 0) << r.err;
    EXPECT_EQ(r.status, c.status);
  }
}

// Compares a whole walk with separate single-file runs, so a change in one mode that the other
// does not share fails here.
TEST(Mailbox, RepairsEveryBaseAsSingleFileModeWould) {
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox/a/b/c", "Box/Sent/x", "Box/Attach"});
  // The spellings differ in case and the depths run from the top of Inbox to three folders down,
  // so the test covers matching without regard to case and descent through folders that hold no
  // base.
  const std::vector<std::string> bases = {"Box/Inbox/messages.kvb", "Box/Inbox/a/b/c/Messages.KVB",
                                          "Box/Sent/x/MESSAGES.kvb"};
  // The index is the seed, so each base has its own contents.
  for (std::size_t i = 0; i < bases.size(); ++i) ASSERT_TRUE(WriteFileBytes(dir / bases[i], SampleBase(int(i))));
  // Neither an earlier backup nor a near-miss name is a base.
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb.old", "backup"));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvbx", "other"));

  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\Mail\\Attach"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (std::size_t i = 0; i < bases.size(); ++i) {
    SCOPED_TRACE(bases[i]);
    EXPECT_NE(r.out.find("Processing file: " + P(bases[i]) + "\n"), std::string::npos) << r.out;
    // The reference is made from the original bytes with the same -p value; any difference comes
    // from the mode alone.
    EXPECT_EQ(ReadFileBytes(dir / bases[i]), RepairedBySingleFileMode(SampleBase(int(i)), "E:\\Mail\\Attach"));
    // The backup keeps the spelling of the base and adds ".old", as in "Messages.KVB.old", and
    // holds the bytes from before the run.
    EXPECT_EQ(ReadFileBytes(dir / (bases[i] + ".old")), SampleBase(int(i)));
  }
  EXPECT_EQ(ReadFileBytes(dir / "Box/Sent/messages.kvb.old"), "backup");
  EXPECT_EQ(ReadFileBytes(dir / "Box/Sent/messages.kvbx"), "other");
  // The working file belongs in the directory the run started in, not beside the base, and must be
  // gone at the end.
  EXPECT_FALSE(Exists(dir / "messages.tmp"));
  // "Done.\n" is six characters long, so this looks at the very end of the output.
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
}

TEST(Mailbox, TheDefaultAttachmentDirectoryKeepsItsBackslash) {
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox", "Box/Sent", "Box/Attach"});
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", SampleBase(7)));
  RunResult r = Kvfix(dir.path, {"-a", "Box"});
  // Standard error is left out of this test: where the separator is not a backslash, the default
  // directory brings a warning, which ProbeOutcomes checks.
  EXPECT_EQ(r.out, ProbeLines(true, true, true, true) + StopMe(dir) +
                       "Processing file: " + P("Box/Inbox/messages.kvb") +
                       "\nIt is a KVB file\nHeader size is 32\nend of file reached!\nDone.\n");
  // DefaultAttach() takes this test's dir, although the reference run uses another one: on Windows
  // the default holds the full path of the mailbox, and that path must match.
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/messages.kvb"), RepairedBySingleFileMode(SampleBase(7), DefaultAttach(dir)));
}

TEST(Mailbox, AFailedBaseEndsOnlyTheWalkOfItsFolder) {
  ScratchDir dir;
  // Box/Inbox/messages.kvb is made as a folder. Its name matches a base, but it cannot be read as
  // a file, which gives a failure without touching permissions.
  MakeDirs(dir, {"Box/Inbox/messages.kvb", "Box/Sent", "Box/Attach"});
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb", SampleBase(1)));
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(r.out, ProbeLines(true, true, true, true) + "Processing file: " + P("Box/Inbox/messages.kvb") + "\nFile " +
                       P("Box/Inbox/messages.kvb") + " not found\nSkipped the rest of folder " + P("Box/Inbox") +
                       " after a failed repair\nProcessing file: " + P("Box/Sent/messages.kvb") +
                       "\nIt is a KVB file\nHeader size is 32\nend of file reached!\nDone.\n");
  // A failed base does not change the status of a walk; only the output tells of it.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists(dir / "Box/Sent/messages.kvb.old"));
}

// A failed base ends the walk of its folder with a line that names the
// folder; the walk of its parent and the Sent walk go on.
TEST(Mailbox, AFailedBaseNamesTheFolderWhoseRestIsSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> files;
    std::string failed;         // the entry that cannot be repaired
    std::string copyPassLines;  // what the copy pass prints for it
    std::string folder;         // the folder whose walk it ends
    std::vector<std::string> repaired;
  };
  // The first case fails on contents, the second on a folder in place of a file. In the second,
  // the base at the top of Inbox must be repaired whichever entry the walk meets first, because
  // the failure ends the walk of Box/Inbox/a only.
  const std::vector<Case> cases = {
      {"a stray file at the top of Inbox",
       {"Box/Inbox", "Box/Sent", "Box/Attach"},
       {{"Box/Inbox/messages.kvb", "not a base"}, {"Box/Sent/messages.kvb", SampleBase(1)}},
       "Box/Inbox/messages.kvb",
       "It is not a KVB file\n",
       "Box/Inbox",
       {"Box/Sent/messages.kvb"}},
      {"a folder named like a base in a subfolder",
       {"Box/Inbox/a/messages.kvb", "Box/Sent/x", "Box/Attach"},
       {{"Box/Inbox/messages.kvb", SampleBase(2)}, {"Box/Sent/x/messages.kvb", SampleBase(3)}},
       "Box/Inbox/a/messages.kvb",
       "File " + P("Box/Inbox/a/messages.kvb") + " not found\n",
       "Box/Inbox/a",
       {"Box/Inbox/messages.kvb", "Box/Sent/x/messages.kvb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    MakeDirs(dir, c.folders);
    for (const auto& [path, bytes] : c.files) ASSERT_TRUE(WriteFileBytes(dir / path, bytes));
    RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string skipped = "Skipped the rest of folder " + P(c.folder) + " after a failed repair\n";
    // Searching for the joined text requires the three parts to follow each other directly, with
    // nothing printed in between.
    EXPECT_NE(r.out.find("Processing file: " + P(c.failed) + "\n" + c.copyPassLines + skipped), std::string::npos)
        << r.out;
    // The first and the last occurrence must both be the expected line, so exactly one folder is
    // reported as skipped.
    EXPECT_EQ(r.out.find("Skipped the rest"), r.out.find(skipped)) << r.out;
    EXPECT_EQ(r.out.rfind("Skipped the rest"), r.out.find(skipped)) << r.out;
    EXPECT_FALSE(Exists(dir / (c.failed + ".old")));
    for (const std::string& base : c.repaired) {
      SCOPED_TRACE(base);
      EXPECT_NE(r.out.find("Processing file: " + P(base) +
                           "\nIt is a KVB file\nHeader size is 32\nend of file reached!\n"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(Exists(dir / (base + ".old")));
    }
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
  }
}

// A base whose backup cannot be made is reported before it is copied, and
// the walk goes on with the rest of its folder.
TEST(Mailbox, ABaseThatCannotBeReplacedIsReportedAndTheWalkGoesOn) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions";
#else
  ScratchDir dir;
  // The folder b lies below the one that gets locked, so its base shows whether the walk went on.
  MakeDirs(dir, {"Box/Inbox/a", "Box/Inbox/a/b", "Box/Sent", "Box/Attach"});
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/messages.kvb", SampleBase(1)));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/b/messages.kvb", SampleBase(2)));
  // Root is not held back by permission bits, so under root the run is handed to another user, who
  // must own the tree for the test to mean the same.
  const bool asNobody = RunningAsRoot();
  if (asNobody) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
      ASSERT_EQ(lchown(entry.path().c_str(), kNobodyId, kNobodyId), 0);
    }
    // The iterator yields what is inside the directory but not the directory itself, so that is
    // changed separately.
    ASSERT_EQ(chown(dir.path.c_str(), kNobodyId, kNobodyId), 0);
  }
  // Renaming needs write permission on the folder, not on the file. The base in a stays readable
  // but cannot be moved to its backup name, while b keeps its own permissions.
  fs::permissions(dir / "Box/Inbox/a", fs::perms::owner_write, fs::perm_options::remove);
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"}, {.userId = asNobody ? kNobodyId : -1});
  // Given back before the checks, since an owner without write permission on a folder cannot
  // delete its entries.
  fs::permissions(dir / "Box/Inbox/a", fs::perms::owner_write, fs::perm_options::add);
  // Read first, then its line; nothing written.
  const std::size_t processed = r.out.find("Processing file: " + P("Box/Inbox/a/messages.kvb") + "\n");
  const std::size_t refused = r.out.find("\nend of file reached!\nCan't rename " + P("Box/Inbox/a/messages.kvb") +
                                         " to " + P("Box/Inbox/a/messages.kvb.old") + ": Permission denied\n");
  EXPECT_NE(refused, std::string::npos) << r.out;
  // A missing "Processing file" line gives npos, the largest value, so it fails here as well.
  EXPECT_LT(processed, refused) << r.out;
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/a/messages.kvb"), SampleBase(1));
  EXPECT_FALSE(Exists(dir / "Box/Inbox/a/messages.kvb.old"));
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/a/b/messages.kvb.old"), SampleBase(2));
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
#endif
}

TEST(Mailbox, LinksBackUpTheTreeAreWalkedOnce) {
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox/deep", "Box/Attach"});
  std::error_code linkError;
  // The target is relative to the link's own folder: ".." from deep is Inbox, which makes a loop.
  // The second link makes Box/Sent another name for Inbox, which is why MakeDirs() is not asked
  // for a Sent folder.
  fs::create_directory_symlink("..", dir / "Box/Inbox/deep/up", linkError);
  if (!linkError) fs::create_directory_symlink("Inbox", dir / "Box/Sent", linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/deep/messages.kvb", SampleBase(3)));
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/deep/messages.kvb.old"), SampleBase(3));
  std::size_t first = r.out.find("Processing file:");
  EXPECT_NE(first, std::string::npos);
  // One base reachable by several paths must be processed once, so a second "Processing file:" is
  // searched for past the first.
  EXPECT_EQ(r.out.find("Processing file:", first + 1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Already walked, skipped: " + P("Box/Inbox/deep/up") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Already walked, skipped: " + P("Box/Sent") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
}

TEST(Mailbox, AnEntryPathThatWouldNotFitIsSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "past 8,191 characters: more than Wine's Unix paths can hold";
#else
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox", "Box/Sent", "Box/Attach"});
  // Folders of 200-character names, 45 deep: more than 8191 characters, and
  // more than the file system takes in one path.
  // Made one level at a time, since the whole path is too long for mkdir().
  const std::string name(200, 'd');
  int fd = open((dir / "Box/Inbox").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 45 && fd >= 0; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << i;
    // The next level is opened before its parent is closed, because openat() resolves the name
    // against the parent's descriptor. If opening fails, fd turns negative, the loop stops and the
    // assertion after it reports the failure.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(r.status, 0);
  const std::string tooLong = "Path too long, skipped: ";
  std::size_t at = r.out.find(tooLong);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts out the path between the prefix and the end of its line.
  std::string skipped = r.out.substr(at + tooLong.size(), r.out.find('\n', at) - at - tooLong.size());
  // The path starts with the 9 characters of "Box/Inbox", so 20 levels give 4029 and 21 give 4230:
  // the walk must get at least 21 levels down before it gives up.
  EXPECT_GT(skipped.size(), 4095u);
  // The last 201 characters must be a separator and one whole name, which shows that the path is
  // reported in full and not cut off.
  EXPECT_EQ(skipped.substr(skipped.size() - 201), "/" + name);
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
#endif
}

TEST(Mailbox, AnEmptyMailboxNameNamesNoFolder) {
  ScratchDir dir;
  RunResult r = Kvfix(dir.path, {"-a", "", "-p", "E:\\A"});
  // Only the first probe line carries the mailbox name, so it is written out here and the rest is
  // taken from ProbeLines() after its first newline. An empty name must not be read as the current
  // directory or the root.
  EXPECT_EQ(r.out,
            "Check mailbox '': can't open mailbox directory\n" +
                ProbeLines(false, false, false, false).substr(ProbeLines(false, false, false, false).find('\n') + 1) +
                kNoMailbox);
  EXPECT_EQ(r.status, 1);
}

TEST(Mailbox, ABaseReachedAgainThroughALinkIsRepairedOnce) {
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox/a", "Box/Sent", "Box/Attach"});
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/messages.kvb", SampleBase(4)));
  // Inbox is walked first, so the link in Sent leads to a base repaired
  // already in this run.
  std::error_code linkError;
  // The target is relative to Box/Sent, so it leads to Box/Inbox/a/messages.kvb.
  fs::create_symlink("../Inbox/a/messages.kvb", dir / "Box/Sent/messages.kvb", linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Already repaired, skipped: " + P("Box/Sent/messages.kvb") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Can't rename"), std::string::npos) << r.out;
  // The backup must still hold the bytes from before the run, not those of an already repaired
  // base.
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/a/messages.kvb.old"), SampleBase(4));
  // The link itself must stay a link; replacing it with a regular file would split one base into
  // two.
  EXPECT_TRUE(fs::is_symlink(dir / "Box/Sent/messages.kvb"));
  EXPECT_FALSE(Exists(dir / "Box/Sent/messages.kvb.old"));
  EXPECT_FALSE(Exists(dir / "messages.tmp"));
}

// Every mode passes over a base it met before in the run, with its own
// word, but only one it handled so: a dry run repairs nothing and meets the
// base again, a check remembers every base it read, a restore only those it
// put back.
TEST(Mailbox, ABaseReachedAgainThroughALinkIsHandledOnceByEachMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A restore needs a backup to put back, and the repair run beforehand makes it.
    bool repairedBefore;  // a repair of the mailbox runs first
    const char* line;     // what the visit of each base starts with
    const char* again;    // the line of the base met again; null: visited again
  };
  const Case cases[] = {
      {"repair", {"-a", "Box", "-p", "E:\\A"}, false, "Processing file: ", "Already repaired, skipped: "},
      {"dry run", {"-n", "-a", "Box", "-p", "E:\\A"}, false, "Processing file: ", nullptr},
      {"check", {"--check", "-a", "Box"}, false, "Checking file: ", "Already checked, skipped: "},
      {"restore", {"--restore", "-a", "Box"}, true, "Restored ", "Already restored, skipped: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    MakeDirs(dir, {"Box/Inbox/a", "Box/Sent", "Box/Attach"});
    ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/messages.kvb", SampleBase(4)));
    std::error_code linkError;
    fs::create_symlink("../Inbox/a/messages.kvb", dir / "Box/Sent/messages.kvb", linkError);
    if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
    if (c.repairedBefore) {
      ASSERT_EQ(Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"}).status, 0);
    }
    const RunResult r = Kvfix(dir.path, c.args);
    const std::string again = P("Box/Sent/messages.kvb");
    std::size_t visits = 0;
    // Counts the visits by their opening words. The search minds case, so "Already restored" is
    // not counted as a visit that starts with "Restored ".
    for (std::size_t at = r.out.find(c.line); at != std::string::npos; at = r.out.find(c.line, at + 1)) ++visits;
    if (c.again != nullptr) {
      EXPECT_EQ(visits, 1u) << r.out;
      EXPECT_NE(r.out.find(c.again + again + "\n"), std::string::npos) << r.out;
    } else {
      // The dry run visits the base once by its own path and once through the link.
      EXPECT_EQ(visits, 2u) << r.out;
      EXPECT_EQ(r.out.find("Already"), std::string::npos) << r.out;
    }
  }
}

TEST(Mailbox, AFifoNamedLikeABaseDoesNotStallTheWalk) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs";
#else
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox", "Box/Sent", "Box/Attach"});
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The run is
  // expected to report it like a missing file and go on to Sent.
  ASSERT_EQ(mkfifo((dir / "Box/Inbox/messages.kvb").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb", SampleBase(5)));
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\A"});
  EXPECT_EQ(r.out, ProbeLines(true, true, true, true) +
                       "Processing file: Box/Inbox/messages.kvb\n"
                       "File Box/Inbox/messages.kvb not found\n"
                       "Skipped the rest of folder Box/Inbox after a failed repair\n"
                       "Processing file: Box/Sent/messages.kvb\n"
                       "It is a KVB file\nHeader size is 32\nend of file reached!\nDone.\n");
  EXPECT_EQ(r.status, 0);
#endif
}

TEST(Mailbox, AMailboxWithoutBases) {
  ScratchDir dir;
  MakeDirs(dir, {"Box/Inbox/empty", "Box/Sent", "Box/Attach"});
  // Both -a and -f are given, and ignored.kvb does not exist. The output must not mention it, so
  // the mailbox takes precedence over the single file.
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-f", "ignored.kvb", "-p", "E:\\A"});
  EXPECT_EQ(r.out, ProbeLines(true, true, true, true) + "Done.\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
