// Attributes of the base that the repair keeps or cannot keep: an access
// list carried to the repair (linked into place or carried from another
// file system), one that cannot be set there, and an append-only folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// A base whose access list shuts its own group out and lets one other user
// read: the repair has the same list, owner and mode, whether the copy is
// linked into place or carried from another file system, in both modes.
struct AccessListCase {
  const char* name;
  bool mailbox;
  bool elsewhere;  // the current directory on another file system
};

void CarryTheAccessList(const std::vector<AccessListCase>& cases) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give the base to another user";
  Stage stage;
  const Model model = MakeModel(stage, 103, 1);
  Elsewhere other(stage.dir.path);
  const bool elsewhere = std::any_of(cases.begin(), cases.end(), [](const AccessListCase& c) { return c.elsewhere; });
  if (elsewhere && other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  for (const AccessListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = stage.dir / c.name;
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach"})
      fs::create_directories(root + "/" + folder);
    const std::string base = root + "/Box/Inbox/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chown(base.c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(chmod(base.c_str(), 0640), 0);
    if (!SetAccessList("-m g::-,u:daemon:r,m::r", base)) GTEST_SKIP() << "no access lists (setfacl) here";
    const std::string list = AccessListOf(base);
    const std::string cwd = c.elsewhere ? other.path : root + "/cwd";
    const std::vector<std::string> args = c.mailbox ? std::vector<std::string>{"-a", root + "/Box", "-p", kAttach}
                                                    : std::vector<std::string>{"-f", base, "-p", kAttach};
    RunResult e = RunToEnd(stage.Kvfix(cwd, args));
    EXPECT_EQ(e.status, c.mailbox ? 0 : 1) << stage.Out();
    EXPECT_EQ(Repaired(base, model), "");
    struct stat status {};
    ASSERT_EQ(stat(base.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(kNobodyId));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(AccessListOf(base), list);
  }
}

void AccessListIsCarried() { CarryTheAccessList({{"single file", false, false}, {"mailbox", true, false}}); }
void AccessListIsCarriedAcrossFileSystems() { CarryTheAccessList({{"current directory elsewhere", false, true}}); }

// A file system that keeps no access lists where the repair is made (a
// process-wide fault: setting one fails with EOPNOTSUPP): the base is not
// replaced, and the line says why.
void AccessListCannotBeCarried() {
  Stage stage;
  const Model model = MakeModel(stage, 104, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  if (!SetAccessList("-m u:daemon:r", base)) GTEST_SKIP() << "no access lists (setfacl) here";
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-f", base, "-p", kAttach});
  l.preload = KVFIX_ACL_REFUSAL_SHIM;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(EndsWith(stage.Out(), "Can't carry the access list of " + base +
                                        " to its repair: " + std::strerror(EOPNOTSUPP) + "\n"))
      << stage.Out();
  EXPECT_EQ(ReadFileBytes(base), model.original);
  EXPECT_FALSE(Exists(base + ".old"));
  // A failed repair leaves its copy.
  EXPECT_EQ(ReadFileBytes(stage.dir / "cwd/messages.tmp"), model.repaired);
}

// An append-only folder (chattr +a): names can be made there but not
// removed or renamed. The replacement fails, and so does the undo of the
// backup; that is said, not passed over.
void AppendOnlyFolder() {
  Stage stage;
  const Model model = MakeModel(stage, 105, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string folder = stage.dir / "work";
  fs::create_directories(folder);
  const std::string base = folder + "/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  if (std::system(("chattr +a '" + folder + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +a is not possible here (needs root and a file system that has it)";
  }
  struct Unlock {
    std::string folder;
    ~Unlock() {
      // A folder left append-only would only keep the scratch tree from
      // being removed; there is nothing else to do when this fails.
      [[maybe_unused]] const int status = std::system(("chattr -a '" + folder + "'").c_str());
    }
  } unlock{folder};
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-f", base, "-p", kAttach}));
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Can't rename "), std::string::npos) << out;
  EXPECT_NE(out.find("Can't remove " + base + ".old: " + std::strerror(EPERM) + "\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFileBytes(base), model.original);
}

const Row kRows[] = {
    {"AccessListIsCarried",
     "a base with an access list that shuts its group out: the repair has the same list, owner and mode",
     AccessListIsCarried},
    {"AccessListIsCarriedAcrossFileSystems",
     "the same with the current directory on another file system, so that the repair is carried beside the base",
     AccessListIsCarriedAcrossFileSystems},
    {"AccessListCannotBeCarried",
     "the access list cannot be set on the repair: not replaced, the line says so, the copy stays",
     AccessListCannotBeCarried},
    {"AppendOnlyFolder", "an append-only folder: the failed undo of the backup is said", AppendOnlyFolder},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
