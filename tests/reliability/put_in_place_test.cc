// Nothing saved meanwhile is overwritten: the repair takes the base's place
// only while the base's name still names the file that was read, unchanged.
// Another program saves the base at the last instant before the
// put-in-place (by the crash shim), or writes it in place during the pass:
// the base stays what that program made it, with no backup, and the run
// says so.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A base with mails that the repair rewrites.
std::string SmallBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\n\r\nsee it\r\n");
}

// What the other program does to the base.
enum class Save {
  kAtTheLastInstant,      // a new file renamed onto the base just before the put-in-place (the shim)
  kInPlaceDuringThePass,  // a mail appended to the base while the pass reads it
};

struct SaveCase {
  const char* name;
  Save save;
  bool cwdElsewhere;  // the current directory on another file system: the repair is copied beside the base
};

const SaveCase kCases[] = {
    {"saved at the last instant", Save::kAtTheLastInstant, false},
    {"written in place during the pass", Save::kInPlaceDuringThePass, false},
};

// Runs one case; elsewhere: the other file system's folder for a case
// that needs one.
void RunSaveCase(const SaveCase& c, const std::string& elsewhere) {
  {
    ScratchDir dir;
    const std::string cwd = c.cwdElsewhere ? elsewhere : dir / "cwd";
    fs::create_directories(dir / "work");
    fs::create_directories(cwd);
    const std::string base = dir / "work/b.kvb";
    std::string original = SmallBase();
    if (c.save == Save::kInPlaceDuringThePass) {
      ScratchDir gen;
      BaseShape shape;
      shape.seed = 5;
      shape.bytes = 48ull << 20;
      shape.mix = AttachMix::kRewriteAll;
      GenReport report;
      ASSERT_TRUE(GenerateBase(gen / "b.kvb", shape, &report));
      original = ReadFileBytes(gen / "b.kvb");
    }
    ASSERT_TRUE(WriteFileBytes(base, original));
    Launch launch{.program = KVFIX_BINARY, .args = {"-f", base, "-p", kAttach}, .cwd = cwd};
    std::string expected;
    if (c.save == Save::kAtTheLastInstant) {
      launch.env = {{"KVFIX_SAVE_BEFORE_PUT", "1"}};
      launch.preload = KVFIX_CRASH_SHIM;
      expected = "saved by another program\n";
    }
    Process p = Start(launch);
    ASSERT_GT(p.pid, 0);
    if (c.save == Save::kInPlaceDuringThePass) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      struct stat copy {};
      while (!(stat((cwd + "/messages.tmp").c_str(), &copy) == 0 && copy.st_size > 0) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const std::string mail = MailBytes("Subject: written meanwhile\r\n\r\n");
      const int fd = open(base.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
      close(fd);
      expected = original + mail;
    }
    const RunResult r = Finish(&p);
    EXPECT_NE(r.out.find(base + " was changed by another program, not replaced\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ReadFileBytes(base) == expected) << "the other program's base was not kept";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "work")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"b.kvb"}) << "a backup or a name beside the base was left";
    if (!elsewhere.empty()) fs::remove_all(elsewhere);
  }
}

TEST(PutInPlace, ABaseSavedMeanwhileIsNeverOverwritten) {
  for (const SaveCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunSaveCase(c, "");
  }
}

TEST(PutInPlace, ABaseSavedMeanwhileIsNeverOverwrittenFromAnotherFileSystem) {
  ScratchDir near;
  const std::string elsewhere = MakeDirElsewhere(near.path);
  if (elsewhere.empty()) GTEST_SKIP() << "no second file system at hand";
  RunSaveCase({"saved at the last instant, from another file system", Save::kAtTheLastInstant, true}, elsewhere);
}

}  // namespace
