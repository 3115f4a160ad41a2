// The row of the outside-actor table that Windows runs too: two kvfix runs
// started at once, from two threads, in one current directory on two
// bases. Invariant: each base is its own repair with its backup, no
// repaired copy is left, and a run that had to wait said so once on
// standard error.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

const char* const kAttach = "D:\\Mail\\New\\Attach";
const std::string kWaitLine = "Waiting for another kvfix run in this directory to finish\n";

// Runs are slow to start under an emulator; fewer repetitions there still
// overlap, since each run takes long enough.
#ifdef _WIN32
constexpr int kRepetitions = 6;
#else
constexpr int kRepetitions = 20;
#endif

struct Model {
  std::string original;
  std::string repaired;
};

Model MakeModel(std::uint64_t seed) {
  Model m;
  ScratchDir dir;
  BaseShape shape;
  shape.seed = seed;
  shape.bytes = std::uint64_t{4} << 20;
  shape.mix = AttachMix::kRewriteAll;
  GenReport report;
  EXPECT_TRUE(GenerateBase(dir / "b.kvb", shape, &report)) << report.failedPath;
  m.original = ReadFileBytes(dir / "b.kvb");
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", kAttach});
  EXPECT_EQ(r.status, 1) << r.out;
  m.repaired = ReadFileBytes(dir / "b.kvb");
  EXPECT_NE(m.repaired, m.original);
  return m;
}

TEST(OutsideActorsPortable, TwoRunsInOneDirectoryRepairEachItsOwnBase) {
  const Model models[2] = {MakeModel(13), MakeModel(14)};
  ScratchDir dir;
  fs::create_directories(dir / "cwd");
  fs::create_directories(dir / "work");
  const std::string names[2] = {"one.kvb", "two.kvb"};
  int failures = 0, waited = 0;
  std::string firstFailure;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (int i = 0; i < 2; ++i) {
      fs::remove(dir / ("work/" + names[i] + ".old"));
      ASSERT_TRUE(WriteFileBytes(dir / ("work/" + names[i]), models[i].original));
    }
    RunResult results[2];
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&, i] {
        results[i] = Kvfix(dir / "cwd", {"-f", ".." + kSep + "work" + kSep + names[i], "-p", kAttach});
      });
    }
    for (std::thread& t : runs) t.join();
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
      if (results[i].status != 1) wrong += "status " + std::to_string(results[i].status) + "; ";
      if (results[i].err == kWaitLine)
        ++waited;
      else if (!results[i].err.empty())
        wrong += "standard error: " + results[i].err + "; ";
      if (ReadFileBytes(dir / ("work/" + names[i])) != models[i].repaired) wrong += names[i] + " is not its repair; ";
      if (ReadFileBytes(dir / ("work/" + names[i] + ".old")) != models[i].original) wrong += names[i] + ".old; ";
    }
    if (Exists(dir / "cwd/messages.tmp")) wrong += "messages.tmp left; ";
    if (!wrong.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = "repetition " + std::to_string(rep) + ": " + wrong;
    }
  }
  std::printf("two runs in one directory: %d repetitions, %d failed, %d runs waited\n", kRepetitions, failures, waited);
  EXPECT_EQ(failures, 0) << firstFailure;
}

}  // namespace
