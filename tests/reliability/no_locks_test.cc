// On a file system without locks (a preloaded shim refuses every flock),
// no private folder of a removal (".kvfix-PID-N.removing") outlives its
// step: a folder that no later run could tell from a live run's is not
// kept, and the names go without it. Before, every removal left 100 of
// them in the current directory, and no later run could remove one.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

std::string Original() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\n\r\nsee it\r\n");
}

struct NoLocksCase {
  const char* name;
  std::string base;  // from the current directory
  std::vector<std::vector<std::string>> runs;
};

const NoLocksCase kCases[] = {
    {"a repair of a base in another folder", "box/b.kvb", {{"-f", "box/b.kvb", "-p", "D:\\New"}}},
    {"a repair of a base beside it", "b.kvb", {{"-f", "b.kvb", "-p", "D:\\New"}}},
    {"two repairs and a restore",
     "box/b.kvb",
     {{"-f", "box/b.kvb", "-p", "D:\\New"}, {"-f", "box/b.kvb", "-p", "D:\\Newer"}, {"--restore", "-f", "box/b.kvb"}}},
};

// The names in dir that are kvfix's own and not the base's or its backups.
std::vector<std::string> LeftNames(const std::string& dir) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".kvfix") != std::string::npos || name == "messages.tmp") left.push_back(name);
  }
  return left;
}

TEST(NoLocks, NoFolderOfARemovalOutlivesItsStep) {
  for (const NoLocksCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "box");
    ASSERT_TRUE(WriteFileBytes(dir / c.base, Original()));
    for (const std::vector<std::string>& args : c.runs) {
      const RunResult r = Kvfix(dir.path, args, {.preload = KVFIX_NO_LOCKS_SHIM});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
    }
    EXPECT_EQ(LeftNames(dir.path), std::vector<std::string>{});
    EXPECT_TRUE(Exists(dir / (c.base + ".old")));
  }
}

}  // namespace
