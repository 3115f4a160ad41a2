// Outside actors that share the current directory with a run: a second
// kvfix on another base (of the same user, of another user in a directory
// that cannot be listed, on a file system without locks), a second walk,
// and another user who locks the directory and the repaired copy.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/actors_stage.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace actors {
namespace {

// Repetitions of the race of two runs in one directory.
constexpr int kRaceRepetitions = 40;

// Two runs of one user; with userId >= 0 that user runs them, in a current
// directory of theirs of mode cwdMode; with noLocks as on a file system
// without locks, where neither can claim messages.tmp and both run at once.
void TwoRunsInOneDirectory(int userId, unsigned cwdMode, bool noLocks = false) {
  if (userId >= 0 && !RunningAsRoot()) GTEST_SKIP() << "runs of another user need the tests to run as root";
  Stage stage;
  const Model models[2] = {MakeModel(stage, 11, 2), MakeModel(stage, 12, 3)};
  fs::create_directories(stage.dir / "cwd");
  fs::create_directories(stage.dir / "work");
  if (userId >= 0) {
    ASSERT_EQ(chown((stage.dir / "cwd").c_str(), userId, userId), 0);
    ASSERT_EQ(chown((stage.dir / "work").c_str(), userId, userId), 0);
  }
  ASSERT_EQ(chmod((stage.dir / "cwd").c_str(), cwdMode), 0);
  const std::string bases[2] = {stage.dir / "work/one.kvb", stage.dir / "work/two.kvb"};
  int failures = 0, waited = 0, leftovers = 0;
  std::string firstFailure;
  for (int rep = 0; rep < kRaceRepetitions; ++rep) {
    Process runs[2];
    for (int i = 0; i < 2; ++i) {
      fs::remove(bases[i] + ".old");
      ASSERT_TRUE(WriteFileBytes(bases[i], models[i].original));
      if (userId >= 0) {
        ASSERT_EQ(chown(bases[i].c_str(), userId, userId), 0);
      }
    }
    for (int i = 0; i < 2; ++i) {
      Launch l =
          stage.Kvfix(stage.dir / "cwd", {"-f", "../work/" + fs::path(bases[i]).filename().string(), "-p", kAttach},
                      "run" + std::to_string(i));
      l.userId = userId;
      if (noLocks) l.preload = KVFIX_NO_LOCKS_SHIM;
      runs[i] = Start(l);
    }
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
      RunResult e = Finish(&runs[i]);
      const std::string err = stage.Err("run" + std::to_string(i));
      if (err == kWaitLine) ++waited;
      if (e.hung) wrong += "hung; ";
      if (e.status != 1)
        wrong += "status " + std::to_string(e.status) + ": " + stage.Out("run" + std::to_string(i)) + "; ";
      if (!err.empty() && err != kWaitLine) wrong += "standard error: " + err + "; ";
    }
    for (int i = 0; i < 2; ++i) {
      const std::string why = Repaired(bases[i], models[i]);
      if (!why.empty()) wrong += why + "; ";
    }
    if (Exists(stage.dir / "cwd/messages.tmp")) {
      // Without locks both runs may take the name away at one moment; the
      // one that finds the other's copy puts it back. What stays is then a
      // second name of a repaired base, which the next run removes.
      const bool aBase = fs::equivalent(stage.dir / "cwd/messages.tmp", bases[0]) ||
                         fs::equivalent(stage.dir / "cwd/messages.tmp", bases[1]);
      if (!noLocks || !aBase) wrong += "messages.tmp left; ";
      leftovers += noLocks && aBase;
      fs::remove(stage.dir / "cwd/messages.tmp");
    }
    if (!wrong.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = "repetition " + std::to_string(rep) + ": " + wrong;
    }
  }
  std::printf(
      "two runs in one directory of mode %o%s: %d repetitions, %d failed, %d runs waited, %d left "
      "messages.tmp as a second name of a repaired base\n",
      cwdMode, noLocks ? " without locks" : "", kRaceRepetitions, failures, waited, leftovers);
  EXPECT_EQ(failures, 0) << firstFailure;
  // The runs overlap: the waiting line is seen, once per waiting run; where
  // there are no locks, nobody waits.
  if (noLocks) {
    EXPECT_EQ(waited, 0);
  } else {
    EXPECT_GT(waited, 0);
  }
}

void TwoRunsOfOneUser() { TwoRunsInOneDirectory(-1, 0755); }

// The directory cannot be opened for reading (mode 0300): the runs take
// turns all the same.
void TwoRunsInAWriteOnlyDirectory() { TwoRunsInOneDirectory(kNobodyId, 0300); }

void TwoRunsWithoutLocks() { TwoRunsInOneDirectory(-1, 0755, true); }

// Repetitions of the race of two mailbox walks in one directory.
constexpr int kWalkRaceRepetitions = 8;

// With noLocks as on a file system without locks, where the walks run at
// once.
void TwoWalksInOneDirectory(bool noLocks = false) {
  Stage stage;
  ScratchDir models;
  GenReport report;
  const char* boxes[2] = {"BoxA", "BoxB"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(GenerateMailbox(models / boxes[i],
                                {.seed = 20u + static_cast<unsigned>(i), .folders = 4, .mails = 120, .depth = 2},
                                &report))
        << report.failedPath;
  }
  // The repairs of lone walks.
  {
    ScratchDir solo;
    for (const char* box : boxes) fs::copy(models / box, solo / box, fs::copy_options::recursive);
    for (const char* box : boxes) {
      RunResult e = RunToEnd(stage.Kvfix(solo.path, {"-a", box, "-p", kAttach}, "solo"));
      ASSERT_EQ(e.status, 0) << stage.Out("solo");
    }
    fs::rename(solo / "BoxA", models / "RepairedA");
    fs::rename(solo / "BoxB", models / "RepairedB");
  }
  std::vector<std::pair<std::string, Model>> bases;  // relative path, bytes
  for (int i = 0; i < 2; ++i) {
    for (const auto& entry : fs::recursive_directory_iterator(models / boxes[i])) {
      if (!entry.is_regular_file() || entry.path().filename() != "messages.kvb") continue;
      const std::string relative = fs::relative(entry.path(), models.path).string();
      const std::string repairedPath =
          (models / (i == 0 ? "RepairedA" : "RepairedB")) + relative.substr(std::strlen(boxes[i]));
      bases.push_back({relative, {ReadFileBytes(entry.path().string()), ReadFileBytes(repairedPath)}});
    }
  }
  ASSERT_GE(bases.size(), 8u);
  int failures = 0;
  std::string firstFailure;
  for (int rep = 0; rep < kWalkRaceRepetitions; ++rep) {
    const std::string cwd = stage.dir / ("walk" + std::to_string(rep));
    fs::create_directories(cwd);
    for (const char* box : boxes) fs::copy(models / box, cwd + "/" + box, fs::copy_options::recursive);
    Process runs[2];
    for (int i = 0; i < 2; ++i) {
      Launch l = stage.Kvfix(cwd, {"-a", boxes[i], "-p", kAttach}, "walk" + std::to_string(i));
      if (noLocks) l.preload = KVFIX_NO_LOCKS_SHIM;
      runs[i] = Start(l);
    }
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
      RunResult e = Finish(&runs[i]);
      if (e.status != 0) wrong += "status " + std::to_string(e.status) + "; ";
    }
    for (const auto& [relative, model] : bases) {
      const std::string why = Repaired(cwd + "/" + relative, model);
      if (!why.empty()) wrong += why + "; ";
    }
    if (!wrong.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = "repetition " + std::to_string(rep) + ": " + wrong;
    }
    fs::remove_all(cwd);
  }
  std::printf("two walks in one directory%s: %d repetitions of %zu bases, %d failed\n", noLocks ? " without locks" : "",
              kWalkRaceRepetitions, bases.size(), failures);
  EXPECT_EQ(failures, 0) << firstFailure;
}

void TwoWalksOfOneUser() { TwoWalksInOneDirectory(false); }
void TwoWalksWithoutLocks() { TwoWalksInOneDirectory(true); }

// Another user holds an exclusive lock on root's current directory (as
// flock -x . does), and tries again and again to open messages.tmp and
// hold a lock on it too; in the last trial a failed repair has left
// messages.tmp readable to them, and they hold it locked from the start.
// The run never waits for them.
constexpr int kLockTrials = 4;

void LockTheDirectoryAndTheCopy(const std::string&) {
  const int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0 || flock(dir, LOCK_EX) != 0) std::perror("flock .");
  for (;;) {
    const int fd = open("messages.tmp", O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ++tally->hits;
      usleep(20000);
    }
    close(fd);
  }
}

void AttackerLocksTheDirectory() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 107, 2);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  const std::string base = WorkBase(stage);
  ResetTally();
  for (int trial = 0; trial <= kLockTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    if (trial == kLockTrials) {
      ASSERT_TRUE(WriteFileBytes(cwd + "/messages.tmp", "a copy that a failed repair left"));
      ASSERT_EQ(chmod((cwd + "/messages.tmp").c_str(), 0644), 0);
    }
    pid_t actor = StartActor(cwd, kNobodyId, LockTheDirectoryAndTheCopy, "");
    usleep(20000);  // the locks are taken
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 1) << stage.Out();
    EXPECT_EQ(stage.Err(), "");
    EXPECT_EQ(Repaired(base, model), "");
  }
  std::printf("locks by another user: %d trials, %ld locks on messages.tmp had, no wait\n", kLockTrials + 1,
              tally->hits.load());
}

const Row kRows[] = {
    {"TwoRunsInOneDirectory",
     "two -f runs on two bases, started at once in one current directory: each base is its own repair with its "
     "backup, the waiting line at most once per run",
     TwoRunsOfOneUser},
    {"TwoRunsInAWriteOnlyDirectory",
     "the same by another user in a current directory of mode 0300, which cannot be listed: the runs take turns",
     TwoRunsInAWriteOnlyDirectory},
    {"TwoRunsWithoutLocks",
     "the same on a file system without locks (every lock refused): both run at once, and each base is its own "
     "repair all the same",
     TwoRunsWithoutLocks},
    {"AttackerLocksTheDirectory",
     "another user holds a lock on root's current directory and tries to open and lock messages.tmp: the run "
     "neither waits nor lets them in",
     AttackerLocksTheDirectory},
    {"TwoWalksInOneDirectory",
     "two -a runs on two mailboxes in one current directory: every base is its own repair with its backup",
     TwoWalksOfOneUser},
    {"TwoWalksWithoutLocks",
     "the same on a file system without locks: the walks run at once, and every base is its own repair",
     TwoWalksWithoutLocks},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
