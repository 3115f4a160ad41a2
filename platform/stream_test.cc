// The tests of stream.h: the output file and its second handle, and the
// streams opened for reading.
#include "platform/stream.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "tests/support/fixture.h"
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

// Follows an output file through its second handle: written and closed as a stream, then copied
// from the handle under a free name and renamed over an existing target.
TEST_F(PlatformTest, TheOutputsSecondHandleOutlivesItsStreamAndCarriesItsBytes) {
  FileHandle kept = kNoFile;
  std::FILE* out = CreateOutputFile(Path("out").c_str(), &kept);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(kept, kNoFile);
  // Larger than the copy buffer, so that the copy takes several rounds.
  const std::string data = PatternBytes((std::size_t{3} << 19) + 5, 7);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
  // Closing the stream writes out what it still buffers, so the handle sees all 1572869 bytes from
  // here on.
  ASSERT_EQ(std::fclose(out), 0);
  FileId open, named;
  ASSERT_EQ(GetHandleId(kept, &open), 0);
  ASSERT_EQ(GetNameId(Path("out").c_str(), &named), 0);
  EXPECT_TRUE(open == named);
  FileHandle second = kNoFile;
  // The error code is read only after the call has returned null; if the call wrongly succeeded,
  // the 0 in its place makes the check fail.
  EXPECT_TRUE(IsAlreadyExists(CreateOutputFile(Path("out").c_str(), &second) == nullptr ? LastErrorCode() : 0));
  EXPECT_EQ(second, kNoFile);

  // The copy beside a target never takes a name that exists: the file
  // there stays as it was, and the copy goes under a free one.
  ASSERT_TRUE(WriteFileBytes(Path("target"), "old target"));
  ASSERT_TRUE(WriteFileBytes(Path("target.tmp"), "leftover"));
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  const FileHandle attributes = HandleAsThePassKeepsIt(Path("target"));
  // The refused attempt must leave kept usable, since the next copy reads the same handle again.
  EXPECT_TRUE(IsNameTaken(CopyBesideIn(kept, attributes, folder, "target.tmp")));
  EXPECT_EQ(CopyBesideIn(kept, attributes, folder, "target.2.tmp"), 0);
  // The rename replaces the old target in one step and uses up the name target.2.tmp, which is why
  // the listing below lacks it.
  EXPECT_EQ(RenameWithinFolder(folder, "target.2.tmp", "target"), 0);
  EXPECT_EQ(CloseFile(attributes), 0);
  CloseFolder(folder);
  EXPECT_EQ(CloseFile(kept), 0);
  EXPECT_EQ(ReadFileBytes(Path("target")), data);
  EXPECT_EQ(ReadFileBytes(Path("target.tmp")), "leftover");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"out", "target", "target.tmp"}));
}

TEST_F(PlatformTest, CreateOutputFileRefusesEveryExistingName) {
  ASSERT_TRUE(WriteFileBytes(Path("file"), "keep me"));
  std::vector<std::string> names = {"file"};
  // One link leads to an existing file, the other to nothing. A creation that followed the second
  // would succeed and make "absent", which the check after the loop would find.
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
    ASSERT_EQ(symlink("absent", Path("dangling").c_str()), 0);
    names.insert(names.end(), {"link", "dangling"});
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Cleared on each round, so that EEXIST can only come from this round's call and not from the
    // name before.
    errno = 0;
    FileHandle kept = kNoFile;
    std::FILE* f = CreateOutputFile(Path(name).c_str(), &kept);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kept, kNoFile);
    if (f != nullptr) std::fclose(f);
    CloseFile(kept);
  }
  EXPECT_EQ(ReadFileBytes(Path("file")), "keep me");
  EXPECT_FALSE(PathExists(Path("absent").c_str()));

  FileHandle kept = kNoFile;
  std::FILE* f = CreateOutputFile(Path("fresh").c_str(), &kept);
  ASSERT_NE(f, nullptr);
  // The NUL in the middle shows that bytes pass unchanged; the length 3 is given here and below
  // because a plain C string would end after "a".
  EXPECT_EQ(std::fwrite("a\0b", 1, 3, f), 3u);
  EXPECT_EQ(FlushToDisk(f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(CloseFile(kept), 0);
  EXPECT_EQ(ReadFileBytes(Path("fresh")), std::string("a\0b", 3));
}

TEST_F(PlatformTest, OpenForReadingReadsFilesAndRefusesDirectories) {
  ASSERT_TRUE(WriteFileBytes(Path("file"), "content"));
  std::FILE* f = OpenForReading(Path("file").c_str());
  ASSERT_NE(f, nullptr);
  char buffer[16];
  // The buffer has room for 16 bytes, so a count of 7 also shows that the file ends there.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 7u);
  EXPECT_EQ(std::string(buffer, 7), "content");
  std::fclose(f);

  struct Case {
    const char* path;
    int error;
  };
  // "." is the scratch directory itself, which exists but is no regular file, so its error must
  // differ from that of a missing name.
  const Case cases[] = {{".", EISDIR}, {"missing", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    f = OpenForReading(Path(c.path).c_str());
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, c.error);
    if (f != nullptr) std::fclose(f);
  }
}

}  // namespace
