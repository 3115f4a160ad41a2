// The tests of file.h: paths and file identities, attributes carried to a
// copy, removals of only the file meant, and the client's paths.
#include "platform/file.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/open_file.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/alloc.h"
#ifdef _WIN32
#include <winerror.h>
#endif
#include "platform/platform_test.h"

namespace {

TEST(PlatformPaths, LastPathPartIsWhatFollowsTheLastSeparator) {
  EXPECT_STREQ(LastPathPart("b.kvb"), "b.kvb");
  EXPECT_STREQ(LastPathPart("dir/b.kvb"), "b.kvb");
  EXPECT_STREQ(LastPathPart("/b.kvb"), "b.kvb");
  EXPECT_STREQ(LastPathPart("dir/"), "");
#ifdef _WIN32
  EXPECT_STREQ(LastPathPart("C:\\Mail\\b.kvb"), "b.kvb");
  EXPECT_STREQ(LastPathPart("C:b.kvb"), "b.kvb");
#endif
}

TEST_F(PlatformTest, AFileIdFollowsLinks) {
  ASSERT_TRUE(WriteFileBytes(Path("a"), "x"));
  ASSERT_TRUE(WriteFileBytes(Path("b"), "x"));
  ASSERT_EQ(link(Path("a").c_str(), Path("hard").c_str()), 0);
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("a", Path("soft").c_str()), 0);
  }
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"a", "a", true},  {"a", "hard", true},     {"soft", "a", true},
      {"a", "b", false}, {"a", "missing", false}, {"missing", "missing", false},
  };
  for (const Case& c : cases) {
    if (!kHasSymlinks && std::string(c.first) == "soft") continue;
    SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
    EXPECT_EQ(SameFile(Path(c.first), Path(c.second)), c.same);
  }
  FileId a;
  FileId b;
  ASSERT_EQ(GetFileId(Path("a").c_str(), &a), 0);
  ASSERT_EQ(GetFileId(Path("b").c_str(), &b), 0);
  EXPECT_NE(a.index, b.index);
  EXPECT_EQ(GetFileId(Path("missing").c_str(), &a), kNoEntry);
}

#ifndef _WIN32
TEST_F(PlatformTest, CarryAttributesGivesModeAccessListAndExtendedAttributes) {
  if (!SetAccessList("-m u:65534:r", dir_)) GTEST_SKIP() << "no access lists (setfacl) on " << dir_;
  // New files in the folder take a default access list, which a copy of a
  // file without one must not keep.
  ASSERT_TRUE(SetAccessList("-d -m u:65534:rw", dir_));
  struct Case {
    const char* name;
    unsigned mode;
    const char* accessList;  // setfacl -m text, or null for none
    const char* note;        // a user.note attribute, or null for none
  };
  const Case cases[] = {
      {"plain", 0640, nullptr, nullptr},
      {"private", 0600, nullptr, "kept by the owner"},
      {"set-user-id", 04755, nullptr, nullptr},
      {"named reader, group shut out", 0640, "g::-,u:daemon:r,m::r", nullptr},
      {"named writer and an attribute", 0660, "u:65534:rw,g:65534:r", "both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Path(std::string("source-") + c.name);
    const std::string target = Path(std::string("target-") + c.name);
    ASSERT_TRUE(WriteFileBytes(source, "source"));
    ASSERT_EQ(chmod(source.c_str(), c.mode), 0);
    if (c.accessList != nullptr) {
      ASSERT_TRUE(SetAccessList(std::string("-m ") + c.accessList, source));
    }
    if (c.note != nullptr) {
      ASSERT_EQ(setxattr(source.c_str(), "user.note", c.note, std::strlen(c.note), 0), 0) << std::strerror(errno);
    }
    const int made = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0);
    ASSERT_NE(AccessListOf(target), "") << "the folder's default was not taken";
    FileHandle from = kNoFile;
    ASSERT_EQ(OpenFileHandle(source.c_str(), &from), 0);
    EXPECT_EQ(CarryAttributes(from, made), 0);
    EXPECT_EQ(CloseFile(from), 0);
    EXPECT_EQ(close(made), 0);
    EXPECT_EQ(ModeOf(target), c.mode);
    EXPECT_EQ(AccessListOf(target), AccessListOf(source));
    char note[64] = {};
    const ssize_t n = getxattr(target.c_str(), "user.note", note, sizeof note);
    EXPECT_EQ(n < 0 ? std::string("(none)") : std::string(note, static_cast<std::size_t>(n)),
              c.note != nullptr ? c.note : "(none)");
  }
}

TEST_F(PlatformTest, CarryAttributesGivesTheOwnerWhereTheCallerMay) {
  if (geteuid() != 0) GTEST_SKIP() << "only the super-user can give a file away";
  ASSERT_TRUE(WriteFileBytes(Path("source"), "source"));
  ASSERT_EQ(chown(Path("source").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Path("source").c_str(), 0640), 0);
  const int made = open(Path("target").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(made, 0);
  FileHandle from = kNoFile;
  ASSERT_EQ(OpenFileHandle(Path("source").c_str(), &from), 0);
  EXPECT_EQ(CarryAttributes(from, made), 0);
  CloseFile(from);
  close(made);
  struct stat status;
  ASSERT_EQ(stat(Path("target").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// An access list that cannot be set on the target (here: a target of
// another owner, for a caller without the super-user's rights) is a
// failure; the permission bits are then left as they were.
TEST_F(PlatformTest, CarryAttributesFailsWhenTheAccessListCannotBeCarried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to run a second user";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("source"), "source"));
  ASSERT_EQ(chmod(Path("source").c_str(), 0644), 0);
  if (!SetAccessList("-m u:daemon:r", Path("source"))) GTEST_SKIP() << "no access lists (setfacl) on " << dir_;
  ASSERT_TRUE(WriteFileBytes(Path("target"), ""));
  ASSERT_EQ(chmod(Path("target").c_str(), 0666), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    FileHandle from = kNoFile;
    if (OpenFileHandle(Path("source").c_str(), &from) != 0) _exit(101);
    const int to = open(Path("target").c_str(), O_RDWR);
    if (to < 0) _exit(102);
    _exit(CarryAttributes(from, to) == EPERM ? 0 : 103);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ModeOf(Path("target")), 0666u);
  EXPECT_EQ(AccessListOf(Path("target")), "");
}

// The names in the test's folder, so that nothing a removal makes for its
// own use is left behind unseen.
std::vector<std::string> NamesInFolder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A name is removed only while it names the open file: another file in its
// place (a file swapped in, a link to the file) keeps its name and bytes,
// and nothing else is left in the folder. A leftover is removed only when
// it is the caller's own, a link as a link.
TEST_F(PlatformTest, RemovalsTakeOnlyTheFileMeant) {
  ASSERT_TRUE(WriteFileBytes(Path("mine"), "mine"));
  ASSERT_TRUE(WriteFileBytes(Path("other"), "other"));
  FileHandle mine = kNoFile;
  ASSERT_EQ(OpenFileHandle(Path("mine").c_str(), &mine), 0);
  ASSERT_EQ(rename(Path("mine").c_str(), Path("held").c_str()), 0);
  ASSERT_EQ(symlink("held", Path("link").c_str()), 0);
  struct Case {
    const char* name;
    int result;
  };
  // In order: the others first, while the file still has its name.
  const Case cases[] = {{"other", kNotTheFile}, {"link", kNotTheFile}, {"missing", ENOENT}, {"held", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveIfNames(Path(c.name).c_str(), mine), c.result);
    EXPECT_EQ(ReadFileBytes(Path("other")), "other");
  }
  EXPECT_EQ(NamesInFolder(dir_), (std::vector<std::string>{"link", "other"}));
  CloseFile(mine);

  ASSERT_TRUE(WriteFileBytes(Path("leftover"), "old"));
  EXPECT_EQ(RemoveOwnLeftover(Path("leftover").c_str()), 0);
  EXPECT_EQ(RemoveOwnLeftover(Path("link").c_str()), 0);
  EXPECT_EQ(RemoveOwnLeftover(Path("missing").c_str()), ENOENT);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(Path("other").c_str(), 65534, 65534), 0);
    EXPECT_EQ(RemoveOwnLeftover(Path("other").c_str()), kNotTheFile);
  }
  EXPECT_EQ(NamesInFolder(dir_), (std::vector<std::string>{"other"}));
}

#endif

TEST_F(PlatformTest, PathQueriesAndRemoval) {
  ASSERT_TRUE(WriteFileBytes(Path("file"), "xyz"));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("dir", Path("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file", Path("filelink").c_str()), 0);
    ASSERT_EQ(symlink("absent", Path("dangling").c_str()), 0);
  }
  struct Case {
    const char* name;
    bool exists;
    bool directory;
    std::int64_t size;  // of a regular file (a link's: of what it leads to), else -1
  };
  const Case cases[] = {
      {"file", true, false, 3},     {"dir", true, true, -1},       {"dirlink", true, true, -1},
      {"filelink", true, false, 3}, {"dangling", true, false, -1}, {"missing", false, false, -1},
  };
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (!kHasSymlinks && (name == "dirlink" || name == "filelink" || name == "dangling")) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PathExists(Path(c.name).c_str()), c.exists);
    EXPECT_EQ(IsDirectoryIn(folder, c.name), c.directory);
    EXPECT_EQ(FileSizeIn(folder, c.name), c.size);
  }
  CloseFolder(folder);
  EXPECT_EQ(RemoveFile(Path("file").c_str()), 0);
  EXPECT_FALSE(PathExists(Path("file").c_str()));
  EXPECT_EQ(RemoveFile(Path("file").c_str()), kNoEntry);
}

// The directory written into mails for a mailbox: on Windows its full
// path in the plain form the client reads (no long-path prefix, no
// separator at its end), elsewhere the text as given.
TEST(ClientPathOf, IsThePlainFullPathOnWindowsOnly) {
  struct Row {
    const char* given;
    const char* windows;
  };
  const Row rows[] = {
      {"D:\\Mail\\Box", "D:\\Mail\\Box"},
      {"D:\\Mail\\Box\\", "D:\\Mail\\Box"},
      {"D:\\Mail\\Box\\\\", "D:\\Mail\\Box"},
      {"D:\\", "D:"},
      {"\\\\?\\D:\\Mail\\Box\\", "D:\\Mail\\Box"},
      {"\\\\?\\UNC\\server\\share\\Box", "\\\\server\\share\\Box"},
      {"\\\\server\\share\\Box\\", "\\\\server\\share\\Box"},
      {"D:\\Mail\\..\\Box", "D:\\Box"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    HeapPtr<char> client(ClientPathOf(row.given));
    ASSERT_NE(client, nullptr);
#ifdef _WIN32
    EXPECT_STREQ(client.get(), row.windows);
#else
    EXPECT_STREQ(client.get(), row.given);
#endif
  }
}

}  // namespace
