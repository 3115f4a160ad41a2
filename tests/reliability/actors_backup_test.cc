// The put-in-place with others at work: a watcher of the base path while
// the repaired copy is carried from another file system, another program
// that takes the backup name at the last moment, and kills during the copy
// beside the base.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/actors_stage.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace actors {
namespace {

// A watcher polls the base path while a repair runs that may not hard-link
// the base, with the current directory on another file system (so that
// the repaired copy is carried across). Every look must find a complete
// file: the original or the repair.
void WatchTheBase(const Stage& stage, const Model& model, const std::string& base, const Launch& launch) {
  std::atomic<bool> done{false};
  long looks = 0, missing = 0, partial = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      int fd = open(base.c_str(), O_RDONLY);
      ++looks;
      if (fd < 0) {
        ++missing;
        continue;
      }
      struct stat st;
      if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) != model.original.size() &&
          static_cast<std::size_t>(st.st_size) != model.repaired.size()) {
        ++partial;
      }
      close(fd);
    }
  });
  RunResult e = RunToEnd(launch);
  done = true;
  watcher.join();
  std::printf("watcher: %ld looks at the base path, %ld found no file, %ld a partial one\n", looks, missing, partial);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(e.status, 1) << stage.Out();
  EXPECT_EQ(Repaired(base, model), "");
  EXPECT_EQ(NamesIn(fs::path(base).parent_path().string()).size(), 2u);
}

void WatcherWhileLinksAreRefused() {
  Stage stage;
  const Model model = MakeModel(stage, 81, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});
  l.preload = KVFIX_LINK_REFUSAL_SHIM;
  WatchTheBase(stage, model, base, l);
}

void WatcherWithTheBaseOfAnotherOwner() {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give the base to another user";
  if (ReadFileBytes("/proc/sys/fs/protected_hardlinks") != "1\n") {
    GTEST_SKIP() << "fs.protected_hardlinks is off: the kernel would allow the link";
  }
  Stage stage;
  const Model model = MakeModel(stage, 82, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  // The folder is nobody's, the base root's and readable by all: nobody may
  // replace it, but not link it (the link protection asks for the right to
  // write the file too).
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  ASSERT_EQ(chmod(base.c_str(), 0644), 0);
  ASSERT_EQ(chown((stage.dir / "work").c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(chown(other.path.c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(chmod(other.path.c_str(), 0700), 0);
  Launch l = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});
  l.userId = kNobodyId;
  WatchTheBase(stage, model, base, l);
}

// kvfix killed again and again while it carries the repaired copy beside a
// base on another file system.
constexpr int kCopyKills = 12;

void KilledDuringTheCopyBeside() {
  Stage stage;
  const Model model = MakeModel(stage, 91, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  fs::create_directories(stage.dir / "work");
  const std::string folder = stage.dir / "work";
  const std::string base = folder + "/b.kvb";
  const Launch launch = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});

  // The duration of a whole repair.
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunToEnd(launch).status, 1);
  const auto wholeUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();

  auto leftovers = [&] {
    std::size_t n = 0;
    for (const std::string& name : NamesIn(folder)) n += name != "b.kvb" && name != "b.kvb.old";
    return n;
  };
  int killed = 0;
  for (int k = 0; k < kCopyKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Back to the original, keeping whatever else lies beside it.
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    const std::size_t before = leftovers();
    Process run = Start(launch);
    // Killed as soon as a new name appears beside the base, or else at a
    // moment of the run's second half, where the copy is carried across.
    const Clock::time_point at = Clock::now() + std::chrono::microseconds(wholeUs / 2 + wholeUs * k / (2 * kCopyKills));
    while (Clock::now() < at && leftovers() == before) usleep(200);
    kill(run.pid, SIGKILL);
    RunResult e = Finish(&run);
    killed += e.signal == SIGKILL;
    EXPECT_EQ(Intact(base, model), "");
    if (testing::Test::HasFailure()) return;
  }
  const std::size_t left = leftovers();
  std::printf("%d kills during the copy beside the base (%d before the run ended): %zu copies left beside it\n",
              kCopyKills, killed, left);
  // A copy beside the base has its name only once it is complete, for the
  // moment of the rename: a kill leaves at most one, whole.
  EXPECT_LE(left, 1u);
  // A name beside the base is whole: the repair, or, where the run was
  // killed just after it exchanged that name with the base's, the base as
  // it was (a second name of its backup until the loop removed that).
  for (const std::string& name : NamesIn(folder)) {
    if (name != "b.kvb" && name != "b.kvb.old") {
      const std::string bytes = ReadFileBytes(folder + "/" + name);
      EXPECT_EQ(bytes == model.repaired || bytes == model.original, true) << name << " is no whole copy";
    }
  }
  // The next run removes a copy that it knows for kvfix's own (a repair of
  // the base and nothing more) and says so, or says what is left and
  // leaves it; either way the base is repaired.
  fs::remove(base + ".old");
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  RunResult e = RunToEnd(launch);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(Repaired(base, model), "");
  const bool removed =
      stage.Out().find("Removed " + base + ".kvfix.tmp left by an interrupted run") != std::string::npos;
  const bool reported =
      stage.Out().find("Leftover " + base + ".kvfix.tmp from an interrupted run") != std::string::npos;
  if (left > 0) {
    EXPECT_NE(removed, reported) << stage.Out();
  } else {
    EXPECT_FALSE(removed || reported) << stage.Out();
  }
  EXPECT_EQ(leftovers(), removed ? 0u : left);
}

// Another program takes the backup name after the checks chose it as free
// (the shim makes a file of that name just before the hard link): the
// backup takes the next free number, every taken name keeps what its
// program wrote, and "File exists" is said only for a name taken again and
// again, with the base left as it was.
void BackupNameTakenAtTheLastMoment() {
  struct Case {
    const char* name;
    int taken;           // names taken, one before each link
    bool linksRefused;   // links to backup names refused: the backup is a copy
    bool earlierBackup;  // b.kvb.old is there from an earlier move
    const char* backup;  // where the original must end up; null: nothing replaced
  };
  const Case cases[] = {
      {"first move", 1, false, false, "b.kvb.old.1"},      {"second move", 1, false, true, "b.kvb.old.2"},
      {"a backup by copy", 1, true, false, "b.kvb.old.1"}, {"taken three times", 3, false, false, "b.kvb.old.3"},
      {"taken every time", 100, false, false, nullptr},
  };
  Stage stage;
  const Model model = MakeModel(stage, 107, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cwd = stage.dir / "cwd";
    const std::string folder = stage.dir / "work";
    fs::remove_all(cwd);
    fs::remove_all(folder);
    fs::create_directories(cwd);
    fs::create_directories(folder);
    const std::string base = folder + "/b.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    if (c.earlierBackup) {
      ASSERT_TRUE(WriteFileBytes(base + ".old", "earlier\n"));
    }
    Launch l = stage.Kvfix(cwd, {"-f", base, "-p", kAttach});
    l.preload = KVFIX_BACKUP_RACE_SHIM;
    l.env = {{"KVFIX_TAKE_BACKUPS", std::to_string(c.taken)},
             {"KVFIX_TAKE_BACKUPS_REFUSE", c.linksRefused ? "1" : "0"}};
    RunResult e = RunToEnd(l);
    const std::string out = stage.Out();

    std::vector<std::string> taken;
    for (const std::string& name : NamesIn(folder)) {
      if (name == "b.kvb" || (c.backup != nullptr && name == c.backup)) continue;
      if (c.earlierBackup && name == "b.kvb.old") {
        EXPECT_EQ(ReadFileBytes(folder + "/" + name), "earlier\n");
        continue;
      }
      taken.push_back(name);
      EXPECT_EQ(ReadFileBytes(folder + "/" + name), "taken\n") << name;
    }
    if (c.backup != nullptr) {
      EXPECT_EQ(e.status, 1) << out;
      EXPECT_EQ(out.find("File exists"), std::string::npos) << out;
      EXPECT_TRUE(ReadFileBytes(base) == model.repaired) << "the base is not its repair";
      EXPECT_TRUE(ReadFileBytes(folder + "/" + c.backup) == model.original) << c.backup << " is not the original";
      EXPECT_EQ(taken.size(), static_cast<std::size_t>(c.taken)) << out;
    } else {
      // Bounded: some names were tried, far from all that were taken.
      EXPECT_EQ(e.status, 0) << out;
      EXPECT_TRUE(ReadFileBytes(base) == model.original) << "the base has changed";
      EXPECT_GT(taken.size(), 1u);
      EXPECT_LT(taken.size(), static_cast<std::size_t>(c.taken));
      std::sort(taken.begin(), taken.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      EXPECT_NE(out.find("Can't rename " + base + " to " + folder + "/" + taken.back() + ": " + std::strerror(EEXIST) +
                         "\n"),
                std::string::npos)
          << out;
    }
  }
}

const Row kRows[] = {
    {"WatcherWhileLinksAreRefused",
     "links refused (EPERM) and messages.tmp on another file system: the base path always names a complete file",
     WatcherWhileLinksAreRefused},
    {"WatcherWithTheBaseOfAnotherOwner", "the same with the kernel's link protection refusing a base of another owner",
     WatcherWithTheBaseOfAnotherOwner},
    {"BackupNameTakenAtTheLastMoment",
     "another program takes the backup name between the checks and the link, once or a few times, by link or by "
     "copy: the backup takes the next free number, the taken names unchanged; taken every time: a bounded number "
     "of tries, 'File exists', the base unchanged",
     BackupNameTakenAtTheLastMoment},
    {"KilledDuringTheCopyBeside",
     "killed again and again while the copy is carried beside the base: at most one partial copy, removed by the "
     "next run",
     KilledDuringTheCopyBeside},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
