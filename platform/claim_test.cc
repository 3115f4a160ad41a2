// The tests of claim.h: the claim on the current directory's output, and
// whether others may change names in the current directory.
#include "platform/claim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/platform_test.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

namespace {

#ifndef _WIN32
// Runs body with the current directory at dir and goes back afterwards.
template <typename Body>
void InDirectory(const std::string& dir, Body body) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(PlatformTest, AClaimOnTheCurrentDirectoryHoldsAgainstASecondOne) {
  InDirectory(dir_, [] {
    DirClaim first, second;
    first.name = second.name = "messages.tmp";
    EXPECT_EQ(TryClaimCurrentDirectory(&first), 0);
    EXPECT_EQ(TryClaimCurrentDirectory(&second), kClaimBusy);
    ReleaseClaim(&first);
    EXPECT_EQ(WaitClaimCurrentDirectory(&second), 0);
    EXPECT_EQ(TryClaimCurrentDirectory(&first), kClaimBusy);
    ReleaseClaim(&first);
    ReleaseClaim(&second);
    EXPECT_EQ(TryClaimCurrentDirectory(&first), 0);
    ReleaseClaim(&first);
    EXPECT_EQ(first.handle, -1);
  });
}

// The claim is a lock on the output file, held only while its name names
// the locked file: a run that removes its output at the end hands the claim
// on to a new file, and the claimed file is the one that gets written.
TEST_F(PlatformTest, TheClaimIsALockOnTheOutputItself) {
  InDirectory(dir_, [] {
    DirClaim first, second;
    first.name = second.name = "messages.tmp";
    ASSERT_EQ(TryClaimCurrentDirectory(&first), 0);
    struct stat made {};
    ASSERT_EQ(lstat("messages.tmp", &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(TryClaimCurrentDirectory(&second), kClaimBusy);
    // The holder writes its output through the claim, then removes it.
    FileHandle kept = kNoFile;
    std::FILE* out = OutputOfClaim(&first, &kept);
    ASSERT_NE(out, nullptr);
    ASSERT_GE(std::fputs("first", out), 0);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_EQ(ReadFileBytes("messages.tmp"), "first");
    ASSERT_EQ(unlink("messages.tmp"), 0);
    EXPECT_EQ(CloseFile(kept), 0);
    ReleaseClaim(&first);
    EXPECT_EQ(WaitClaimCurrentDirectory(&second), 0);
    struct stat now {};
    ASSERT_EQ(lstat("messages.tmp", &now), 0) << "the waiter made the output anew";
    FileId held, named;
    ASSERT_EQ(GetHandleId(second.handle, &held), 0);
    ASSERT_EQ(GetNameId("messages.tmp", &named), 0);
    EXPECT_TRUE(held == named);
    ReleaseClaim(&second);

    // A leftover that others may have opened is no claim while it is held
    // locked (by them, it may be); free, it is claimed but never written
    // (they may read it). A private one is emptied and written; one with a
    // second name is not the claim's to empty. A new output made instead
    // is claimed at once.
    ASSERT_TRUE(WriteFileBytes("messages.tmp", "leftover"));
    ASSERT_EQ(chmod("messages.tmp", 0644), 0);
    const int other = open("messages.tmp", O_RDONLY);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_NE(TryClaimCurrentDirectory(&first), kClaimBusy);
    EXPECT_EQ(first.handle, -1);
    close(other);
    ASSERT_EQ(TryClaimCurrentDirectory(&first), 0);
    EXPECT_EQ(OutputOfClaim(&first, &kept), nullptr);
    ASSERT_EQ(unlink("messages.tmp"), 0);
    out = CreateOutputFile("messages.tmp", &kept);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ClaimNewOutput(&first, kept), 0);
    EXPECT_EQ(TryClaimCurrentDirectory(&second), kClaimBusy);
    ReleaseClaim(&second);
    ASSERT_GE(std::fputs("leftover", out), 0);
    std::fclose(out);
    CloseFile(kept);
    ReleaseClaim(&first);
    ASSERT_EQ(TryClaimCurrentDirectory(&first), 0);
    out = OutputOfClaim(&first, &kept);
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    CloseFile(kept);
    EXPECT_EQ(ReadFileBytes("messages.tmp"), "");
    ASSERT_EQ(link("messages.tmp", "second-name"), 0);
    EXPECT_EQ(OutputOfClaim(&first, &kept), nullptr);
    EXPECT_EQ(kept, kNoFile);
    ReleaseClaim(&first);

    // A link at the name, or a file of another user, can be no claim.
    ASSERT_EQ(unlink("messages.tmp"), 0);
    ASSERT_EQ(symlink("second-name", "messages.tmp"), 0);
    EXPECT_NE(TryClaimCurrentDirectory(&first), 0);
    EXPECT_EQ(first.handle, -1);
    EXPECT_EQ(ReadFileBytes("second-name"), "");
  });
}

TEST_F(PlatformTest, CurrentDirectoryIsSharedWhenOthersMaySwapItsNames) {
  struct Case {
    unsigned mode;
    int owner;  // -1: the caller
    int group;  // -1: the caller's primary group
    bool shared;
  };
  // Group write is let through for the caller's primary group alone.
  const bool root = geteuid() == 0;
  const std::vector<Case> cases = {
      {0700, -1, -1, false},   {0755, -1, -1, false},     {0777, -1, -1, true},  {01777, -1, -1, false},
      {0775, -1, 65534, true}, {01775, -1, 65534, false}, {0775, -1, -1, false}, {0755, 65534, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " owner " + std::to_string(c.owner) + " group " + std::to_string(c.group));
    // Only the super-user can give a folder away, and knows its own group to
    // be private.
    if ((c.owner >= 0 || c.group >= 0 || (c.mode & 020) != 0) && !root) continue;
    const std::string dir = MakeScratchDir(dir_);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.owner >= 0 || c.group >= 0) {
      ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
    }
    InDirectory(dir, [&] {
      char path[4096] = "untouched";
      EXPECT_EQ(CurrentDirectoryIsShared(path, sizeof path), c.shared);
      EXPECT_EQ(std::string(path), c.shared ? std::filesystem::canonical(dir).string() : "untouched");
    });
  }
}

// The entries of a folder's access list that let another user write it
// count like the bits, after the mask; read from the folder alone.
TEST_F(PlatformTest, CurrentDirectoryIsSharedWhenItsAccessListLetsOthersWrite) {
  if (!SetAccessList("-m u:65534:r", dir_)) GTEST_SKIP() << "no access lists (setfacl) on " << dir_;
  struct Case {
    std::string accessList;  // setfacl -m text on a 0755 folder of the caller
    bool shared;
  };
  const std::string self = std::to_string(geteuid());
  const std::string ownGroup = std::to_string(getegid());
  const std::vector<Case> cases = {
      {"u:65534:rx", false},
      {"u:65534:rwx", true},
      {"u:65534:rwx,m::rx", false},  // the mask takes the write bit away
      {"g:65534:rwx", true},
      {"g::rwx", false},  // the owning group is the caller's primary group
      {"g:" + ownGroup + ":rwx", false},
      {"u:" + self + ":rwx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accessList);
    const std::string dir = MakeScratchDir(dir_);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(SetAccessList("-m " + c.accessList, dir));
    InDirectory(dir, [&] {
      char path[4096] = "untouched";
      EXPECT_EQ(CurrentDirectoryIsShared(path, sizeof path), c.shared);
    });
  }
  // With the sticky bit nobody can swap the names of others.
  const std::string sticky = MakeScratchDir(dir_);
  ASSERT_EQ(chmod(sticky.c_str(), 01755), 0);
  ASSERT_TRUE(SetAccessList("-m u:65534:rwx", sticky));
  InDirectory(sticky, [] {
    char path[4096];
    EXPECT_FALSE(CurrentDirectoryIsShared(path, sizeof path));
  });
}

#endif

}  // namespace
