// Crash safety: the repair of a large base is killed with SIGKILL at many
// moments, spread over a fault-free run's duration and dense near its end,
// plus four moments of the replacement step (by a preloaded shim).
// After each kill the base path names the original or the complete repaired
// bytes, and the original is complete under ".old" wherever it is not at
// the base path. A rerun then completes the repair or says why not, and
// still loses nothing.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kArgs = {"-f", "b.kvb", "-p", "D:\\Mail\\New\\Attach"};

// The launch of kvfix in dir; its output and errors go to "out.txt" there.
Launch KvfixIn(const std::string& dir) {
  const std::string outPath = dir + "/out.txt";
  return {
      .program = KVFIX_BINARY, .args = kArgs, .cwd = dir, .out = {Sink::kFile, outPath}, .err = {Sink::kFile, outPath}};
}

// True when the file at path holds exactly bytes; compared piecewise, so
// that no copy of a large file is made.
bool FileHolds(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  static char buffer[1 << 16];
  std::size_t at = 0, n;
  bool same = true;
  while (same && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    same = at + n <= bytes.size() && std::memcmp(buffer, bytes.data() + at, n) == 0;
    at += n;
  }
  std::fclose(f);
  return same && at == bytes.size();
}

struct Originals {
  std::string original;
  std::string repaired;
};

// The invariant: the base path names the original or the complete repaired
// bytes; the backup, when there, is the original; and where the original is
// not at the base path, it is under the backup name.
void ExpectNothingLost(const ScratchDir& dir, const Originals& o) {
  const bool isOriginal = FileHolds(dir / "b.kvb", o.original);
  EXPECT_TRUE(isOriginal || FileHolds(dir / "b.kvb", o.repaired)) << "the base is neither";
  if (Exists(dir / "b.kvb.old")) {
    EXPECT_TRUE(FileHolds(dir / "b.kvb.old", o.original)) << "backup differs from the original";
  } else {
    EXPECT_TRUE(isOriginal) << "the original is gone";
  }
}

// The rerun after a kill: status 1 and the repair complete when the killed
// run left no backup; when it left one beside the original, the repair
// complete, with that backup as its own when it is a second name of the
// original (an interrupted backup step), else under the next name; when it left the repaired
// base, "Nothing to change" and nothing changed, where the killed run left
// "messages.tmp" as a second name of the repaired base after that name's
// removal. Returns true when a leftover "messages.tmp" was overwritten by
// a completed repair.
bool RerunAndCheck(const ScratchDir& dir, const Originals& o) {
  const bool backupLeft = Exists(dir / "b.kvb.old");
  const bool tempLeft = Exists(dir / "messages.tmp");
  const bool wasOriginal = FileHolds(dir / "b.kvb", o.original);
  struct stat temp {
  }, base{};
  const bool sameFileLeft = stat((dir / "messages.tmp").c_str(), &temp) == 0 &&
                            stat((dir / "b.kvb").c_str(), &base) == 0 && temp.st_ino == base.st_ino &&
                            temp.st_dev == base.st_dev;
  struct stat backup {};
  const bool backupIsBase = stat((dir / "b.kvb.old").c_str(), &backup) == 0 &&
                            stat((dir / "b.kvb").c_str(), &base) == 0 && backup.st_ino == base.st_ino &&
                            backup.st_dev == base.st_dev;
  RunResult r = Kvfix(dir.path, kArgs);
  if (!backupLeft) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(FileHolds(dir / "b.kvb", o.repaired)) << "the rerun did not complete the repair";
    EXPECT_TRUE(FileHolds(dir / "b.kvb.old", o.original)) << "the rerun's backup differs";
    EXPECT_FALSE(Exists(dir / "messages.tmp"));
  } else if (wasOriginal) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(FileHolds(dir / "b.kvb", o.repaired)) << "the rerun did not complete the repair";
    if (backupIsBase) {
      EXPECT_FALSE(Exists(dir / "b.kvb.old.1")) << "a second backup of the same bytes";
    } else {
      EXPECT_TRUE(FileHolds(dir / "b.kvb.old.1", o.original)) << "the rerun's backup differs";
    }
  } else {
    // A run killed after the rename but before it removed "messages.tmp"
    // leaves that name as a second one of the repaired base, which the
    // rerun removes as an interrupted run's leftover.
    const std::string unchanged = "Nothing to change in b.kvb\n";
    const std::string& expected = unchanged;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Removed messages.tmp left by an interrupted run\n") != std::string::npos, sameFileLeft)
        << r.out;
    EXPECT_FALSE(Exists(dir / "messages.tmp"));
    EXPECT_GE(r.out.size(), expected.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(expected.size(), r.out.size())), expected);
    EXPECT_TRUE(FileHolds(dir / "b.kvb", o.repaired)) << "the rerun changed the base";
    EXPECT_FALSE(Exists(dir / "b.kvb.old.1"));
  }
  ExpectNothingLost(dir, o);
  // Nothing of kvfix's is left: no private folder of a removal, no name
  // beside the base.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind(".kvfix-", 0), 0u) << name << " left after the rerun";
    EXPECT_NE(name.rfind("b.kvb.kvfix.", 0), 0u) << name << " left after the rerun";
  }
  return tempLeft && !backupLeft;
}

TEST(CrashSafety, AKilledRepairLosesNothing) {
  // The kills are about the process, not the device: where there is a RAM
  // disk the scratch directories go there, so that flushes cost nothing.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  ScratchDir model;
  GenReport report;
  BaseShape shape;
  shape.seed = 3;
  shape.bytes = static_cast<std::uint64_t>(KVFIX_CRASH_BASE_MIB) << 20;
  shape.mix = AttachMix::kRewriteAll;
  ASSERT_TRUE(GenerateBase(model / "b.kvb", shape, &report)) << report.failedPath;
  Originals o;
  o.original = ReadFileBytes(model / "b.kvb");

  // Fault-free runs, started as the kill points start theirs: the repaired
  // bytes and the shortest duration of a repair.
  long long wholeUs = 0;
  for (int run = 0; run < 2; ++run) {
    ScratchDir dir;
    ASSERT_EQ(link((model / "b.kvb").c_str(), (dir / "b.kvb").c_str()), 0);
    const Clock::time_point start = Clock::now();
    RunResult e = RunToEnd(KvfixIn(dir.path));
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ASSERT_EQ(e.status, 1) << ReadFileBytes(dir / "out.txt");
    if (run == 0 || us < wholeUs) wholeUs = us;
    o.repaired = ReadFileBytes(dir / "b.kvb");
    ASSERT_NE(o.repaired, o.original);
  }

  // Kill delays: evenly over the run, then densely from its last quarter to
  // well beyond its end (runs vary in length), where the flush and the
  // renames happen.
  std::vector<long long> delays;
  for (int i = 0; i < 16; ++i) delays.push_back(wholeUs * i / 16);
  for (int i = 0; i < 24; ++i) delays.push_back(wholeUs * 75 / 100 + wholeUs * 85 / 100 * i / 24);

  int killed = 0, finished = 0, overwritten = 0;
  // moment: where the shim kills the run (none: killed after delayUs).
  auto point = [&](const char* moment, long long delayUs, bool expectKilled, bool expectNoBackup = false) {
    ScratchDir dir;
    // The base is a second name of the model: kvfix never writes a base.
    ASSERT_EQ(link((model / "b.kvb").c_str(), (dir / "b.kvb").c_str()), 0);
    Launch launch = KvfixIn(dir.path);
    if (moment != nullptr) {
      launch.env = {{"KVFIX_CRASH_AT", moment}};
      launch.preload = KVFIX_CRASH_SHIM;
    }
    Process p = Start(launch);
    ASSERT_GT(p.pid, 0);
    if (delayUs >= 0) {
      usleep(static_cast<useconds_t>(delayUs));
      kill(p.pid, SIGKILL);
    }
    const RunResult e = Finish(&p);
    const bool wasKilled = e.signal == SIGKILL;
    if (expectKilled) {
      EXPECT_TRUE(wasKilled) << ReadFileBytes(dir / "out.txt");
    }
    if (wasKilled) {
      ++killed;
    } else {
      EXPECT_EQ(e.status, 1) << ReadFileBytes(dir / "out.txt");
      ++finished;
    }
    ExpectNothingLost(dir, o);
    // The backup comes only just before the rename: a run killed before
    // it leaves none.
    if (expectNoBackup) {
      EXPECT_FALSE(Exists(dir / "b.kvb.old")) << "a backup of a repair that never took place";
    }
    if (RerunAndCheck(dir, o)) ++overwritten;
  };

  for (long long d : delays) {
    SCOPED_TRACE("killed after " + std::to_string(d) + " us");
    point(nullptr, d, false);
    if (HasFailure()) return;
  }
  // The moments of the replacement step, by the preloaded shim.
  for (const char* moment : {"after-beside", "before-link", "after-link", "after-rename"}) {
    SCOPED_TRACE(moment);
    point(moment, -1, true, std::strcmp(moment, "after-beside") == 0 || std::strcmp(moment, "before-link") == 0);
  }
  std::printf("%zu kill points: %d killed, %d had finished; %d leftover copies overwritten by the rerun\n",
              delays.size() + 4, killed, finished, overwritten);
  EXPECT_GT(overwritten, 0);
}

}  // namespace
