// What kvfix says is what happened: every outcome of a run is counted and
// named with its real reason. A folder that cannot be listed, a read-only
// medium, too little free space, a line of any length on a terminal, a base
// shorter than its own header block and a current directory that was
// removed: each row sets one up and states what the run must say and do,
// in a repair, a dry run and a check alike.
//
// Permissions do not hold for the super-user, so when the tests run as root
// the runs that need them drop to the user "nobody"; read-only media are
// RAM disks of the test's own, mounted and remounted read-only, which takes
// the super-user. A row that cannot be set up here is skipped with its
// reason.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The lines of text that do not start with any of the prefixes, and with
// "Would fail: " taken off the lines that start with it.
std::string AsTheRealRunSaysIt(const std::string& text, const std::vector<std::string>& prefixes) {
  std::istringstream in(text);
  std::string kept;
  const std::string wouldFail = "Would fail: ";
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const std::string& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (drop) continue;
    kept += (line.rfind(wouldFail, 0) == 0 ? line.substr(wouldFail.size()) : line) + "\n";
  }
  return kept;
}

// A base with one mail whose value changes and one that has no attachment.
std::string SmallBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\a.doc\r\n\r\nbody\r\n") +
         MailBytes("Subject: nothing attached\r\n\r\n");
}

// Makes a mailbox below root: Inbox, Sent and Attach, with bases at the
// given paths (relative to root).
void MakeMailbox(const std::string& root, const std::vector<std::pair<std::string, std::string>>& bases) {
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach"}) fs::create_directories(root + "/" + folder);
  for (const auto& [path, bytes] : bases) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    ASSERT_TRUE(WriteFileBytes(root + "/" + path, bytes));
  }
}

// --- A base shorter than its own header block -------------------------------

// A 100-byte base whose header block claims 512 bytes: a repair, a dry run
// and a check find the same unreadable tail, and the base is not repaired.
TEST(ShortBase, HasOneVerdictInARepairADryRunAndACheck) {
  ScratchDir dir;
  std::string bytes = BaseHeaderBytes(100);
  PutUInt32LEAt(&bytes, 4, 512);
  MakeMailbox(dir.path, {{"Box/Inbox/messages.kvb", bytes}, {"Box/Sent/messages.kvb", SmallBase()}});
  const std::string tail = "Unreadable tail of 96 bytes at offset 4\n";

  const RunResult check = Kvfix(dir.path, {"--check", "-a", "Box"});
  EXPECT_NE(check.out.find(tail), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 1);
  const RunResult dry = Kvfix(dir.path, {"-n", "-a", "Box", "-p", "E:\\New"});
  EXPECT_NE(dry.out.find("Header size is 512\nend of file reached!\n" + tail), std::string::npos) << dry.out;
  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\New", "--summary"});
  EXPECT_NE(r.out.find("Header size is 512\nend of file reached!\n" + tail), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Nothing to change"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 1 repaired, 0 unchanged, 1 failed, "), std::string::npos) << r.out;
  EXPECT_EQ(AsTheRealRunSaysIt(dry.out, {"Would rewrite: ", "Dry run: "}), AsTheRealRunSaysIt(r.out, {"Summary: "}));
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/messages.kvb"), bytes);
  EXPECT_FALSE(Exists(dir / "Box/Inbox/messages.kvb.old"));

  // One base alone: not repaired, status 0.
  const RunResult one = Kvfix(dir.path, {"-f", "Box" + kSep + "Inbox" + kSep + "messages.kvb", "-p", "E:\\New"});
  EXPECT_EQ(one.out, "It is a KVB file\nHeader size is 512\nend of file reached!\n" + tail);
  EXPECT_EQ(one.status, 0);
}

#ifndef _WIN32
// The number of times part occurs in text.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// A base in which nothing changes for -p E:\New.
std::string RepairedBase() { return BaseHeaderBytes(32) + MailBytes("X-Content-File: E:\\New\\a.doc\r\n\r\nbody\r\n"); }

// The user the permission runs take: nobody when the tests run as root.
int PermissionUser() { return RunningAsRoot() ? kNobodyId : -1; }

// --- A folder that cannot be listed ---------------------------------------------

// A folder of the mailbox that cannot be listed holds bases that were never
// looked at: the run names the real reason, counts the folder as cut short,
// and a check ends with status 2.
TEST(UnlistableFolder, IsAFailureInTheSummaryAndTheCheck) {
  ScratchDir dir;
  MakeMailbox(dir.path, {{"Box/Inbox/open/messages.kvb", SmallBase()},
                         {"Box/Inbox/closed/messages.kvb", SmallBase()},
                         {"Box/Inbox/closed/deeper/messages.kvb", SmallBase()},
                         {"Box/Sent/messages.kvb", SmallBase()}});
  ASSERT_TRUE(HandOver(dir.path));
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0), 0);
  const std::string line = std::string("Can't list folder Box/Inbox/closed: ") + std::strerror(EACCES) + "\n";
  const Launch as{.userId = PermissionUser()};

  const RunResult check = Kvfix(dir.path, {"--check", "-a", "Box"}, as);
  EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 2) << check.out;

  const RunResult dry = Kvfix(dir.path, {"-n", "-a", "Box", "-p", "E:\\New"}, as);
  EXPECT_NE(dry.out.find(line), std::string::npos) << dry.out;

  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\New", "--summary"}, as);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 2 repaired, 0 unchanged, 0 failed, 1 folders cut short; 2 values rewritten\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0755), 0);
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/closed/messages.kvb"), SmallBase());
}

// --- A read-only medium -------------------------------------------------------

// A RAM disk of the test's own at a new folder of the scratch directory:
// mounted with room for bytes, made read-only by ReadOnly, unmounted at the
// end. Mounting takes the super-user; path is "" when it could not be made.
struct RamDisk {
  std::string path;
  explicit RamDisk(const ScratchDir& dir, long long bytes) {
    if (!RunningAsRoot()) return;
    const std::string at = dir / "disk";
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) path = at;
  }
  bool ReadOnly() const { return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  ~RamDisk() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
  RamDisk(const RamDisk&) = delete;
  RamDisk& operator=(const RamDisk&) = delete;
};

const char* const kNoRamDisk = "mounting a RAM disk of the test's own needs the super-user and mount(2)";

// A mailbox on a read-only medium: a base with nothing to change is only
// read and is no failure; one that would change is read through, shown in
// full by a dry run, and fails with the medium named, in both runs alike.
TEST(ReadOnlyMedium, IsNamedAndABaseWithNothingToChangeIsNoFailure) {
  ScratchDir dir;
  RamDisk disk(dir, 1 << 20);
  if (disk.path.empty()) GTEST_SKIP() << kNoRamDisk;
  MakeMailbox(disk.path, {{"Box/Inbox/messages.kvb", SmallBase()}, {"Box/Sent/messages.kvb", RepairedBase()}});
  ASSERT_TRUE(disk.ReadOnly());
  fs::create_directories(dir / "cwd");
  const std::string inbox = "../disk/Box/Inbox/messages.kvb";
  const std::string refused = "Can't rename " + inbox + " to " + inbox + ".old: " + std::strerror(EROFS) + "\n";

  const RunResult r = Kvfix(dir / "cwd", {"-a", "../disk/Box", "-p", "E:\\New", "--summary"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Processing file: " + inbox + "\nIt is a KVB file\nHeader size is 32\nend of file reached!\n" +
                       refused),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Nothing to change in ../disk/Box/Sent/messages.kvb\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 0 repaired, 1 unchanged, 1 failed, 0 folders cut short; 0 values rewritten\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;

  const RunResult dry = Kvfix(dir / "cwd", {"-n", "-a", "../disk/Box", "-p", "E:\\New"});
  EXPECT_EQ(dry.status, r.status);
  EXPECT_NE(dry.out.find("Would rewrite: C:\\Old\\Attach\\a.doc -> E:\\New\\a.doc\n"
                         "end of file reached!\n"
                         "Would fail: " +
                         refused),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Dry run: 2 bases, 3 mails, 1 to rewrite, 1 values; nothing was written\n"), std::string::npos)
      << dry.out;
  // The same lines as the real run, the dry run's own and --summary aside.
  EXPECT_EQ(AsTheRealRunSaysIt(dry.out, {"Would rewrite: ", "Dry run: "}), AsTheRealRunSaysIt(r.out, {"Summary: "}));
  EXPECT_EQ(ReadFileBytes(disk.path + "/Box/Inbox/messages.kvb"), SmallBase());
  EXPECT_FALSE(Exists(dir / "cwd/messages.tmp"));
}

// A current directory on a read-only medium: the copy cannot be made there,
// and the line says why; a base with nothing to change is no failure.
TEST(ReadOnlyMedium, ACurrentDirectoryThereIsNamed) {
  ScratchDir dir;
  RamDisk disk(dir, 1 << 20);
  if (disk.path.empty()) GTEST_SKIP() << kNoRamDisk;
  ASSERT_TRUE(disk.ReadOnly());
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", SmallBase()));
  ASSERT_TRUE(WriteFileBytes(dir / "done.kvb", RepairedBase()));
  const std::string pass = "It is a KVB file\nHeader size is 32\nend of file reached!\n";
  const std::string line = std::string("Can't create file messages.tmp: ") + std::strerror(EROFS) + "\n";

  const RunResult r = Kvfix(disk.path, {"-f", dir / "b.kvb", "-p", "E:\\New"});
  EXPECT_EQ(r.out, pass + line);
  EXPECT_EQ(r.status, 0);
  const RunResult dry = Kvfix(disk.path, {"-n", "-f", dir / "b.kvb", "-p", "E:\\New"});
  EXPECT_EQ(dry.out,
            "It is a KVB file\nHeader size is 32\nWould rewrite: C:\\Old\\Attach\\a.doc -> E:\\New\\a.doc\n"
            "end of file reached!\nWould fail: " +
                line + "Dry run: 1 bases, 2 mails, 1 to rewrite, 1 values; nothing was written\n");
  // The status the real run gives.
  EXPECT_EQ(dry.status, r.status);
  const RunResult done = Kvfix(disk.path, {"-f", dir / "done.kvb", "-p", "E:\\New"});
  EXPECT_EQ(done.out, "It is a KVB file\nHeader size is 32\nend of file reached!\nNothing to change in " +
                          (dir / "done.kvb") + "\n");
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), SmallBase());
}

// --- Free space -----------------------------------------------------------------

// A base of mails whose values grow from "C:\\a.doc" to a long -p: the
// copy is about three times the base.
std::string GrowingBase(int mails) {
  std::string bytes = BaseHeaderBytes(32);
  for (int i = 0; i < mails; ++i) bytes += MailBytes("X-Content-File: C:\\a.doc\r\n\r\n");
  return bytes;
}

// A long attachment directory for GrowingBase.
const std::string kLongAttach = "E:\\" + std::string(200, 'x');

// The copy outgrows the room left in the current directory although the
// base fits: the dry run, which knows the copy's size from its pass, says
// so; the real run stops with the reason and leaves none of the copy.
TEST(FreeSpace, ACopyLargerThanItsBaseIsMeasuredAndNeverLeftPartial) {
  ScratchDir dir;
  RamDisk disk(dir, 256 << 10);
  if (disk.path.empty()) GTEST_SKIP() << kNoRamDisk;
  const std::string base = GrowingBase(1000);
  ASSERT_LT(base.size(), 100000u);
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));

  const RunResult dry = Kvfix(disk.path, {"-n", "-f", dir / "b.kvb", "-p", kLongAttach});
  EXPECT_NE(dry.out.find("end of file reached!\nWould fail: Not enough free space for messages.tmp: "),
            std::string::npos)
      << dry.out.substr(dry.out.size() - 300);
  const RunResult r = Kvfix(disk.path, {"-f", dir / "b.kvb", "-p", kLongAttach});
  const std::string line = std::string("Can't write file messages.tmp: ") + std::strerror(ENOSPC) + "\n";
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dry.status, r.status);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), base);
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
  EXPECT_EQ(ReadFileBytes(disk.path + "/messages.tmp"), "");
}

// A base of about 150 KiB in which one value changes and the size stays.
std::string SteadyBase(char fill) {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\a.doc\r\n\r\n" + std::string(150000, fill));
}

// Four bases on a RAM disk with room for the repairs of two: the backups
// stay, so each repair leaves less room for the next. The dry run adds up
// what the repairs before would hold and fails exactly the bases that the
// real run fails, with the same lines.
TEST(FreeSpace, TheDryRunAddsUpWhatEarlierRepairsHold) {
  ScratchDir dir;
  RamDisk disk(dir, 1 << 20);
  if (disk.path.empty()) GTEST_SKIP() << kNoRamDisk;
  MakeMailbox(disk.path, {{"Box/Inbox/messages.kvb", SteadyBase('a')},
                          {"Box/Inbox/a/messages.kvb", SteadyBase('b')},
                          {"Box/Inbox/b/messages.kvb", SteadyBase('c')},
                          {"Box/Sent/messages.kvb", SteadyBase('d')}});
  fs::create_directories(disk.path + "/cwd");

  const RunResult dry = Kvfix(disk.path + "/cwd", {"-n", "-a", "../Box", "-p", "E:\\New"});
  const RunResult r = Kvfix(disk.path + "/cwd", {"-a", "../Box", "-p", "E:\\New", "--summary"});
  EXPECT_NE(r.out.find("Summary: 2 repaired, 0 unchanged, 2 failed, "), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "Not enough free space for messages.tmp: "), 2u) << r.out;
  EXPECT_EQ(Count(dry.out, "Would fail: Not enough free space for messages.tmp: "), 2u) << dry.out;
  EXPECT_EQ(AsTheRealRunSaysIt(dry.out, {"Would rewrite: ", "Dry run: "}), AsTheRealRunSaysIt(r.out, {"Summary: "}));
  EXPECT_EQ(dry.status, r.status);
}

// --- Lines of any length on a terminal ---------------------------------------

// A value far longer than any path, whose word's character set cannot hold
// the directory, so that its line shows it as the mail holds it: with a
// terminal's title sequence and a fake line in it.
std::string LongHostileValue() {
  return "=?iso-8859-1?B?QzpcT2xkXGIucGRm?= ; \x1B]0;pwned\x07" + std::string(30000, 'x') + "\rDone.";
}

// On a terminal every line is escaped whatever its length; a pipe gets the
// bytes as they stand.
TEST(LongLines, AreEscapedOnATerminalWhateverTheirLength) {
  ScratchDir dir;
  const std::string base = BaseHeaderBytes(32) + MailBytes("X-Content-File: " + LongHostileValue() + "\r\n\r\n");
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
  const std::vector<std::string> args = {"-n", "-f", "b.kvb", "-p", "E:\\\xD0\x9F\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0"};
  const std::string kept = "value kept: =?iso-8859-1?B?QzpcT2xkXGIucGRm?= ; ";

  const RunResult piped = Kvfix(dir.path, args, {.env = {{"LC_ALL", "C.UTF-8"}}});
  ASSERT_NE(piped.out.find(kept + "\x1B]0;pwned\x07"), std::string::npos) << piped.out.substr(0, 300);
  const RunResult shown =
      Kvfix(dir.path, args,
            {.env = {{"LC_ALL", "C.UTF-8"}}, .out = {Sink::kTerminal, ""}, .err = {Sink::kTerminal, ""}});
  EXPECT_NE(shown.terminal.find(kept + "\\x1B]0;pwned\\x07" + std::string(30000, 'x') + "\\rDone."), std::string::npos)
      << shown.terminal.substr(0, 300);
  EXPECT_EQ(shown.terminal.find('\x1B'), std::string::npos);
  EXPECT_EQ(shown.terminal.find('\x07'), std::string::npos);
}

// --- A removed current directory ---------------------------------------------

// kvfix started in a current directory that was removed before it ran
// (a shell that entered the directory removes it, then runs kvfix there).
RunResult KvfixInARemovedDirectory(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::string command = "cd gone && rmdir ../gone && exec \"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
  std::vector<std::string> shellArgs = {"-c", command, KVFIX_BINARY};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  fs::create_directories(dir / "gone");
  return RunToEnd({.program = "/bin/sh", .args = shellArgs, .cwd = dir.path});
}

// The copy cannot be made in a removed current directory: the checks before
// the pass see it, in the real run and the dry run alike, and nothing to
// change is no failure there either.
TEST(RemovedCurrentDirectory, IsSeenBeforeThePassInBothRuns) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", SmallBase()));
  ASSERT_TRUE(WriteFileBytes(dir / "done.kvb", RepairedBase()));
  const std::string pass = "It is a KVB file\nHeader size is 32\nend of file reached!\n";
  const std::string line = "Can't create file messages.tmp: the current directory was removed\n";

  const RunResult r = KvfixInARemovedDirectory(dir, {"-f", dir / "b.kvb", "-p", "E:\\New"});
  EXPECT_EQ(r.out, pass + line);
  EXPECT_EQ(r.status, 0);
  const RunResult dry = KvfixInARemovedDirectory(dir, {"-n", "-f", dir / "b.kvb", "-p", "E:\\New"});
  EXPECT_EQ(dry.out,
            "It is a KVB file\nHeader size is 32\nWould rewrite: C:\\Old\\Attach\\a.doc -> E:\\New\\a.doc\n"
            "end of file reached!\nWould fail: " +
                line + "Dry run: 1 bases, 2 mails, 1 to rewrite, 1 values; nothing was written\n");
  EXPECT_EQ(dry.status, r.status);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), SmallBase());
  EXPECT_FALSE(Exists(dir / "b.kvb.old"));
  const RunResult done = KvfixInARemovedDirectory(dir, {"-f", dir / "done.kvb", "-p", "E:\\New"});
  EXPECT_EQ(done.out, pass + "Nothing to change in " + (dir / "done.kvb") + "\n");
  EXPECT_EQ(done.status, 1);
}
#endif

}  // namespace
