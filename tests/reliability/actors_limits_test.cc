// Odd start states and limits: standard descriptors closed, a file-size
// limit below the repaired copy, and folder chains deeper than the open
// files a run may have.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// kvfix started with standard descriptors closed, in debug mode.
void ClosedStandardDescriptors(std::vector<int> closed) {
  Stage stage;
  const Model model = MakeModel(stage, 61, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = stage.dir / "cwd/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-d", "-f", "b.kvb", "-p", kAttach});
  l.closed = closed;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(Repaired(base, model), "");
  EXPECT_EQ(NamesIn(stage.dir / "cwd").size(), 2u);
}

void ClosedInputAndOutput() { ClosedStandardDescriptors({0, 1}); }
void AllStandardDescriptorsClosed() { ClosedStandardDescriptors({0, 1, 2}); }

// A file-size limit below the size of the repaired copy.
void FileSizeLimit() {
  Stage stage;
  const Model model = MakeModel(stage, 71, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = stage.dir / "cwd/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-f", "b.kvb", "-p", kAttach});
  l.fileSizeLimit = 100000;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 0);
  const std::string line = std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n";
  const std::string out = stage.Out();
  ASSERT_GE(out.size(), line.size()) << out;
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(ReadFileBytes(base), model.original);
  EXPECT_FALSE(Exists(base + ".old"));
  // No part of the copy is left to take room.
  EXPECT_EQ(ReadFileBytes(stage.dir / "cwd/messages.tmp"), "");
}

// A walk of the stage's mailbox "Box" (its Sent and Attach folders made
// here) from the folder "cwd" beside it, under a limit of openFiles open
// files, soft and hard alike.
RunResult WalkUnderOpenFileLimit(const Stage& stage, int openFiles) {
  fs::create_directories(stage.dir / "Box/Sent");
  fs::create_directories(stage.dir / "Box/Attach");
  fs::create_directories(stage.dir / "cwd");
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-a", stage.dir / "Box", "-p", kAttach});
  l.openFileLimit = openFiles;
  return RunToEnd(l);
}

// A folder chain deeper than the open files a run may have (its hard
// limit as low as its soft one, so that raising the soft one cannot help):
// what cannot be reached is said with its real reason, never as missing,
// and every base is its repair or as it was.
constexpr int kChainDepth = 40;
constexpr int kChainOpenFiles = 24;

void TooManyOpenFiles() {
  Stage stage;
  const Model model = MakeModel(stage, 109, 1);
  std::string folder = stage.dir / "Box/Inbox";
  std::vector<std::string> bases;
  for (int depth = 0; depth < kChainDepth; ++depth) {
    folder += "/d";
    fs::create_directories(folder);
    if (depth % 8 == 0) {
      bases.push_back(folder + "/messages.kvb");
      ASSERT_TRUE(WriteFileBytes(bases.back(), model.original));
    }
  }
  RunResult e = WalkUnderOpenFileLimit(stage, kChainOpenFiles);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_EQ(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  int repaired = 0;
  for (const std::string& base : bases) {
    EXPECT_EQ(Intact(base, model), "") << base;
    repaired += Exists(base + ".old");
  }
  EXPECT_GT(repaired, 0);
  std::printf("chain %d deep under %d open files: %d of %zu bases repaired\n", kChainDepth, kChainOpenFiles, repaired,
              bases.size());
}

// A folder chain 2,000 deep with a base in every folder, under a limit of
// 64 open files (the hard limit alike): the walk holds only a few of the
// chain's folders open, so every base is repaired and the run ends as a
// walk to the end does.
constexpr int kDeepChainDepth = 2000;
constexpr int kDeepChainOpenFiles = 64;

void DeepChainUnderALowLimit() {
  Stage stage;
  const Model model = ModelOf(stage, OutsideBase());
  std::string folder = stage.dir / "Box/Inbox";
  if (folder.size() + 2 * kDeepChainDepth + std::strlen("/messages.kvb.old") >= PATH_MAX) {
    GTEST_SKIP() << "the scratch folder's path " << stage.dir.path << " leaves no room for the chain";
  }
  fs::create_directories(folder);
  std::vector<std::string> bases;
  for (int depth = 0; depth < kDeepChainDepth; ++depth) {
    folder += "/d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << depth;
    bases.push_back(folder + "/messages.kvb");
    ASSERT_TRUE(WriteFileBytes(bases.back(), model.original));
  }
  RunResult e = WalkUnderOpenFileLimit(stage, kDeepChainOpenFiles);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(EndsWith(out, "\nDone.\n")) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(out.find("Too many open files"), std::string::npos);
  EXPECT_EQ(out.find("Skipped"), std::string::npos);
  int repaired = 0;
  std::string firstWrong;
  for (const std::string& base : bases) {
    const std::string why = Repaired(base, model);
    repaired += why.empty();
    if (!why.empty() && firstWrong.empty()) firstWrong = why;
  }
  EXPECT_EQ(repaired, kDeepChainDepth) << firstWrong;
  EXPECT_FALSE(Exists(stage.dir / "cwd/messages.tmp"));
  std::printf("chain %d deep under %d open files: %d of %d bases repaired\n", kDeepChainDepth, kDeepChainOpenFiles,
              repaired, kDeepChainDepth);
}

const Row kRows[] = {
    {"ClosedInputAndOutput", "-d with standard input and output closed: the base is its own repair, no debug text",
     ClosedInputAndOutput},
    {"AllStandardDescriptorsClosed", "the same with standard error closed too", AllStandardDescriptorsClosed},
    {"FileSizeLimit", "a file-size limit below the repaired copy: a line, status 0, the base unchanged", FileSizeLimit},
    {"TooManyOpenFiles",
     "a folder chain deeper than the open files allowed: the real reason, never 'not found', every base intact",
     TooManyOpenFiles},
    {"DeepChainUnderALowLimit",
     "a folder chain 2,000 deep, a base in each folder, under a limit of 64 open files: every base repaired, Done.",
     DeepChainUnderALowLimit},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
