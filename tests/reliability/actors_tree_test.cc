// The mailbox tree changed under a walk: a folder swapped for a link to a
// folder outside the mailbox, listed folders replaced by links, links to
// another user's files, a linked base repointed again and again, and a
// folder that the walk let go replaced meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

// While the walk repairs Inbox/X/messages.kvb, Inbox/X is moved away and a
// link to a folder outside the mailbox put in its place.
void MoveOnceTheCopyAppears(const std::string& box) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  const std::string folder = box + "/Inbox/X";
  if (rename(folder.c_str(), (folder + ".moved").c_str()) != 0) return;
  PlantLink("../../outside", folder.c_str());
}

void FolderSwapDuringAWalk() {
  Stage stage;
  const Model model = MakeModel(stage, 51, kLargeBaseMib);
  for (const char* folder : {"cwd", "Box/Inbox/X", "Box/Sent", "Box/Attach", "outside"}) {
    fs::create_directories(stage.dir / folder);
  }
  ASSERT_TRUE(WriteFileBytes(stage.dir / "Box/Inbox/X/messages.kvb", model.original));
  ASSERT_TRUE(WriteFileBytes(stage.dir / "outside/messages.kvb", OutsideBase()));
  const Untouched outside(stage.dir / "outside/messages.kvb");

  pid_t actor = StartActor(stage.dir / "cwd", -1, MoveOnceTheCopyAppears, stage.dir / "Box");
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", "../Box", "-p", kAttach}));
  StopActor(actor);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(e.status, 0) << stage.Out();
  ASSERT_TRUE(Exists(stage.dir / "Box/Inbox/X.moved")) << "the folder was not swapped";
  EXPECT_EQ(outside.Changed(), "");
  EXPECT_EQ(NamesIn(stage.dir / "outside"), std::vector<std::string>{"messages.kvb"});
  // The base went with its folder and was repaired there.
  EXPECT_EQ(Repaired(stage.dir / "Box/Inbox/X.moved/messages.kvb", model), "");
}

// Folders listed beside a large base in Inbox, each replaced by a link to a
// folder outside the mailbox while that base is repaired, so that the walk
// meets them as links that were folders when listed.
constexpr int kListedFolders = 16;
constexpr int kListedFolderRepetitions = 3;

void ReplaceListedFolders(const std::string& inbox) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  for (const auto& entry : fs::directory_iterator(inbox)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != 'F' || !entry.is_directory()) continue;
    const std::string path = entry.path().string();
    if (rename(path.c_str(), (path + ".moved").c_str()) == 0) PlantLink("../../outside", path.c_str());
  }
}

void ListedFoldersReplacedByLinks() {
  Stage stage;
  const Model model = MakeModel(stage, 52, kLargeBaseMib);
  int swapped = 0;
  for (int rep = 0; rep < kListedFolderRepetitions; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    const std::string root = stage.dir / ("r" + std::to_string(rep));
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach", "outside"}) {
      fs::create_directories(root + "/" + folder);
    }
    ASSERT_TRUE(WriteFileBytes(root + "/Box/Inbox/messages.kvb", model.original));
    // Names that differ in each repetition, so that their places in the
    // listing (a hash order on many file systems) differ too.
    for (int i = 0; i < kListedFolders; ++i) {
      fs::create_directories(root + "/Box/Inbox/F" + std::to_string(rep * 131 + i * 7919));
    }
    ASSERT_TRUE(WriteFileBytes(root + "/outside/messages.kvb", OutsideBase()));
    const Untouched outside(root + "/outside/messages.kvb");

    pid_t actor = StartActor(root + "/cwd", -1, ReplaceListedFolders, root + "/Box/Inbox");
    RunResult e = RunToEnd(stage.Kvfix(root + "/cwd", {"-a", "../Box", "-p", kAttach}));
    StopActor(actor);
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 0) << stage.Out();
    for (const auto& entry : fs::directory_iterator(root + "/Box/Inbox")) swapped += entry.is_symlink();
    EXPECT_EQ(outside.Changed(), "");
    EXPECT_EQ(NamesIn(root + "/outside"), std::vector<std::string>{"messages.kvb"});
    EXPECT_EQ(Repaired(root + "/Box/Inbox/messages.kvb", model), "");
  }
  EXPECT_GT(swapped, 0) << "no folder was replaced";
}

// On a terminal a mailbox of 64 MiB or more is listed for the progress
// line (a large base makes it one); that quiet walk says nothing, so each
// skipped link is said once.
void SkippedLinksAreSaidOnceOnATerminal(const Stage& stage, const std::string& box) {
  fs::create_directories(box + "/Sent/Large");
  ASSERT_TRUE(GenerateLargeBase(box + "/Sent/Large/messages.kvb", 66));
  const std::string shown = RunOnTerminal(stage, stage.dir / "cwd", {"-n", "-a", box, "-p", kAttach}).terminal;
  fs::remove_all(box + "/Sent/Large");
  EXPECT_NE(shown.find(" of "), std::string::npos) << "the mailbox's line was not drawn:\n" << shown;
  for (const std::string& skipped : {box + "/Inbox/messages.kvb", box + "/Inbox/Linked"}) {
    const std::string line = "Skipped " + skipped + ": the link leads to a file of another user\r\n";
    const std::size_t first = shown.find(line);
    EXPECT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(shown.find(line, first + 1), std::string::npos) << "said twice:\n" << shown;
  }
}

// Root repairs the mailbox of another user, who has put links in it: a
// base and a folder linked to files of a third user (uid 1), and a folder
// linked to one of their own. Only their own is followed; the others are
// skipped with a line, and the third user's files stay as they were.
void LinksToAnotherUsersFiles() {
  if (!RunningAsRoot()) GTEST_SKIP() << "files of other users need the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 108, 1);
  const std::string box = stage.dir / "Box";
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "victim/Folder", "own"}) {
    fs::create_directories(stage.dir / folder);
  }
  const int victimId = 1;
  for (const char* file : {"victim/messages.kvb", "victim/Folder/messages.kvb", "own/messages.kvb"}) {
    ASSERT_TRUE(WriteFileBytes(stage.dir / file, model.original));
  }
  for (const char* file : {"victim", "victim/messages.kvb", "victim/Folder", "victim/Folder/messages.kvb"}) {
    ASSERT_EQ(lchown((stage.dir / file).c_str(), victimId, victimId), 0);
  }
  ASSERT_EQ(chmod((stage.dir / "victim/messages.kvb").c_str(), 0600), 0);
  ASSERT_EQ(chmod((stage.dir / "victim/Folder/messages.kvb").c_str(), 0600), 0);
  for (const char* file : {"own", "own/messages.kvb", "Box", "Box/Inbox", "Box/Sent", "Box/Attach"}) {
    ASSERT_EQ(lchown((stage.dir / file).c_str(), kNobodyId, kNobodyId), 0);
  }
  const Untouched victimBase(stage.dir / "victim/messages.kvb");
  const Untouched victimFolderBase(stage.dir / "victim/Folder/messages.kvb");
  struct Planted {
    const char* target;
    const char* name;
  };
  for (const Planted& p : {Planted{"../../victim/messages.kvb", "Box/Inbox/messages.kvb"},
                           Planted{"../../victim/Folder", "Box/Inbox/Linked"}, Planted{"../../own", "Box/Sent/Own"}}) {
    ASSERT_EQ(symlink(p.target, (stage.dir / p.name).c_str()), 0);
    ASSERT_EQ(lchown((stage.dir / p.name).c_str(), kNobodyId, kNobodyId), 0);
  }
  fs::create_directories(stage.dir / "cwd");
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Skipped " + box + "/Inbox/messages.kvb: the link leads to a file of another user\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Skipped " + box + "/Inbox/Linked: the link leads to a file of another user\n"), std::string::npos)
      << out;
  EXPECT_EQ(victimBase.Changed(), "");
  EXPECT_EQ(victimFolderBase.Changed(), "");
  EXPECT_FALSE(Exists(stage.dir / "victim/messages.kvb.old"));
  EXPECT_FALSE(Exists(stage.dir / "victim/Folder/messages.kvb.old"));
  // Their own linked folder is walked and its base repaired.
  EXPECT_EQ(Repaired(stage.dir / "own/messages.kvb", model), "");
  SkippedLinksAreSaidOnceOnATerminal(stage, box);
}

// Another user, in their own mailbox that root repairs, flips the link
// messages.kvb between their own base and a third user's 0600 base, again
// and again, so that it may be repointed between the walk's look at it and
// the opening: the third user's base never ends up repaired in their
// folder, and stays as it was.
constexpr int kRepointTrials = 60;

void FlipTheLinkForEver(const std::string& targets) {
  const std::string own = targets.substr(0, targets.find('\n'));
  const std::string victim = targets.substr(targets.find('\n') + 1);
  if (symlink(victim.c_str(), "spare") != 0 || symlink(own.c_str(), "messages.kvb") != 0) std::perror("symlink");
  for (;;) {
    if (renameat2(AT_FDCWD, "messages.kvb", AT_FDCWD, "spare", RENAME_EXCHANGE) == 0) ++tally->hits;
  }
}

void AttackerRepointsALinkedBase() {
  if (!RunningAsRoot()) GTEST_SKIP() << "files of other users need the tests to run as root";
  Stage stage;
  const Model own = ModelOf(stage, OutsideBase());
  const Model victim = MakeModel(stage, 111, 1);
  const int victimId = 1;
  const std::string box = stage.dir / "Box";
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "victim", "own", "cwd"}) {
    fs::create_directories(stage.dir / folder);
  }
  const std::string victimBase = stage.dir / "victim/messages.kvb";
  const std::string ownBase = stage.dir / "own/messages.kvb";
  ASSERT_TRUE(WriteFileBytes(victimBase, victim.original));
  ASSERT_EQ(chown((stage.dir / "victim").c_str(), victimId, victimId), 0);
  ASSERT_EQ(chown(victimBase.c_str(), victimId, victimId), 0);
  ASSERT_EQ(chmod(victimBase.c_str(), 0600), 0);
  for (const char* file : {"own", "Box", "Box/Inbox", "Box/Sent", "Box/Attach"}) {
    ASSERT_EQ(chown((stage.dir / file).c_str(), kNobodyId, kNobodyId), 0);
  }
  const Untouched victimAsItWas(victimBase);
  ResetTally();
  int handedOver = 0, skipped = 0;
  std::string firstProblem;
  for (int trial = 0; trial < kRepointTrials; ++trial) {
    for (const std::string& name : NamesIn(box + "/Inbox")) fs::remove(box + "/Inbox/" + name);
    fs::remove(ownBase + ".old");
    ASSERT_TRUE(WriteFileBytes(ownBase, own.original));
    ASSERT_EQ(chown(ownBase.c_str(), kNobodyId, kNobodyId), 0);
    pid_t actor = StartActor(box + "/Inbox", kNobodyId, FlipTheLinkForEver, ownBase + "\n" + victimBase);
    // The loop is under way before the run starts.
    while (!fs::is_symlink(box + "/Inbox/messages.kvb")) usleep(50);
    RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
    StopActor(actor);
    const std::string out = stage.Out();
    skipped += out.find("the link leads to a file of another user") != std::string::npos;
    std::string problem;
    if (e.status != 0) problem += "status " + std::to_string(e.status) + "; ";
    if (!victimAsItWas.Changed().empty()) problem += victimAsItWas.Changed() + "; ";
    if (Exists(victimBase + ".old")) problem += "the third user's base got a backup; ";
    bool there = false;
    for (const std::string& name : NamesIn(box + "/Inbox")) {
      const std::string path = box + "/Inbox/" + name;
      there = there || (!fs::is_symlink(path) && ReadFileBytes(path) == victim.repaired);
    }
    if (there) {
      ++handedOver;
      problem += "a repair of the third user's base is in their folder; ";
    }
    if (!problem.empty() && firstProblem.empty())
      firstProblem = "trial " + std::to_string(trial) + ": " + problem + out;
  }
  std::printf("linked base repointed: %d trials, %ld flips; %d skipped with the line, %d handed over\n", kRepointTrials,
              tally->hits.load(), skipped, handedOver);
  EXPECT_EQ(handedOver, 0) << firstProblem;
  EXPECT_EQ(firstProblem, "");
  EXPECT_GT(skipped, 0);
}

// Depth of the two chains below Inbox/a: deeper than the folders a walk
// holds open, so that a is let go while either is walked.
constexpr int kLetGoDepth = 24;

// Once the repaired copy appears (the repair at the bottom of the chain
// walked first), Inbox/a is moved away and a new folder of that name,
// with bases of its own in c1 and c2, put in its place.
void ReplaceTheTopOfTheChains(const std::string& box) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  const std::string a = box + "/Inbox/a";
  if (rename(a.c_str(), (a + ".moved").c_str()) != 0) return;
  for (const char* folder : {"", "/c1", "/c2"}) mkdir((a + folder).c_str(), 0755);
  for (const char* base : {"/c1/messages.kvb", "/c2/messages.kvb"}) {
    if (!WriteFileBytes(a + base, OutsideBase())) std::perror("decoy");
  }
}

// Inbox/a holds two deep chains c1 and c2, a base at the bottom of each.
// While the first is walked (a let go meanwhile), a is replaced by another
// folder: the walk does not come back through the new a, says so, and
// leaves its bases alone; the base of the chain walked first is repaired.
void LetGoFolderReplaced() {
  Stage stage;
  const Model model = MakeModel(stage, 110, kLargeBaseMib);
  const std::string box = stage.dir / "Box";
  std::string bottoms[2];
  for (int i = 0; i < 2; ++i) {
    std::string folder = box + "/Inbox/a/c" + std::to_string(i + 1);
    for (int depth = 0; depth < kLetGoDepth; ++depth) folder += "/d";
    fs::create_directories(folder);
    bottoms[i] = folder + "/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(bottoms[i], model.original));
  }
  fs::create_directories(box + "/Sent");
  fs::create_directories(box + "/Attach");
  fs::create_directories(stage.dir / "cwd");
  pid_t actor = StartActor(stage.dir / "cwd", -1, ReplaceTheTopOfTheChains, box);
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
  StopActor(actor);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_TRUE(EndsWith(out, "\nDone.\n")) << out;
  ASSERT_TRUE(fs::is_directory(box + "/Inbox/a.moved")) << "the folder was not replaced in time";
  EXPECT_NE(out.find("Skipped the rest of folder " + box + "/Inbox/a: it was moved or replaced by another program\n"),
            std::string::npos)
      << out;
  // The decoys in the new folder are as they were, with no backup.
  for (const char* decoy : {"/Inbox/a/c1/messages.kvb", "/Inbox/a/c2/messages.kvb"}) {
    EXPECT_EQ(ReadFileBytes(box + decoy), OutsideBase()) << decoy;
    EXPECT_FALSE(Exists(box + decoy + ".old")) << decoy;
  }
  // One chain was walked before the replacement, the other not at all.
  int repaired = 0;
  for (const std::string& bottom : bottoms) {
    std::string moved = bottom;
    moved.replace(moved.find("/Inbox/a/"), 9, "/Inbox/a.moved/");
    EXPECT_EQ(Intact(moved, model), "");
    repaired += Repaired(moved, model).empty();
  }
  EXPECT_EQ(repaired, 1) << out;
}

const Row kRows[] = {
    {"FolderSwapDuringAWalk",
     "-a while Inbox/X is replaced by a link to a folder outside the mailbox: nothing outside changes, the base "
     "is repaired where its folder went",
     FolderSwapDuringAWalk},
    {"ListedFoldersReplacedByLinks",
     "-a while folders listed beside a base are replaced by links to a folder outside: nothing outside changes",
     ListedFoldersReplacedByLinks},
    {"LinksToAnotherUsersFiles",
     "root walks another user's mailbox whose links lead to a third user's base and folder, and to their own: only "
     "their own is followed, the others skipped with a line (once, on a terminal too) and unchanged",
     LinksToAnotherUsersFiles},
    {"AttackerRepointsALinkedBase",
     "another user flips the link messages.kvb in their mailbox between their base and a third user's, while root "
     "repairs it: the third user's base is never repaired into their folder",
     AttackerRepointsALinkedBase},
    {"LetGoFolderReplaced",
     "a folder of the chain that the walk let go is replaced meanwhile: the walk does not come back through the "
     "new folder, says so, and leaves its bases alone",
     LetGoFolderReplaced},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
