// End-to-end runs with standard output on a device that takes nothing.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/extensions.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Standard output on a device that takes nothing: kvfix says so once on
// standard error, and the exit status and the files on disk are those of the
// same run with a working standard output.
TEST(WriteError, OnStandardOutputIsToldAndTheStatusStays) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that refuses every write, as /dev/full does";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool repairs;  // the base (or every base of the mailbox) is replaced
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, false},
      {"version", {"--version"}, 0, false},
      {"usage line", {}, 0, false},
      {"single base repaired", {"-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, true},
      {"single base with debug lines", {"-d", "-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, true},
      {"single base missing", {"-f", "Box/none.kvb", "-p", "E:\\New"}, 0, false},
      {"dry run", {"-n", "-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, false},
      {"mailbox walked", {"-a", "Box", "-p", "E:\\New"}, 0, true},
      {"no mailbox", {"-a", "Box/Inbox", "-p", "E:\\New"}, 1, false},
  };
  const std::string line = std::string("kvfix: write error: ") + std::strerror(ENOSPC) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool full : {false, true}) {
      ScratchDir dir;
      for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "out"}) fs::create_directories(dir / folder);
      ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", PreviewBase()));
      ASSERT_TRUE(WriteFileBytes(dir / "out/lines", ""));
      RunResult r = Kvfix(dir.path, c.args, {.out = {Sink::kFile, full ? "/dev/full" : dir / "out/lines"}});
      EXPECT_EQ(r.err, full ? line : "") << (full ? "/dev/full" : "a file");
      EXPECT_EQ(r.status, c.status) << (full ? "/dev/full" : "a file");
      EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/messages.kvb") != PreviewBase(), c.repairs);
      EXPECT_EQ(Exists(dir / "Box/Inbox/messages.kvb.old"), c.repairs);
      if (!full) {
        EXPECT_NE(ReadFileBytes(dir / "out/lines"), "");
      }
    }
  }
}

}  // namespace
