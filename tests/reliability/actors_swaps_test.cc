// Swaps and attackers around one repair: another user who may write the
// current directory (as its owner or through an access list) and swaps the
// repaired copy for a link or a FIFO, a program of the same user that swaps
// it once, another user who tries to read the copy, swaps the base for a
// link, or exchanges the copy with a file of their own.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/actors_stage.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace actors {
namespace {

// Swaps every repaired copy that appears for a link to target, for ever.
void SwapForLinkForEver(const std::string& target) {
  for (unsigned n = 0;; ++n) {
    if (IsRegularFile("messages.tmp") && rename("messages.tmp", ("stolen." + std::to_string(n)).c_str()) == 0) {
      PlantLink(target.c_str(), "messages.tmp");
    }
    usleep(50);
  }
}

// The same with a FIFO in the copy's place.
void SwapForFifoForEver(const std::string&) {
  for (unsigned n = 0;; ++n) {
    if (IsRegularFile("messages.tmp") && rename("messages.tmp", ("stolen." + std::to_string(n)).c_str()) == 0) {
      mkfifo("messages.tmp", 0666);
    }
    usleep(50);
  }
}

// Waits for the first repaired copy under way (bytes written: the file the
// claim makes before the pass is still empty) and swaps it once, for a link
// to target or (target empty) a FIFO.
void SwapOnce(const std::string& target) {
  struct stat copy {};
  while (!(lstat("messages.tmp", &copy) == 0 && S_ISREG(copy.st_mode) && copy.st_size > 0)) usleep(50);
  if (rename("messages.tmp", "stolen") != 0) return;
  if (target.empty()) {
    mkfifo("messages.tmp", 0666);
  } else {
    PlantLink(target.c_str(), "messages.tmp");
  }
}

// The line of a refused current directory.
std::string SharedDirectoryLine(const std::string& cwd) {
  return "Current directory can be changed by other users, run kvfix from a directory only you can write: " + cwd +
         "\n";
}

// Another user may write the current directory and swaps the repaired copy
// for a link to a file only root may read, or for a FIFO.
// How the attacker may write the current directory.
enum class Access { kOwnsIt, kAccessList };

void AttackerInASharedDirectory(void (*attack)(const std::string&), bool elsewhere, bool mailbox,
                                Access access = Access::kOwnsIt) {
  if (!RunningAsRoot()) GTEST_SKIP() << "an attacker of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 31, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (elsewhere && other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string cwd = elsewhere ? other.path : stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  if (access == Access::kOwnsIt) {
    ASSERT_EQ(chown(cwd.c_str(), kNobodyId, kNobodyId), 0);
  } else if (!SetAccessList("-m u:" + std::to_string(kNobodyId) + ":rwx", cwd)) {
    GTEST_SKIP() << "no access lists (setfacl) on " << cwd;
  }
  fs::create_directories(stage.dir / "Box/Inbox");
  fs::create_directories(stage.dir / "Box/Sent");
  fs::create_directories(stage.dir / "Box/Attach");
  const std::string base = stage.dir / "Box/Inbox/messages.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const std::string secret = stage.dir / "secret";
  ASSERT_TRUE(WriteFileBytes(secret, "only for root\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const Untouched before(secret);

  pid_t attacker = StartActor(cwd, kNobodyId, attack, secret);
  const std::vector<std::string> args = mailbox ? std::vector<std::string>{"-a", stage.dir / "Box", "-p", kAttach}
                                                : std::vector<std::string>{"-f", base, "-p", kAttach};
  RunResult e = RunToEnd(stage.Kvfix(cwd, args));
  StopActor(attacker);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(before.Changed(), "");
  EXPECT_EQ(Intact(base, model), "");
  // Refused before any base is opened.
  const std::string line = SharedDirectoryLine(fs::canonical(cwd).string());
  const std::string out = stage.Out();
  if (mailbox) {
    EXPECT_EQ(e.status, 1);
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
    EXPECT_EQ(out.find("Processing file: "), std::string::npos) << out;
  } else {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(out, line);
  }
  EXPECT_FALSE(Exists(base + ".old"));
}

void AttackerSwapsForALink() { AttackerInASharedDirectory(SwapForLinkForEver, false, false); }
void AttackerSwapsForALinkInAWalk() { AttackerInASharedDirectory(SwapForLinkForEver, false, true); }
void AttackerSwapsForAFifoElsewhere() { AttackerInASharedDirectory(SwapForFifoForEver, true, false); }
void AttackerWritesThroughAnAccessList() {
  AttackerInASharedDirectory(SwapForLinkForEver, false, false, Access::kAccessList);
}
void AttackerWritesThroughAnAccessListInAWalk() {
  AttackerInASharedDirectory(SwapForLinkForEver, false, true, Access::kAccessList);
}

// A program of the same user swaps the repaired copy once, in a current
// directory only that user may write.
void SameUserSwapsTheCopy(bool forFifo, bool elsewhere) {
  Stage stage;
  const Model model = MakeModel(stage, 41, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (elsewhere && other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string cwd = elsewhere ? other.path : stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0700), 0);
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const std::string secret = stage.dir / "secret";
  ASSERT_TRUE(WriteFileBytes(secret, "not to be touched\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const Untouched before(secret);

  pid_t actor = StartActor(cwd, -1, SwapOnce, forFifo ? std::string() : secret);
  RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", base, "-p", kAttach}));
  StopActor(actor);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(before.Changed(), "");
  EXPECT_EQ(Intact(base, model), "");
  const std::string line = "messages.tmp was changed by another program, " + base + " not replaced\n";
  const std::string out = stage.Out();
  ASSERT_GE(out.size(), line.size()) << out;
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(Exists(base + ".old"));
}

void SameUserSwapsForALink() { SameUserSwapsTheCopy(false, false); }
void SameUserSwapsForAFifoElsewhere() { SameUserSwapsTheCopy(true, true); }

// Another user tries again and again to open the repaired copy while a
// base only its owner may read is repaired: the copy is never readable to
// them, also when a run is killed before it is in place.
constexpr int kPrivateCopyTrials = 5;

void TryToReadTheCopyForEver(const std::string&) {
  for (;;) {
    const int fd = open("messages.tmp", O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      ++tally->hits;
      close(fd);
    } else if (errno == EACCES) {
      ++tally->misses;
    }
  }
}

void CopyIsPrivateWhileRepaired() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 101, kLargeBaseMib);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  const std::string base = WorkBase(stage);
  ResetTally();
  long seen = 0;
  for (int trial = 0; trial < kPrivateCopyTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chmod(base.c_str(), 0600), 0);
    pid_t actor = StartActor(cwd, kNobodyId, TryToReadTheCopyForEver, "");
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);
    EXPECT_EQ(e.status, 1) << stage.Out();
    EXPECT_EQ(Repaired(base, model), "");
  }
  seen = tally->misses;
  // A run killed while it writes the copy leaves it private too.
  fs::remove(base + ".old");
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  ASSERT_EQ(chmod(base.c_str(), 0644), 0);
  Process run = Start(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
  struct stat copy {};
  while (!(stat((cwd + "/messages.tmp").c_str(), &copy) == 0 && copy.st_size > 0)) usleep(100);
  kill(run.pid, SIGKILL);
  Finish(&run);
  ASSERT_EQ(stat((cwd + "/messages.tmp").c_str(), &copy), 0);
  std::printf("private copy: %d trials, %ld looks denied, %ld opened; killed run left mode %o\n", kPrivateCopyTrials,
              seen, tally->hits.load(), copy.st_mode & 07777);
  EXPECT_EQ(tally->hits.load(), 0);
  EXPECT_GT(seen, 0) << "the actor never saw the copy";
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(Intact(base, model), "");
}

// Another user who may write the base's folder but not read the base swaps
// the base's name for a link to a file of their own during the pass, in
// single-file and in mailbox mode: the base is not replaced, their file
// stays as it was, and no repair of the base comes into their hands.
constexpr int kBaseSwapTrials = 5;

void SwapTheBaseForALink(const std::string& copy) {
  while (!IsRegularFile(copy.c_str())) usleep(50);
  if (rename("messages.kvb", "messages.kvb.moved") == 0) PlantLink("mine", "messages.kvb");
}

void AttackerSwapsTheBase(bool mailbox) {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 102, kLargeBaseMib);
  int swapped = 0;
  for (int trial = 0; trial < kBaseSwapTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string root = stage.dir / ("t" + std::to_string(trial));
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach"})
      fs::create_directories(root + "/" + folder);
    const std::string folder = root + "/Box/Inbox";
    ASSERT_EQ(chown(folder.c_str(), kNobodyId, kNobodyId), 0);
    const std::string base = folder + "/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chmod(base.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(folder + "/mine", "the attacker's own file\n"));
    ASSERT_EQ(chown((folder + "/mine").c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(chmod((folder + "/mine").c_str(), 0666), 0);
    const Untouched mine(folder + "/mine");

    pid_t actor = StartActor(folder, kNobodyId, SwapTheBaseForALink, root + "/cwd/messages.tmp");
    const std::vector<std::string> args = mailbox ? std::vector<std::string>{"-a", root + "/Box", "-p", kAttach}
                                                  : std::vector<std::string>{"-f", base, "-p", kAttach};
    RunResult e = RunToEnd(stage.Kvfix(root + "/cwd", args));
    StopActor(actor);

    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 0) << stage.Out();
    if (!Exists(folder + "/messages.kvb.moved")) continue;  // the pass was over before the swap
    ++swapped;
    EXPECT_EQ(mine.Changed(), "");
    EXPECT_TRUE(fs::is_symlink(base));
    EXPECT_EQ(ReadFileBytes(folder + "/messages.kvb.moved"), model.original);
    EXPECT_FALSE(Exists(base + ".old"));
    EXPECT_NE(stage.Out().find(base + " was changed by another program, not replaced\n"), std::string::npos)
        << stage.Out();
    // No file anywhere in the folder holds the repair.
    for (const std::string& name : NamesIn(folder))
      EXPECT_NE(ReadFileBytes(folder + "/" + name), model.repaired) << name;
  }
  std::printf("base swapped for a link (%s): %d trials, %d swapped in time\n", mailbox ? "mailbox" : "single file",
              kBaseSwapTrials, swapped);
  EXPECT_GT(swapped, 0);
}

void AttackerSwapsTheBaseOfOneFile() { AttackerSwapsTheBase(false); }
void AttackerSwapsTheBaseInAWalk() { AttackerSwapsTheBase(true); }

// Another user whose primary group is the caller's (which the refusal lets
// write the current directory) exchanges "messages.tmp" with a file of
// their own again and again (renameat2 RENAME_EXCHANGE) while root repairs
// a base: whatever the names say, the base ends as its own repair or as it
// was, never as their file.
constexpr int kExchangeTrials = 80;

void ExchangeTheCopyForEver(const std::string&) {
  for (;;) {
    if (renameat2(AT_FDCWD, "messages.tmp", AT_FDCWD, "theirs", RENAME_EXCHANGE) == 0) ++tally->hits;
  }
}

void AttackerExchangesTheCopy() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 106, 1);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chown(cwd.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(cwd.c_str(), 0775), 0);
  const std::string base = WorkBase(stage);
  const std::string theirs = "a file of the other user\n";
  ResetTally();
  int repaired = 0, refused = 0, taken = 0, broken = 0, lostTheirs = 0;
  std::string firstProblem;
  for (int trial = 0; trial < kExchangeTrials; ++trial) {
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    // The other user's file under its name, whatever the last trial left.
    for (const std::string& name : NamesIn(cwd)) fs::remove(cwd + "/" + name);
    ASSERT_TRUE(WriteFileBytes(cwd + "/theirs", theirs));
    ASSERT_EQ(chown((cwd + "/theirs").c_str(), kNobodyId, 0), 0);
    // Held open, so that their file keeps its identity (its inode is not
    // taken by a new file) whatever becomes of its names.
    const int held = open((cwd + "/theirs").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat own {};
    ASSERT_EQ(fstat(held, &own), 0);

    pid_t actor = StartActor(cwd, kNobodyId, ExchangeTheCopyForEver, "", 0);
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);

    struct stat now {};
    const bool theirsIsBase = stat(base.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev;
    std::string problem;
    if (theirsIsBase || ReadFileBytes(base) == theirs) {
      ++taken;
      problem = "their file became the base";
    } else if (e.status == 1 && Repaired(base, model).empty()) {
      ++repaired;
    } else if (e.status == 0 && Intact(base, model).empty() && !Exists(base + ".old")) {
      ++refused;
    } else {
      ++broken;
      problem = "status " + std::to_string(e.status) + ": " + Intact(base, model) + "\n" + stage.Out();
    }
    // Their file keeps its bytes, under whichever name it has now.
    char bytes[64] = {};
    const ssize_t n = pread(held, bytes, sizeof bytes, 0);
    if (n < 0 || std::string(bytes, static_cast<std::size_t>(n)) != theirs) problem += " their file was changed";
    struct stat after {};
    lostTheirs += fstat(held, &after) == 0 && after.st_nlink == 0;
    close(held);
    if (!problem.empty() && firstProblem.empty()) firstProblem = "trial " + std::to_string(trial) + ": " + problem;
  }
  std::printf(
      "exchange loop: %d trials, %ld exchanges; %d repaired, %d not replaced, %d taken by the other user, "
      "%d broken; their file lost its name in %d\n",
      kExchangeTrials, tally->hits.load(), repaired, refused, taken, broken, lostTheirs);
  EXPECT_EQ(taken, 0) << firstProblem;
  EXPECT_EQ(broken, 0) << firstProblem;
  // Their file is never removed for the copy's, whichever name it has when
  // the run takes messages.tmp away.
  EXPECT_EQ(lostTheirs, 0) << firstProblem;
  EXPECT_GT(tally->hits.load(), 0) << "no exchange was made";
}

const Row kRows[] = {
    {"AttackerSwapsForALink",
     "root runs -f in a directory another user can write, who swaps messages.tmp for a link to a root-only file: "
     "refused before the base is opened, the root-only file and the base unchanged",
     AttackerSwapsForALink},
    {"AttackerSwapsForALinkInAWalk", "the same with -a: refused after the probe lines, status 1",
     AttackerSwapsForALinkInAWalk},
    {"AttackerSwapsForAFifoElsewhere",
     "the same with a FIFO, the directory on another file system: no hang, nothing changed",
     AttackerSwapsForAFifoElsewhere},
    {"SameUserSwapsForALink",
     "a program of the same user swaps messages.tmp for a link during the copy: the base is not replaced, the "
     "linked file unchanged",
     SameUserSwapsForALink},
    {"SameUserSwapsForAFifoElsewhere",
     "the same with a FIFO and the current directory on another file system: no hang, the base not replaced",
     SameUserSwapsForAFifoElsewhere},
    {"CopyIsPrivateWhileRepaired",
     "another user tries to open messages.tmp while a 0600 base is repaired, and after a run is killed: never "
     "opened, left 0600",
     CopyIsPrivateWhileRepaired},
    {"AttackerSwapsTheBaseOfOneFile",
     "another user who may write the base's folder swaps the base for a link to their own file during the pass: "
     "not replaced, their file unchanged, no repair in their hands",
     AttackerSwapsTheBaseOfOneFile},
    {"AttackerSwapsTheBaseInAWalk", "the same with -a", AttackerSwapsTheBaseInAWalk},
    {"AttackerWritesThroughAnAccessList",
     "another user may write root's 0755 current directory through an access list entry: refused, nothing changed",
     AttackerWritesThroughAnAccessList},
    {"AttackerWritesThroughAnAccessListInAWalk", "the same with -a", AttackerWritesThroughAnAccessListInAWalk},
    {"AttackerExchangesTheCopy",
     "another user in the caller's primary group swaps messages.tmp with their own file in a renameat2 exchange "
     "loop: their file never becomes the base",
     AttackerExchangesTheCopy},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
