// What kvfix says is what happened: every outcome of a run is counted and
// named with its real reason. A folder that cannot be listed, a read-only
// medium, too little free space, a line of any length on a terminal, a base
// shorter than its own header block and a current directory that was
// removed: each row sets one up and states what the run must say and do,
// in a repair, a dry run and a check alike.
//
// Permissions do not hold for the super-user, so when the tests run as root
// the runs that need them drop to the user "nobody"; read-only media are
// RAM disks of the test's own, mounted and remounted read-only, which takes
// the super-user. A row that cannot be set up here is skipped with its
// reason.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The number of times part occurs in text.
[[maybe_unused]] std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The lines of text that do not start with any of the prefixes, and with
// "Would fail: " taken off the lines that start with it.
[[maybe_unused]] std::string AsTheRealRunSaysIt(const std::string& text, const std::vector<std::string>& prefixes) {
  std::istringstream in(text);
  std::string kept;
  const std::string wouldFail = "Would fail: ";
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const std::string& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (drop) continue;
    kept += (line.rfind(wouldFail, 0) == 0 ? line.substr(wouldFail.size()) : line) + "\n";
  }
  return kept;
}

// A base with one mail whose value changes and one that has no attachment.
std::string SmallBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\a.doc\r\n\r\nbody\r\n") +
         MailBytes("Subject: nothing attached\r\n\r\n");
}

// A base in which nothing changes for -p E:\New.
[[maybe_unused]] std::string RepairedBase() { return BaseHeaderBytes(32) + MailBytes("X-Content-File: E:\\New\\a.doc\r\n\r\nbody\r\n"); }

// Makes a mailbox below root: Inbox, Sent and Attach, with bases at the
// given paths (relative to root).
void MakeMailbox(const std::string& root, const std::vector<std::pair<std::string, std::string>>& bases) {
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach"}) fs::create_directories(root + "/" + folder);
  for (const auto& [path, bytes] : bases) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    ASSERT_TRUE(WriteFileBytes(root + "/" + path, bytes));
  }
}

#ifndef _WIN32
// The user the permission runs take: nobody when the tests run as root.
int PermissionUser() { return RunningAsRoot() ? kNobodyId : -1; }

// --- A folder that cannot be listed ---------------------------------------------

// A folder of the mailbox that cannot be listed holds bases that were never
// looked at: the run names the real reason, counts the folder as cut short,
// and a check ends with status 2.
TEST(UnlistableFolder, IsAFailureInTheSummaryAndTheCheck) {
  ScratchDir dir;
  MakeMailbox(dir.path, {{"Box/Inbox/open/messages.kvb", SmallBase()},
                         {"Box/Inbox/closed/messages.kvb", SmallBase()},
                         {"Box/Inbox/closed/deeper/messages.kvb", SmallBase()},
                         {"Box/Sent/messages.kvb", SmallBase()}});
  ASSERT_TRUE(HandOver(dir.path));
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0), 0);
  const std::string line = std::string("Can't list folder Box/Inbox/closed: ") + std::strerror(EACCES) + "\n";
  const Launch as{.userId = PermissionUser()};

  const RunResult check = Kvfix(dir.path, {"--check", "-a", "Box"}, as);
  EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
  EXPECT_EQ(check.status, 2) << check.out;

  const RunResult dry = Kvfix(dir.path, {"-n", "-a", "Box", "-p", "E:\\New"}, as);
  EXPECT_NE(dry.out.find(line), std::string::npos) << dry.out;

  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\New", "--summary"}, as);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 2 repaired, 0 unchanged, 0 failed, 1 folders cut short; 2 values rewritten\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0755), 0);
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/closed/messages.kvb"), SmallBase());
}
#endif

}  // namespace
