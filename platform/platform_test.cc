#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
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

namespace {

#ifdef _WIN32
// --- Windows stand-ins for the POSIX calls of these tests ----------------------
//
// Windows files carry no permission bits, and symbolic links need rights that
// test runs lack (Wine reports them made without making them): the checks that
// need either are skipped there.
constexpr bool kHasModeBits = false;
constexpr bool kHasSymlinks = false;

// The codes of this layer for the failures under test.
constexpr int kNoEntry = ERROR_FILE_NOT_FOUND;
constexpr int kIsDirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

// "The name is taken": a new file gets the first, a new link the second.
bool IsAlreadyExists(int error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

char* mkdtemp(char* pattern) {
  std::string text(pattern);
  std::size_t x = text.rfind("XXXXXX");
  if (x == std::string::npos) return nullptr;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::snprintf(pattern + x, 7, "%06u", (static_cast<unsigned>(std::rand()) + ++counter) % 1000000u);
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

int mkdir(const char* path, unsigned /* mode */) { return _mkdir(path); }

int link(const char* existing, const char* name) {
  std::error_code error;
  std::filesystem::create_hard_link(existing, name, error);
  return error ? -1 : 0;
}

int symlink(const char* /* target */, const char* /* name */) {
  errno = ENOSYS;
  return -1;
}

#else
constexpr bool kHasModeBits = true;
constexpr bool kHasSymlinks = true;

constexpr int kNoEntry = ENOENT;
constexpr int kIsDirectory = EISDIR;
constexpr int kNoMemory = ENOMEM;

bool IsAlreadyExists(int error) { return error == EEXIST; }

#endif

// Creates a new empty directory under parent; "" when that fails.
std::string MakeScratchDir(const std::string& parent) {
  std::string name = parent + "/kvfix-platform-XXXXXX";
  return mkdtemp(name.data()) == nullptr ? std::string() : name;
}

std::string TempRoot() {
#ifdef _WIN32
  std::string root = std::filesystem::temp_directory_path().string();
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
#else
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] != '\0' ? root : "/tmp";
#endif
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// True when both paths exist and name the same file (links followed).
bool SameFile(const std::string& a, const std::string& b) {
  FileId first;
  FileId second;
  return GetFileId(a.c_str(), &first) == 0 && GetFileId(b.c_str(), &second) == 0 && first == second;
}

// Deterministic bytes of every value, n of them.
std::string PatternBytes(std::size_t n, std::uint32_t seed) {
  std::string data(n, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// The names in dir (without "." and ".."), sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFFu;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir(TempRoot());
    ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
  }
  void TearDown() override {
    SetAllocFailAt(0);
    RemoveTree(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Scratch directories on two file systems: /dev/shm (memory) and the temp dir.
// Under Wine, /dev/shm is reached through the drive of the Unix root when the
// current directory lies on it, and the temp dir is on drive C:.
class CrossDeviceTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    struct stat shm;
    struct stat tmp;
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
      GTEST_SKIP() << "/dev/shm and " << dir_ << " are not on different file systems";
    }
    other_ = MakeScratchDir("/dev/shm");
    if (other_.empty()) GTEST_SKIP() << "cannot make a directory in /dev/shm";
  }
  void TearDown() override {
    RemoveTree(other_);
    PlatformTest::TearDown();
  }
  std::string Other(const std::string& name) const { return other_ + "/" + name; }

  std::string other_;
};

// A rename or link onto another file system fails as such, so that a copy
// beside the target takes its place; that copy carries all of the bytes.
TEST_F(CrossDeviceTest, RenameIntoFolderFailsAcrossFileSystemsWhereCopyBesideInWorks) {
  // Larger than the copy buffer, so that the copy takes several rounds.
  const std::string data = PatternBytes((std::size_t{5} << 19) + 17, 3);
  ASSERT_TRUE(WriteFileBytes(Other("from"), data));
  ASSERT_TRUE(WriteFileBytes(Path("to"), "old"));
  if (kHasModeBits) {
    ASSERT_EQ(chmod(Path("to").c_str(), 0604), 0);
  }
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(IsCrossDevice(RenameIntoFolder(Other("from").c_str(), folder, "to")));
  EXPECT_EQ(ReadFileBytes(Path("to")), "old");

  FileHandle source = kNoFile;
  ASSERT_EQ(OpenFileHandle(Other("from").c_str(), &source), 0);
  if (CanLinkOpenFiles()) {
    const int error = LinkOpenFileIn(source, folder, "to.tmp");
    EXPECT_NE(error, 0);
    EXPECT_FALSE(IsNameTaken(error));
  }
  const FileHandle attributes = HandleAsThePassKeepsIt(Path("to"));
  EXPECT_EQ(CopyBesideIn(source, attributes, folder, "to.tmp"), 0);
  EXPECT_EQ(RenameWithinFolder(folder, "to.tmp", "to"), 0);
  EXPECT_EQ(CloseFile(source), 0);
  EXPECT_EQ(CloseFile(attributes), 0);
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("to")), data);
  if (kHasModeBits) {
    EXPECT_EQ(ModeOf(Path("to")), 0604u);
  }
  EXPECT_EQ(ReadFileBytes(Other("from")), data);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"to"});
}

// --- Open files and folders ---------------------------------------------------

TEST_F(PlatformTest, FolderCallsNeverReachAFolderPutInTheOpenedOnesPlace) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("sub/f"), "first folder"));
  Folder* folder = OpenFolder(Path("sub").c_str());
  ASSERT_NE(folder, nullptr);
#ifdef _WIN32
  // An open folder is held: it cannot be moved away while the Folder lives,
  // so its name keeps leading to it, and neither can the folders above a
  // held one that were opened on the way down; closing lets them go.
  EXPECT_NE(std::rename(Path("sub").c_str(), Path("moved").c_str()), 0);
  Folder* parent = OpenSubfolder(folder, "..", Path("sub/..").c_str(), false);
  ASSERT_NE(parent, nullptr);
  std::FILE* in = OpenForReadingIn(folder, "f");
  ASSERT_NE(in, nullptr);
  char bytes[32] = {};
  EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, in), 12u);
  EXPECT_STREQ(bytes, "first folder");
  std::fclose(in);
  CloseFolder(folder);
  EXPECT_NE(std::rename(dir_.c_str(), (dir_ + "-moved").c_str()), 0);
  CloseFolder(parent);
  EXPECT_EQ(std::rename(Path("sub").c_str(), Path("moved").c_str()), 0);
#else
  // The folder is moved away and another one takes its name.
  ASSERT_EQ(std::rename(Path("sub").c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("sub/f"), "second folder"));

  std::FILE* in = OpenForReadingIn(folder, "f");
  const int link = HardLinkIn(folder, "f", "f.old");
  const int copy = CopyToNewFileIn(folder, "f", "f.copy");
  ASSERT_TRUE(WriteFileBytes(Path("new"), "renamed in"));
  const int rename = RenameIntoFolder(Path("new").c_str(), folder, "f");
  CloseFolder(folder);
  // The calls reach the moved folder, through its descriptor; the folder
  // now at the old name is never touched.
  EXPECT_EQ(Names(Path("sub")), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFileBytes(Path("sub/f")), "second folder");
  ASSERT_NE(in, nullptr);
  char bytes[32] = {};
  EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, in), 12u);
  EXPECT_STREQ(bytes, "first folder");
  EXPECT_EQ(link, 0);
  EXPECT_EQ(copy, 0);
  EXPECT_EQ(rename, 0);
  EXPECT_EQ(ReadFileBytes(Path("moved/f")), "renamed in");
  EXPECT_EQ(ReadFileBytes(Path("moved/f.old")), "first folder");
  EXPECT_EQ(ReadFileBytes(Path("moved/f.copy")), "first folder");
  std::fclose(in);
#endif
}

TEST_F(PlatformTest, TheOutputsSecondHandleOutlivesItsStreamAndCarriesItsBytes) {
  FileHandle kept = kNoFile;
  std::FILE* out = CreateOutputFile(Path("out").c_str(), &kept);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(kept, kNoFile);
  // Larger than the copy buffer, so that the copy takes several rounds.
  const std::string data = PatternBytes((std::size_t{3} << 19) + 5, 7);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
  ASSERT_EQ(std::fclose(out), 0);
  FileId open, named;
  ASSERT_EQ(GetHandleId(kept, &open), 0);
  ASSERT_EQ(GetNameId(Path("out").c_str(), &named), 0);
  EXPECT_TRUE(open == named);
  FileHandle second = kNoFile;
  EXPECT_TRUE(IsAlreadyExists(CreateOutputFile(Path("out").c_str(), &second) == nullptr ? LastErrorCode() : 0));
  EXPECT_EQ(second, kNoFile);

  // The copy beside a target never takes a name that exists: the file
  // there stays as it was, and the copy goes under a free one.
  ASSERT_TRUE(WriteFileBytes(Path("target"), "old target"));
  ASSERT_TRUE(WriteFileBytes(Path("target.tmp"), "leftover"));
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  const FileHandle attributes = HandleAsThePassKeepsIt(Path("target"));
  EXPECT_TRUE(IsNameTaken(CopyBesideIn(kept, attributes, folder, "target.tmp")));
  EXPECT_EQ(CopyBesideIn(kept, attributes, folder, "target.2.tmp"), 0);
  EXPECT_EQ(RenameWithinFolder(folder, "target.2.tmp", "target"), 0);
  EXPECT_EQ(CloseFile(attributes), 0);
  CloseFolder(folder);
  EXPECT_EQ(CloseFile(kept), 0);
  EXPECT_EQ(ReadFileBytes(Path("target")), data);
  EXPECT_EQ(ReadFileBytes(Path("target.tmp")), "leftover");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"out", "target", "target.tmp"}));
}

// The link of an open file gives the very file that was written a new
// name, whatever became of its first name, and never takes a name that
// exists.
TEST_F(PlatformTest, LinkOpenFileInNamesTheOpenFileItself) {
  if (!CanLinkOpenFiles()) GTEST_SKIP() << "open files are not linked on this system";
  FileHandle kept = kNoFile;
  std::FILE* out = CreateOutputFile(Path("out").c_str(), &kept);
  ASSERT_NE(out, nullptr);
  ASSERT_GE(std::fputs("written", out), 0);
  ASSERT_EQ(std::fclose(out), 0);
  // Another program swaps the first name for a file of its own.
  ASSERT_EQ(std::rename(Path("out").c_str(), Path("moved").c_str()), 0);
  ASSERT_TRUE(WriteFileBytes(Path("out"), "planted"));
  ASSERT_TRUE(WriteFileBytes(Path("taken"), "mine"));
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(IsNameTaken(LinkOpenFileIn(kept, folder, "taken")));
  EXPECT_EQ(LinkOpenFileIn(kept, folder, "linked"), 0);
  CloseFolder(folder);
  FileId open, linked;
  ASSERT_EQ(GetHandleId(kept, &open), 0);
  ASSERT_EQ(GetNameId(Path("linked").c_str(), &linked), 0);
  EXPECT_TRUE(open == linked);
  EXPECT_EQ(CloseFile(kept), 0);
  EXPECT_EQ(ReadFileBytes(Path("linked")), "written");
  EXPECT_EQ(ReadFileBytes(Path("taken")), "mine");
  EXPECT_EQ(ReadFileBytes(Path("out")), "planted");
}

TEST_F(PlatformTest, CopyToNewFileInCopiesTheModeAndRefusesATakenName) {
  const std::string data = PatternBytes(100000, 9);
  ASSERT_TRUE(WriteFileBytes(Path("base"), data));
  if (kHasModeBits) {
    ASSERT_EQ(chmod(Path("base").c_str(), 0640), 0);
  }
  ASSERT_TRUE(WriteFileBytes(Path("taken"), "taken"));
  Folder* folder = OpenFolderOf(Path("base").c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(CopyToNewFileIn(folder, "base", "copy"), 0);
  EXPECT_TRUE(IsAlreadyExists(CopyToNewFileIn(folder, "base", "taken")));
  EXPECT_NE(CopyToNewFileIn(folder, "missing", "other"), 0);
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("copy")), data);
  if (kHasModeBits) {
    EXPECT_EQ(ModeOf(Path("copy")), 0640u);
  }
  EXPECT_EQ(ReadFileBytes(Path("taken")), "taken");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"base", "copy", "taken"}));
}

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

#ifndef _WIN32
TEST_F(PlatformTest, OpenSubfolderFollowsALinkOnlyWhenAskedAndTheListingTellsLinks) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", Path("link").c_str()), 0);
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(OpenSubfolder(folder, "link", Path("link").c_str(), false), nullptr);
  Folder* followed = OpenSubfolder(folder, "link", Path("link").c_str(), true);
  Folder* plain = OpenSubfolder(folder, "sub", Path("sub").c_str(), false);
  EXPECT_NE(followed, nullptr);
  EXPECT_NE(plain, nullptr);
  FileId a, b;
  ASSERT_EQ(GetFolderId(followed, &a), 0);
  ASSERT_EQ(GetFolderId(plain, &b), 0);
  EXPECT_TRUE(a == b);
  CloseFolder(followed);
  CloseFolder(plain);

  DirListing* listing = ListFolder(folder);
  CloseFolder(folder);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> links;
  while (const char* name = ReadDirEntry(listing)) {
    if (LastEntryIsLink(listing)) links.push_back(name);
    // The listing's folder reaches its names while the opened one is closed.
    EXPECT_TRUE(std::strcmp(name, "..") == 0 || IsDirectoryIn(ListedFolder(listing), name)) << name;
  }
  EXPECT_EQ(CloseDirListing(listing), 0);
  EXPECT_EQ(links, std::vector<std::string>{"link"});
}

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

#ifndef _WIN32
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
#endif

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

TEST(PlatformStartUp, ClosedStandardDescriptorsGetTheNullDevice) {
  pid_t pid = fork();
  if (pid == 0) {
    close(0);
    close(1);
    OpenNullOnClosedStandardFiles();
    struct stat null, in, out;
    const bool ok = stat("/dev/null", &null) == 0 && fstat(0, &in) == 0 && fstat(1, &out) == 0 &&
                    in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev && fcntl(2, F_GETFD) != -1;
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

// --- Names -------------------------------------------------------------------

TEST_F(PlatformTest, HardLinkInMakesANewNameAndRefusesAnExistingOne) {
  ASSERT_TRUE(WriteFileBytes(Path("a"), "first"));
  ASSERT_TRUE(WriteFileBytes(Path("b"), "second"));
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(HardLinkIn(folder, "a", "c"), 0);
  int error = HardLinkIn(folder, "a", "b");
  CloseFolder(folder);
  EXPECT_TRUE(SameFile(Path("a"), Path("c")));
  EXPECT_TRUE(IsAlreadyExists(error)) << ErrorText(error).text;
  EXPECT_EQ(ReadFileBytes(Path("a")), "first");
  EXPECT_EQ(ReadFileBytes(Path("b")), "second");
  EXPECT_FALSE(SameFile(Path("a"), Path("b")));
}

TEST_F(PlatformTest, RenameIntoFolderReplacesTheTarget) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("new"), "new bytes"));
  ASSERT_TRUE(WriteFileBytes(Path("sub/old"), "old bytes"));
  Folder* folder = OpenFolder(Path("sub").c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(RenameIntoFolder(Path("new").c_str(), folder, "old"), 0);
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("sub/old")), "new bytes");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"sub"});
  EXPECT_EQ(Names(Path("sub")), std::vector<std::string>{"old"});
}

TEST(PlatformErrors, ClassifiesErrorCodes) {
  struct Case {
    int error;
    bool linkRefused;
    bool crossDevice;
    bool noMemory;
    bool tooLong = false;
  };
#ifdef _WIN32
  const Case cases[] = {
      {ERROR_INVALID_FUNCTION, true, false, false},     {ERROR_NOT_SUPPORTED, true, false, false},
      {ERROR_CALL_NOT_IMPLEMENTED, true, false, false}, {ERROR_TOO_MANY_LINKS, true, false, false},
      {ERROR_NOT_SAME_DEVICE, true, true, false},       {ERROR_FILE_EXISTS, false, false, false},
      {ERROR_ALREADY_EXISTS, false, false, false},      {ERROR_FILE_NOT_FOUND, false, false, false},
      {ERROR_ACCESS_DENIED, false, false, false},       {ERROR_NOT_ENOUGH_MEMORY, false, false, true},
      {ERROR_OUTOFMEMORY, false, false, true},          {ERROR_FILENAME_EXCED_RANGE, false, false, false, true},
  };
#else
  const Case cases[] = {
      {EPERM, true, false, false},   {ENOTSUP, true, false, false},
      {ENOSYS, true, false, false},  {EMLINK, true, false, false},
      {EXDEV, true, true, false},    {EEXIST, false, false, false},
      {ENOENT, false, false, false}, {EACCES, false, false, false},
      {ENOMEM, false, false, true},  {ENAMETOOLONG, false, false, false, true},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrorText(c.error).text);
    EXPECT_EQ(IsLinkRefused(c.error), c.linkRefused);
    EXPECT_EQ(IsCrossDevice(c.error), c.crossDevice);
    EXPECT_EQ(IsNoMemory(c.error), c.noMemory);
    EXPECT_EQ(IsPathTooLong(c.error), c.tooLong);
  }
}

// --- Files -------------------------------------------------------------------

TEST_F(PlatformTest, CreateOutputFileRefusesEveryExistingName) {
  ASSERT_TRUE(WriteFileBytes(Path("file"), "keep me"));
  std::vector<std::string> names = {"file"};
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("file", Path("link").c_str()), 0);
    ASSERT_EQ(symlink("absent", Path("dangling").c_str()), 0);
    names.insert(names.end(), {"link", "dangling"});
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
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
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 7u);
  EXPECT_EQ(std::string(buffer, 7), "content");
  std::fclose(f);

  struct Case {
    const char* path;
    int error;
  };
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

// The names and kinds of a whole listing of folder.
std::map<std::string, EntryKind> WholeListing(const Folder* folder) {
  std::map<std::string, EntryKind> kinds;
  auto take = [](void* context, const char* name, EntryKind kind) {
    (*static_cast<std::map<std::string, EntryKind>*>(context))[name] = kind;
    return true;
  };
  EXPECT_EQ(ReadWholeListing(folder, take, &kinds), 0);
  return kinds;
}

TEST_F(PlatformTest, WholeListingsTellKindsAndListAgainWhicheverWayTheFolderWasOpened) {
  ASSERT_EQ(mkdir(Path("top").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("top/file"), "xyz"));
  ASSERT_EQ(mkdir(Path("top/dir").c_str(), 0755), 0);
  std::map<std::string, EntryKind> expected = {{".", EntryKind::kFolder},
                                               {"..", EntryKind::kFolder},
                                               {"file", EntryKind::kFile},
                                               {"dir", EntryKind::kFolder}};
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("dir", Path("top/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("absent", Path("top/dangling").c_str()), 0);
    ASSERT_EQ(symlink("top", Path("toplink").c_str()), 0);
    expected["dirlink"] = EntryKind::kLink;
    expected["dangling"] = EntryKind::kLink;
  }
#ifndef _WIN32
  ASSERT_EQ(mkfifo(Path("top/fifo").c_str(), 0600), 0);
  expected["fifo"] = EntryKind::kOther;
#endif
  Folder* parent = OpenFolder(dir_.c_str());
  ASSERT_NE(parent, nullptr);
  Folder* opened[] = {OpenFolder(Path("top").c_str()), OpenSubfolderToList(parent, "top", Path("top").c_str(), false)};
  for (Folder* folder : opened) {
    ASSERT_NE(folder, nullptr);
    // A second listing of the same open folder starts from its start again.
    EXPECT_EQ(WholeListing(folder), expected);
    EXPECT_EQ(WholeListing(folder), expected);
    CloseFolder(folder);
  }
  if (kHasSymlinks) {
    EXPECT_EQ(OpenSubfolderToList(parent, "toplink", Path("toplink").c_str(), false), nullptr);
    Folder* followed = OpenSubfolderToList(parent, "toplink", Path("toplink").c_str(), true);
    ASSERT_NE(followed, nullptr);
    EXPECT_EQ(WholeListing(followed), expected);
    CloseFolder(followed);
  }
  CloseFolder(parent);
}

TEST_F(PlatformTest, CopyToNewFileInCopiesExactlyAndNeverOverwrites) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"small", std::string("\0\r\n\xff", 4)},
      {"large", PatternBytes((std::size_t{3} << 20) + 5, 11)},
  };
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = std::string("from-") + c.name;
    std::string to = std::string("to-") + c.name;
    ASSERT_TRUE(WriteFileBytes(Path(from), c.data));
    EXPECT_EQ(CopyToNewFileIn(folder, from.c_str(), to.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(Path(to)), c.data);
    EXPECT_EQ(ReadFileBytes(Path(from)), c.data);
  }
  ASSERT_TRUE(WriteFileBytes(Path("taken"), "mine"));
  EXPECT_TRUE(IsAlreadyExists(CopyToNewFileIn(folder, "from-small", "taken")));
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("taken")), "mine");
}

TEST_F(PlatformTest, CopyToNewFileInLeavesNoTargetOnFailure) {
  ASSERT_TRUE(WriteFileBytes(Path("from"), "data"));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  struct Case {
    const char* from;
    long failAllocation;
    int error;
  };
  const Case cases[] = {{"missing", 0, kNoEntry}, {"sub", 0, kIsDirectory}, {"from", 1, kNoMemory}};
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    SetAllocFailAt(c.failAllocation);
    EXPECT_EQ(CopyToNewFileIn(folder, c.from, "to"), c.error);
    SetAllocFailAt(0);
    EXPECT_FALSE(PathExists(Path("to").c_str()));
  }
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("from")), "data");
}

// --- Directory listing ---------------------------------------------------------

TEST_F(PlatformTest, DirListingYieldsDotsAndEveryName) {
  for (const char* name : {"a", "b c", ".hidden"}) ASSERT_TRUE(WriteFileBytes(Path(name), ""));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  DirListing* listing = OpenDirListing(dir_.c_str());
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  while (const char* name = ReadDirEntry(listing)) names.push_back(name);
  EXPECT_EQ(CloseDirListing(listing), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "a", "b c", "sub"}));

  EXPECT_EQ(OpenDirListing(Path("missing").c_str()), nullptr);
  EXPECT_EQ(OpenDirListing(Path("a").c_str()), nullptr);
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
