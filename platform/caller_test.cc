// The caller's identity, which the layer asks the system for once per
// process: a child made by fork that changes its user is taken as the
// user it has become.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

TEST(Caller, AForkedChildThatChangesItsUserIsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to become a second user";
  ScratchDir dir;
  const std::string file = dir / "mine";
  ASSERT_TRUE(WriteFileBytes(file, "x"));
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // The parent has asked for its user: its own file is no other user's.
  ASSERT_FALSE(IsAnotherUsersFile(file.c_str()));
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(IsAnotherUsersFile(file.c_str()) ? 0 : 101);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // And the parent is still itself.
  EXPECT_FALSE(IsAnotherUsersFile(file.c_str()));
}

}  // namespace
