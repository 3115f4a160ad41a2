// The tests of folder.h: held folders and the names reached through them,
// links, renames, copies beside a file, and listings.
#include "platform/folder.h"
#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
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

// A rename or link onto another file system fails as such, so that a copy
// beside the target takes its place; that copy carries all of the bytes.
TEST_F(CrossDeviceTest, RenameIntoFolderFailsAcrossFileSystemsWhereCopyBesideInWorks) {
  // Larger than the copy buffer, so that the copy takes several rounds.
  const std::string data = PatternBytes((std::size_t{5} << 19) + 17, 3);
  // The size is 5 * 2^19 + 17 = 2,621,457 bytes against a copy buffer of 1,048,576. With full
  // reads, CopyFromStart moves two whole buffers and then 524,305 bytes, and the next read of 0
  // bytes ends its loop.
  ASSERT_TRUE(WriteFileBytes(Other("from"), data));
  ASSERT_TRUE(WriteFileBytes(Path("to"), "old"));
  if (kHasModeBits) {
    // On POSIX a copy starts with mode 0600, so finding 0604 at the end shows that the bits were
    // carried over from the old target.
    ASSERT_EQ(chmod(Path("to").c_str(), 0604), 0);
  }
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  // The refused rename must leave the old target whole, because the copy further down still takes
  // its attributes from it.
  EXPECT_TRUE(IsCrossDevice(RenameIntoFolder(Other("from").c_str(), folder, "to")));
  EXPECT_EQ(ReadFileBytes(Path("to")), "old");

  FileHandle source = kNoFile;
  ASSERT_EQ(OpenFileHandle(Other("from").c_str(), &source), 0);
  // The name "to.tmp" is free at this point, so a failure that counts as a taken name would be the
  // wrong one. The link has to fail because the file and the folder are on different file systems.
  if (CanLinkOpenFiles()) {
    const int error = LinkOpenFileIn(source, folder, "to.tmp");
    EXPECT_NE(error, 0);
    EXPECT_FALSE(IsNameTaken(error));
  }
  // The attributes come from the file about to be replaced, not from the source of the bytes, so
  // the handle has to be opened before the rename puts the copy in its place.
  const FileHandle attributes = HandleAsThePassKeepsIt(Path("to"));
  // CopyBesideIn first tries an unnamed file that gets its name once it is complete, and falls
  // back to CopyNamedIn where there are no unnamed files. In both cases "to.tmp" is on the
  // target's own file system, so the rename that follows does not cross devices.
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
  // The temporary name is gone as well: the rename moved "to.tmp" onto "to" and left no second
  // name behind.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"to"});
}

// --- Open files and folders ---------------------------------------------------

TEST_F(PlatformTest, FolderCallsNeverReachAFolderPutInTheOpenedOnesPlace) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("sub/f"), "first folder"));
  // On POSIX the Folder keeps a descriptor of the directory itself. The path is resolved just this
  // once, and later names are looked up from the descriptor.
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
  // With the subfolder closed, the handle opened through ".." still holds the folder above, so
  // that one cannot be renamed yet.
  EXPECT_NE(std::rename(dir_.c_str(), (dir_ + "-moved").c_str()), 0);
  CloseFolder(parent);
  EXPECT_EQ(std::rename(Path("sub").c_str(), Path("moved").c_str()), 0);
#else
  // The folder is moved away and another one takes its name.
  ASSERT_EQ(std::rename(Path("sub").c_str(), Path("moved").c_str()), 0);
  // The replacement holds a file of the same name with other bytes, so a call that went by the
  // path would succeed and be noticed by what it read or changed.
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("sub/f"), "second folder"));

  // The order matters: the stream, the link and the copy all take hold of the first "f" before the
  // rename below replaces it. That is why they still give "first folder" when "moved/f" already
  // reads "renamed in".
  std::FILE* in = OpenForReadingIn(folder, "f");
  const int link = HardLinkIn(folder, "f", "f.old");
  const int copy = CopyToNewFileIn(folder, "f", "f.copy");
  ASSERT_TRUE(WriteFileBytes(Path("new"), "renamed in"));
  // The source is given by its path and the target through the held folder, so just the target
  // depends on the descriptor.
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

// The link of an open file gives the very file that was written a new
// name, whatever became of its first name, and never takes a name that
// exists.
TEST_F(PlatformTest, LinkOpenFileInNamesTheOpenFileItself) {
  if (!CanLinkOpenFiles()) GTEST_SKIP() << "open files are not linked on this system";
  FileHandle kept = kNoFile;
  // CreateOutputFile returns a stream and a second handle of the same file. Closing the stream
  // writes out its buffer, while the kept handle keeps the file open for the link.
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
  // A refused link leaves the handle usable, so the same file can be given a free name by the next
  // call.
  EXPECT_TRUE(IsNameTaken(LinkOpenFileIn(kept, folder, "taken")));
  EXPECT_EQ(LinkOpenFileIn(kept, folder, "linked"), 0);
  CloseFolder(folder);
  // Identities are compared as well as contents, since a copy would have the same bytes. GetNameId
  // does not follow a link, so "linked" must itself be a name of the open file.
  FileId open, linked;
  ASSERT_EQ(GetHandleId(kept, &open), 0);
  ASSERT_EQ(GetNameId(Path("linked").c_str(), &linked), 0);
  EXPECT_TRUE(open == linked);
  EXPECT_EQ(CloseFile(kept), 0);
  EXPECT_EQ(ReadFileBytes(Path("linked")), "written");
  EXPECT_EQ(ReadFileBytes(Path("taken")), "mine");
  EXPECT_EQ(ReadFileBytes(Path("out")), "planted");
}

// The copy takes its mode from its source: CopyHandleToNewFileIn passes the source handle to
// CopyNamedIn a second time, as the file whose attributes are carried.
TEST_F(PlatformTest, CopyToNewFileInCopiesTheModeAndRefusesATakenName) {
  const std::string data = PatternBytes(100000, 9);
  ASSERT_TRUE(WriteFileBytes(Path("base"), data));
  if (kHasModeBits) {
    ASSERT_EQ(chmod(Path("base").c_str(), 0640), 0);
  }
  ASSERT_TRUE(WriteFileBytes(Path("taken"), "taken"));
  // OpenFolderOf cuts the path after its last separator and opens what is left, here the test's
  // own folder.
  Folder* folder = OpenFolderOf(Path("base").c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(CopyToNewFileIn(folder, "base", "copy"), 0);
  // Creating the target fails before a byte is written, and CopyNamedIn returns at once. Its
  // removal of a failed copy must not run here, or it would delete the file that already had the
  // name.
  EXPECT_TRUE(IsAlreadyExists(CopyToNewFileIn(folder, "base", "taken")));
  // The source is opened first, so a missing one fails before "other" is created; the listing at
  // the end confirms that.
  EXPECT_NE(CopyToNewFileIn(folder, "missing", "other"), 0);
  CloseFolder(folder);
  EXPECT_EQ(ReadFileBytes(Path("copy")), data);
  if (kHasModeBits) {
    EXPECT_EQ(ModeOf(Path("copy")), 0640u);
  }
  EXPECT_EQ(ReadFileBytes(Path("taken")), "taken");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"base", "copy", "taken"}));
}

#ifndef _WIN32
TEST_F(PlatformTest, OpenSubfolderFollowsALinkOnlyWhenAskedAndTheListingTellsLinks) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", Path("link").c_str()), 0);
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  // Both opens ask for a directory and differ in whether a link may be followed. Without
  // following, the link itself is no directory and the result is null.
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
  // The listing has opened its own descriptor of the folder, so the Folder it was made from may be
  // closed before the first entry is read.
  CloseFolder(folder);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> links;
  while (const char* name = ReadDirEntry(listing)) {
    // The answer concerns the entry read last, so it must be asked for before the next
    // ReadDirEntry. The directory check after it does follow links, so "link" passes as a folder
    // too.
    if (LastEntryIsLink(listing)) links.push_back(name);
    // The listing's folder reaches its names while the opened one is closed.
    EXPECT_TRUE(std::strcmp(name, "..") == 0 || IsDirectoryIn(ListedFolder(listing), name)) << name;
  }
  EXPECT_EQ(CloseDirListing(listing), 0);
  EXPECT_EQ(links, std::vector<std::string>{"link"});
}

#endif

TEST_F(PlatformTest, HardLinkInMakesANewNameAndRefusesAnExistingOne) {
  ASSERT_TRUE(WriteFileBytes(Path("a"), "first"));
  ASSERT_TRUE(WriteFileBytes(Path("b"), "second"));
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(HardLinkIn(folder, "a", "c"), 0);
  // The error is kept and judged after the folder is closed. The refused link must also leave "b"
  // a file of its own, not another name of "a".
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
  // A rename moves the file, so "new" no longer exists in the folder it came from.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"sub"});
  EXPECT_EQ(Names(Path("sub")), std::vector<std::string>{"old"});
}

// The names and kinds of a whole listing of folder.
std::map<std::string, EntryKind> WholeListing(const Folder* folder) {
  std::map<std::string, EntryKind> kinds;
  // ReadWholeListing takes a plain function pointer, which a lambda can become only without
  // captures, so the map travels through the context pointer. Each name is copied into the map's
  // key, as the listing reuses its buffer.
  auto take = [](void* context, const char* name, EntryKind kind) {
    (*static_cast<std::map<std::string, EntryKind>*>(context))[name] = kind;
    // Returning false would end the listing early, and ReadWholeListing would still report 0.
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
  // Kinds are told without following links, so a link to a folder and one that leads nowhere both
  // count as links. "toplink" is made beside "top", so it is not among the expected names.
  if (kHasSymlinks) {
    ASSERT_EQ(symlink("dir", Path("top/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("absent", Path("top/dangling").c_str()), 0);
    ASSERT_EQ(symlink("top", Path("toplink").c_str()), 0);
    expected["dirlink"] = EntryKind::kLink;
    expected["dangling"] = EntryKind::kLink;
  }
#ifndef _WIN32
  // A FIFO is neither file, folder nor link. Its kind is found without opening it, so the listing
  // does not wait for a writer.
  ASSERT_EQ(mkfifo(Path("top/fifo").c_str(), 0600), 0);
  expected["fifo"] = EntryKind::kOther;
#endif
  Folder* parent = OpenFolder(dir_.c_str());
  ASSERT_NE(parent, nullptr);
  // The two ways of opening take different paths on Linux. A folder from OpenFolder is listed
  // through a fresh descriptor each time, while one from OpenSubfolderToList is read through its
  // own.
  Folder* opened[] = {OpenFolder(Path("top").c_str()), OpenSubfolderToList(parent, "top", Path("top").c_str(), false)};
  for (Folder* folder : opened) {
    ASSERT_NE(folder, nullptr);
    // A second listing of the same open folder starts from its start again.
    EXPECT_EQ(WholeListing(folder), expected);
    // After the first listing a folder's own descriptor stands at its end. The second is complete
    // only because the folder remembers that it was read and is rewound; otherwise it would come
    // out empty.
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
  // The empty case ends at the first read and must still create a file. The small one needs its
  // explicit length of 4, since it begins with a NUL. The large one has 3 * 2^20 + 5 = 3,145,733
  // bytes, five more than three full buffers.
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
  // The first two cases fail while the source is opened, before any target exists. The third is to
  // run out of memory for the copy, when "to" has already been created, so it checks that
  // CopyNamedIn removes the target again.
  const Case cases[] = {{"missing", 0, kNoEntry}, {"sub", 0, kIsDirectory}, {"from", 1, kNoMemory}};
  Folder* folder = OpenFolder(dir_.c_str());
  ASSERT_NE(folder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    SetAllocFailAt(c.failAllocation);
    EXPECT_EQ(CopyToNewFileIn(folder, c.from, "to"), c.error);
    // Set back right after the call, so that the forced failure covers the copy alone and not the
    // checks or the next case.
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
  // A directory lists its names in no promised order, so they are sorted before comparing. The dot
  // sorts before the letters, which puts ".hidden" ahead of "a".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".hidden", "a", "b c", "sub"}));

  EXPECT_EQ(OpenDirListing(Path("missing").c_str()), nullptr);
  // A regular file is refused just as a missing name is: both give null instead of an empty
  // listing.
  EXPECT_EQ(OpenDirListing(Path("a").c_str()), nullptr);
}

}  // namespace

namespace {

// The length of a name as its file system counts it: bytes on POSIX, UTF-16
// units on Windows, so that a name of 130 Cyrillic letters (260 bytes of
// UTF-8) is short enough for NTFS and too long for ext4.
TEST(NameLength, CountsWhatTheFileSystemCounts) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t posix;
    std::size_t windows;
  };
  std::string cyrillic;
  // Each letter is two bytes of UTF-8 and one UTF-16 unit. With the 8 characters of ".kvb.old",
  // the name counts 260 + 8 = 268 bytes or 130 + 8 = 138 units.
  for (int i = 0; i < 130; ++i) cyrillic += "\xD0\x96";  // U+0416
  // A character past U+FFFF takes four bytes but a pair of UTF-16 units, so with ".kvb" it counts
  // 8 and 6. Bytes that are no UTF-8 are expected to count one unit each.
  const std::vector<Case> cases = {
      {"empty", "", 0, 0},
      {"ASCII", "messages.kvb", 12, 12},
      {"two-byte characters", cyrillic + ".kvb.old", 268, 138},
      {"three-byte characters with a 0x5C trail byte in code page 932", "\xE8\xA1\xA8.kvb", 7, 5},  // U+8868
      {"a character past U+FFFF", "\xF0\x9F\x93\xA7.kvb", 8, 6},                                    // U+1F4E7
      {"a lone surrogate in the generalised form", "\xED\xA0\x80", 3, 1},
      {"bytes that are no UTF-8", "\xFF\xC3", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    EXPECT_EQ(NameLength(c.name.c_str()), c.windows);
#else
    EXPECT_EQ(NameLength(c.name.c_str()), c.posix);
#endif
  }
}

}  // namespace
