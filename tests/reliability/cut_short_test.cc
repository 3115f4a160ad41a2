// Where the system has no unnamed files, the repair carried from another
// file system is written under its name beside the base ("b.kvb.kvfix.tmp")
// until it is complete. A run killed during that copy leaves it there cut
// short; one rerun removes it as its own ("Removed %s left by an
// interrupted run") and leaves the tree of a run that was never
// interrupted. The preloaded shim takes the unnamed files away and kills
// the run after the bytes asked for.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

// Bytes of the copy beside the base after which the run is killed.
const long long kKills[] = {1, 100, 64 * 1024 + 7, 1 << 20};

// The names and bytes of the files in dir.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::directory_iterator(dir)) {
    tree[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  }
  return tree;
}

// Runs kvfix from cwd on base with the shim; killAfter: KVFIX_DIE_IN_BESIDE.
RunResult RepairWithoutUnnamedFiles(const std::string& cwd, const std::string& base, long long killAfter) {
  Launch launch{.program = KVFIX_BINARY, .args = {"-f", base, "-p", "D:\\Mail\\New\\Attach"}, .cwd = cwd};
  launch.preload = KVFIX_NAMED_COPY_SHIM;
  if (killAfter > 0) launch.env = {{"KVFIX_DIE_IN_BESIDE", std::to_string(killAfter)}};
  return RunToEnd(launch);
}

TEST(CutShortCopy, OneRerunLeavesTheTreeOfAnUninterruptedRun) {
  ScratchDir gen;
  BaseShape shape;
  shape.seed = 7;
  shape.bytes = 3ull << 20;
  shape.mix = AttachMix::kRewriteAll;
  GenReport report;
  ASSERT_TRUE(GenerateBase(gen / "b.kvb", shape, &report));
  const std::string original = ReadFileBytes(gen / "b.kvb");
  // The tree of an uninterrupted run.
  ScratchDir model;
  const std::string modelCwd = MakeDirElsewhere(model.path);
  if (modelCwd.empty()) GTEST_SKIP() << "no second file system (/dev/shm) for the current directory";
  ASSERT_TRUE(WriteFileBytes(model / "b.kvb", original));
  const RunResult uninterrupted = RepairWithoutUnnamedFiles(modelCwd, model / "b.kvb", 0);
  ASSERT_EQ(uninterrupted.status, 1) << uninterrupted.out;
  const auto expected = TreeOf(model.path);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_TRUE(TreeOf(modelCwd).empty());
  fs::remove_all(modelCwd);
  for (const long long kill : kKills) {
    SCOPED_TRACE(kill);
    ScratchDir dir;
    const std::string cwd = MakeDirElsewhere(dir.path);
    ASSERT_FALSE(cwd.empty());
    const std::string base = dir / "b.kvb";
    ASSERT_TRUE(WriteFileBytes(base, original));
    const RunResult killed = RepairWithoutUnnamedFiles(cwd, base, kill);
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
    const std::string beside = base + ".kvfix.tmp";
    ASSERT_TRUE(Exists(beside));
    EXPECT_GE(static_cast<long long>(ReadFileBytes(beside).size()), kill);
    const RunResult rerun = RepairWithoutUnnamedFiles(cwd, base, 0);
    EXPECT_EQ(rerun.status, 1) << rerun.out;
    EXPECT_EQ(rerun.out.rfind("Removed " + beside + " left by an interrupted run\n", 0), 0u) << rerun.out;
    EXPECT_EQ(rerun.out.find("Leftover"), std::string::npos) << rerun.out;
    EXPECT_TRUE(TreeOf(dir.path) == expected);
    EXPECT_TRUE(TreeOf(cwd).empty());
    fs::remove_all(cwd);
  }
}

}  // namespace
