// I/O faults end to end: a full disk at every kind of offset of the output,
// a base that cannot be read, a current directory that cannot be written, a
// backup name that is taken, folders that cannot be written or listed in
// mailbox mode, a listing that fails part way. Each gives its line, no replacement, and loses nothing.
//
// Permissions do not hold for the super-user, so when the tests run as root
// the runs that need them drop to the user "nobody", and the scratch files
// are handed to that user.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

// The user the permission runs take: nobody when the tests run as root.
int PermissionUser() { return RunningAsRoot() ? kNobodyId : -1; }

// A base whose mails are all rewritten: a header block longer than an
// output buffer, a big mail and a small one.
std::string DiskFullBase() {
  return BaseHeaderBytes(20000) +
         MailBytes("Subject: big\r\nX-Content-File: C:\\Old\\Attach\\big.doc\r\n\r\n" + std::string(100000, 'q')) +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\nsmall\r\n");
}

// Expects out to be the first whole lines of clean followed by line.
void ExpectCutWith(const std::string& out, const std::string& clean, const std::string& line) {
  ASSERT_GE(out.size(), line.size()) << out;
  const std::string head = out.substr(0, out.size() - line.size());
  EXPECT_EQ(out.substr(head.size()), line) << out;
  EXPECT_EQ(clean.substr(0, head.size()), head) << out;
  EXPECT_TRUE(head.empty() || head.back() == '\n') << out;
}

TEST(DiskFull, EveryKindOfOffsetFailsTheRepair) {
  const std::string base = DiskFullBase();
  std::string clean, repaired;
  {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "D:\\New"});
    ASSERT_EQ(r.status, 1) << r.out;
    clean = r.out;
    repaired = ReadFileBytes(dir / "b.kvb");
    ASSERT_NE(repaired, base);
  }
  const long long size = static_cast<long long>(repaired.size());
  struct Case {
    const char* where;
    long long limit;
  };
  const std::vector<Case> cases = {
      {"first byte", 0},
      {"inside the header block", 4000},
      {"last byte of the header block", 19999},
      {"inside a rewritten mail's header", 20000 + 20},
      {"inside a rewritten mail's text", 20000 + 48 + 50000},
      {"inside the last mail", size - 30},
      {"at the final flush", size - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "D:\\New"}, {.fileSizeLimit = c.limit});
    ExpectCutWith(r.out, clean, std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), base);
    EXPECT_FALSE(Exists(dir / "b.kvb.old"));
    // The copy keeps none of its bytes.
    EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), "");
  }
  // Room for exactly the repaired base is enough.
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
  RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "D:\\New"}, {.fileSizeLimit = size});
  EXPECT_EQ(r.out, clean);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), repaired);
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.old"), base);
}

// A base of many blocks of mails, written behind the reading: the full disk
// comes while gathers wait to be written and the block's buffers change
// places, and in the last one.
TEST(DiskFull, AFullDiskBehindTheReadingFailsTheRepair) {
  ScratchDir model;
  GenReport report;
  ASSERT_TRUE(GenerateBase(model / "b.kvb", {.seed = 5, .bytes = 6 << 20}, &report)) << report.failedPath;
  const std::string base = ReadFileBytes(model / "b.kvb");
  std::string clean;
  long long size = 0;
  {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "D:\\New"});
    ASSERT_EQ(r.status, 1) << r.out;
    clean = r.out;
    size = static_cast<long long>(ReadFileBytes(dir / "b.kvb").size());
  }
  for (const long long limit : {70000LL, (1LL << 20) + 12345, 3LL << 20, (5LL << 20) + 777, size - 1}) {
    SCOPED_TRACE(limit);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", base));
    RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", "D:\\New"}, {.fileSizeLimit = limit});
    ExpectCutWith(r.out, clean, std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), base);
    EXPECT_FALSE(Exists(dir / "b.kvb.old"));
    EXPECT_EQ(ReadFileBytes(dir / "messages.tmp"), "");
  }
}

TEST(DiskFull, EveryBaseOfAMailboxStaysAsItWas) {
  ScratchDir dir;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(dir / "Box", {.seed = 9, .folders = 4, .mails = 3, .depth = 2}, &report))
      << report.failedPath;
  std::vector<std::pair<std::string, std::string>> bases;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "Box")) {
    std::string name = entry.path().filename().string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (entry.is_regular_file() && name == "messages.kvb") {
      bases.emplace_back(entry.path().string(), ReadFileBytes(entry.path().string()));
    }
  }
  ASSERT_GE(bases.size(), 6u);
  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "D:\\New"}, {.fileSizeLimit = 100});
  EXPECT_EQ(r.status, 0);
  // Every base the walk meets fails (and ends the walk of its folder).
  auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = r.out.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_GE(count("Processing file: "), 2u) << r.out;
  EXPECT_EQ(count("Processing file: "), count("Header size is ")) << r.out;
  // A base with nothing to change is only read.
  EXPECT_EQ(count("Processing file: ") - count("Nothing to change in "),
            count(std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n"))
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
  for (const auto& [path, bytes] : bases) {
    EXPECT_EQ(ReadFileBytes(path), bytes) << path;
    EXPECT_FALSE(Exists(path + ".old")) << path;
  }
}

// A base that every permission case repairs.
std::string SmallBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\a.doc\r\n\r\nbody\r\n") +
         MailBytes("Subject: nothing attached\r\n\r\n");
}

TEST(Permissions, RefusedFilesAndFoldersChangeNothing) {
  struct Case {
    const char* name;
    // Applied to the scratch directory after the base "work/b.kvb" (and the
    // current directory "cwd") are made and handed over.
    void (*arrange)(const ScratchDir& dir);
    std::string out;  // after "It is a KVB file\nHeader size is 32\nend of file reached!\n" when repaired
    bool repaired;    // the base is repaired, its backup under the next free name "b.kvb.old.1"
  };
  const std::string failedLink = "Can't rename ../work/b.kvb to ../work/b.kvb.old: ";
  // A check that fails lets the base be read all the same, writing
  // nothing: only a base that would change fails, after its pass.
  const std::string read = "It is a KVB file\nHeader size is 32\nend of file reached!\n";
  const std::vector<Case> cases = {
      {"unreadable base", [](const ScratchDir& d) { ASSERT_EQ(chmod((d / "work/b.kvb").c_str(), 0), 0); },
       "File ../work/b.kvb not found\n", false},
      {"unwritable current directory", [](const ScratchDir& d) { ASSERT_EQ(chmod((d / "cwd").c_str(), 0555), 0); },
       read + "Can't create file messages.tmp\n", false},
      {"leftover copy in an unwritable current directory",
       [](const ScratchDir& d) {
         ASSERT_TRUE(WriteFileBytes(d / "cwd/messages.tmp", "leftover"));
         ASSERT_EQ(chmod((d / "cwd").c_str(), 0555), 0);
       },
       read + "Can't create file messages.tmp\n", false},
      // Found before the copy: no copy is made.
      {"read-only folder of the base", [](const ScratchDir& d) { ASSERT_EQ(chmod((d / "work").c_str(), 0555), 0); },
       read + failedLink + std::strerror(EACCES) + "\n", false},
      {"backup name taken by a link to another file",
       [](const ScratchDir& d) {
         ASSERT_TRUE(WriteFileBytes(d / "work/precious", "precious"));
         ASSERT_EQ(symlink("precious", (d / "work/b.kvb.old").c_str()), 0);
       },
       "", true},
      {"backup name taken by a dangling link",
       [](const ScratchDir& d) { ASSERT_EQ(symlink("nowhere", (d / "work/b.kvb.old").c_str()), 0); }, "", true},
      {"backup name taken by a folder",
       [](const ScratchDir& d) { ASSERT_EQ(mkdir((d / "work/b.kvb.old").c_str(), 0755), 0); }, "", true},
  };
  const std::string base = SmallBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "cwd");
    ASSERT_TRUE(WriteFileBytes(dir / "work/b.kvb", base));
    ASSERT_TRUE(HandOver(dir.path));
    c.arrange(dir);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(HandOver(dir.path));
    fs::file_status before = fs::symlink_status(dir / "work/b.kvb.old");
    const std::string leftover = ReadFileBytes(dir / "cwd/messages.tmp");

    RunResult r = Kvfix(dir / "cwd", {"-f", "../work/b.kvb", "-p", "D:\\New"}, {.userId = PermissionUser()});
    const std::string ran = c.repaired ? "It is a KVB file\nHeader size is 32\nend of file reached!\n" : "";
    EXPECT_EQ(r.out, ran + c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.repaired ? 1 : 0);
    chmod((dir / "work/b.kvb").c_str(), 0644);
    if (c.repaired) {
      EXPECT_NE(ReadFileBytes(dir / "work/b.kvb"), base);
      EXPECT_EQ(ReadFileBytes(dir / "work/b.kvb.old.1"), base);
    } else {
      EXPECT_EQ(ReadFileBytes(dir / "work/b.kvb"), base);
    }
    // The backup name is as it was: absent, or the link or folder there.
    EXPECT_EQ(fs::symlink_status(dir / "work/b.kvb.old").type(), before.type());
    if (Exists(dir / "work/precious")) {
      EXPECT_EQ(ReadFileBytes(dir / "work/precious"), "precious");
    }
    // A leftover is never touched where it cannot be replaced, nor is a
    // copy made for a base that cannot be replaced.
    if (c.repaired) {
      EXPECT_FALSE(Exists(dir / "cwd/messages.tmp"));
    } else {
      EXPECT_EQ(ReadFileBytes(dir / "cwd/messages.tmp"), leftover);
    }
  }
}

// Where the repair is made for a base beside a leftover: linked beside the
// base (the current directory on the base's file system) or carried there
// (the current directory on a RAM disk).
struct LeftoverCase {
  const char* name;
  bool elsewhere;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class Replacement : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Replacement, ALeftoverBesideTheBaseIsReportedAndLeftAlone) {
  // A name beside the base that a killed run left behind is never removed
  // or reused: it is reported and the next name is taken. A user's own
  // file named like the base with ".tmp" is no name of kvfix at all.
  const LeftoverCase& c = GetParam();
  ScratchDir baseDir;
  struct Elsewhere {
    std::string path;
    ~Elsewhere() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  } elsewhere{c.elsewhere ? MakeDirElsewhere(baseDir.path) : ""};
  if (c.elsewhere && elsewhere.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string cwd = c.elsewhere ? elsewhere.path : baseDir.path;
  const std::string base = SmallBase();
  ASSERT_TRUE(WriteFileBytes(baseDir / "b.kvb", base));
  ASSERT_TRUE(WriteFileBytes(baseDir / "b.kvb.kvfix.tmp", "partial copy"));
  ASSERT_TRUE(WriteFileBytes(baseDir / "b.kvb.tmp", "the user's own"));
  RunResult r = Kvfix(cwd, {"-f", baseDir / "b.kvb", "-p", "D:\\New"});
  EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 32\nend of file reached!\nLeftover " + (baseDir / "b.kvb") +
                       ".kvfix.tmp from an interrupted run, not removed\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileBytes(baseDir / "b.kvb.old"), base);
  EXPECT_NE(ReadFileBytes(baseDir / "b.kvb"), base);
  EXPECT_EQ(ReadFileBytes(baseDir / "b.kvb.kvfix.tmp"), "partial copy");
  EXPECT_EQ(ReadFileBytes(baseDir / "b.kvb.tmp"), "the user's own");
  EXPECT_FALSE(Exists(baseDir / "b.kvb.kvfix.2.tmp"));
  EXPECT_FALSE(Exists(cwd + "/messages.tmp"));
}

// Each case a test of its own: Replacement.ALeftoverBesideTheBaseIs
// ReportedAndLeftAlone/LinkedBeside and .../CarriedFromAnotherFileSystem.
INSTANTIATE_TEST_SUITE_P(, Replacement,
                         testing::Values(LeftoverCase{"LinkedBeside", false},
                                         LeftoverCase{"CarriedFromAnotherFileSystem", true}),
                         [](const testing::TestParamInfo<LeftoverCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(Permissions, TheWalkGoesOnPastFoldersItCannotChange) {
  ScratchDir dir;
  for (const char* folder :
       {"Box/Inbox/locked", "Box/Inbox/open", "Box/Inbox/closed", "Box/Sent/hidden", "Box/Attach"}) {
    fs::create_directories(dir / folder);
  }
  const std::string base = SmallBase();
  for (const char* path : {"Box/Inbox/locked/messages.kvb", "Box/Inbox/open/messages.kvb",
                           "Box/Inbox/closed/messages.kvb", "Box/Sent/hidden/messages.kvb", "Box/Sent/messages.kvb"}) {
    ASSERT_TRUE(WriteFileBytes(dir / path, base));
  }
  ASSERT_TRUE(HandOver(dir.path));
  // locked: its base can be read, but no name can be added to the folder;
  // closed: the folder cannot even be listed; hidden: its base cannot be read.
  ASSERT_EQ(chmod((dir / "Box/Inbox/locked").c_str(), 0555), 0);
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir / "Box/Sent/hidden/messages.kvb").c_str(), 0), 0);

  RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "D:\\New"}, {.userId = PermissionUser()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string locked = "Box/Inbox/locked/messages.kvb";
  // Found before the copy: read, then its line, and no copy.
  EXPECT_NE(r.out.find("Processing file: " + locked + "\nIt is a KVB file\nHeader size is 32\nend of file reached!\n" +
                       "Can't rename " + locked + " to " + locked + ".old: " + std::strerror(EACCES) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("Can't list folder Box/Inbox/closed: ") + std::strerror(EACCES) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Processing file: Box/Sent/hidden/messages.kvb\nFile Box/Sent/hidden/messages.kvb not found\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");

  EXPECT_EQ(ReadFileBytes(dir / locked), base);
  EXPECT_FALSE(Exists(dir / (locked + ".old")));
  ASSERT_EQ(chmod((dir / "Box/Inbox/closed").c_str(), 0755), 0);
  EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/closed/messages.kvb"), base);
  EXPECT_FALSE(Exists(dir / "Box/Inbox/closed/messages.kvb.old"));
  ASSERT_EQ(chmod((dir / "Box/Sent/hidden/messages.kvb").c_str(), 0644), 0);
  EXPECT_EQ(ReadFileBytes(dir / "Box/Sent/hidden/messages.kvb"), base);
  EXPECT_FALSE(Exists(dir / "Box/Sent/hidden/messages.kvb.old"));
  for (const char* path : {"Box/Inbox/open/messages.kvb", "Box/Sent/messages.kvb"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(ReadFileBytes(dir / path), base);
    EXPECT_EQ(ReadFileBytes(dir / (std::string(path) + ".old")), base);
  }
}

// A folder whose listing fails after its first entries is one that cannot
// be listed: it gets the line of an unlistable folder and stays as it is,
// its subfolder too, and the walk goes on past it. Taking the part read for
// the whole listing would leave it unrepaired without a word.
TEST(Permissions, AListingThatFailsPartWayIsNotTakenForTheWhole) {
  ScratchDir dir;
  for (const char* folder : {"Box/Inbox/broken/sub", "Box/Inbox/fine", "Box/Sent", "Box/Attach"}) {
    fs::create_directories(dir / folder);
  }
  const std::string base = SmallBase();
  const std::vector<std::string> bases = {"Box/Inbox/broken/messages.kvb", "Box/Inbox/broken/sub/messages.kvb",
                                          "Box/Inbox/fine/messages.kvb"};
  for (const std::string& path : bases) ASSERT_TRUE(WriteFileBytes(dir / path, base));

  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "D:\\New"},
                            {.env = {{"KVFIX_UNREADABLE_FOLDER", "broken"}}, .preload = KVFIX_LISTING_FAULT_SHIM});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string("Can't list folder Box/Inbox/broken: ") + std::strerror(EIO) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Box/Inbox/broken/"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(bases[i]);
    EXPECT_EQ(ReadFileBytes(dir / bases[i]), base);
    EXPECT_FALSE(Exists(dir / (bases[i] + ".old")));
  }
  EXPECT_NE(ReadFileBytes(dir / bases[2]), base);
  EXPECT_EQ(ReadFileBytes(dir / (bases[2] + ".old")), base);
}

}  // namespace
