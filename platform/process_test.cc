// The tests of process.h: the standard files at start-up.
#include "platform/process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// Closes descriptors 0 and 1 in a forked child, so the test runner keeps its own; the verdict
// returns as the exit status.
TEST(PlatformStartUp, ClosedStandardDescriptorsGetTheNullDevice) {
  pid_t pid = fork();
  if (pid == 0) {
    close(0);
    close(1);
    OpenNullOnClosedStandardFiles();
    struct stat null, in, out;
    // Equal st_rdev means the same device; descriptor 2 need only be open.
    const bool ok = stat("/dev/null", &null) == 0 && fstat(0, &in) == 0 && fstat(1, &out) == 0 &&
                    in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev && fcntl(2, F_GETFD) != -1;
    // _exit skips the exit handlers and unflushed stdio buffers inherited through fork.
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#endif

}  // namespace
