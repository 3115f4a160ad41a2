// End-to-end runs of the dry run (-n, --dry-run): what it shows for one
// base and for a mailbox, and that it names every place where the real run
// would fail as the real run does.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/extensions.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

// A case where the real run meets something in its way, with the fixture
// that sets it up: dir/cwd is the current directory, dir/Box a mailbox with
// the base of PreviewBase() in Inbox, Inbox/sub and Sent. A fixture that
// cannot be made here returns false with the reason in *whyNot, and the
// case is skipped with it; one that returns false without a reason fails.
struct AgreementCase {
  const char* id;  // the case's name in the test's name
  const char* name;
  std::vector<std::string> args;                               // run from dir/cwd
  std::string realLine;                                        // a line that the real run prints
  bool asNobody;                                               // run as nobody (when the super-user runs the tests)
  bool (*setUp)(const std::string& dir, std::string* whyNot);  // false: the case is not made
  const char* kept = nullptr;  // a file below dir that the real run leaves as it is, owner too
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

// Folders on another file system that the cases below made, removed at the
// end of each case.
std::vector<std::string> gElsewhere;

// The fixture of the dry-run tests. Its parameter is a case of
// AgreesWithTheRealRunWhereverItWouldFail, so that each case is a test of
// its own in this suite; the tests without a table have none.
class DryRun : public testing::TestWithParam<AgreementCase> {
 protected:
  // Folders that a case made on another file system go with it.
  void TearDown() override {
    for (const std::string& elsewhere : gElsewhere) fs::remove_all(elsewhere);
    gElsewhere.clear();
  }
};

const std::string kPreviewLines =
    "Would rewrite: C:\\Old\\Attach\\file.doc -> E:\\New\\file.doc\n"
    "Would rewrite: C:\\Old\\Attach\\plan.pdf -> E:\\New\\plan.pdf\n"
    "Would rewrite: C:\\a\\nb\\c\\td.txt -> E:\\New\\c\\td.txt\n"
    "Would rewrite: F:\\x.bin -> E:\\New\\x.bin\n";

TEST_F(DryRun, SingleFileShowsEveryChangeAndWritesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "leftover of an earlier run"));
  const TreeSnapshot before = Snapshot(dir.path);
  const std::string lines = "It is a KVB file\nHeader size is 32\n" + kPreviewLines + "end of file reached!\n" +
                            "Dry run: 1 bases, 5 mails, 3 to rewrite, 4 values; nothing was written\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-n", "-f", "messages.kvb", "-p", "E:\\New"},
                                               {"-f", "messages.kvb", "--dry-run", "-p", "E:\\New"}}) {
    RunResult r = Kvfix(dir.path, args);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);  // as after a successful replacement
    EXPECT_EQ(Snapshot(dir.path), before);
  }

  // Debug mode prints its lines as in a real repair, the preview among them.
  RunResult dry = Kvfix(dir.path, {"-d", "-n", "-f", "messages.kvb", "-p", "E:\\New"});
  EXPECT_EQ(Snapshot(dir.path), before);
  fs::remove(dir / "messages.tmp");
  RunResult real = Kvfix(dir.path, {"-d", "-f", "messages.kvb", "-p", "E:\\New"});
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(LinesWithout(dry.out, {"Would rewrite: ", "Dry run: "}), real.out);
  EXPECT_EQ(CountLines(dry.out, "Would rewrite: "), 4);
}

TEST_F(DryRun, MailboxRunPrintsTheRealRunsLinesAndLeavesBothTreesAlone) {
  ScratchDir dir;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(dir / "Box", MailboxShape{.seed = 7, .folders = 5, .mails = 6, .depth = 3}, &report))
      << report.failedPath;
  // Every base has an earlier backup.
  std::vector<std::string> bases;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "Box")) {
    std::string name = entry.path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "messages.kvb") bases.push_back(entry.path().string());
  }
  ASSERT_EQ(bases.size(), static_cast<std::size_t>(report.bases));
  for (const std::string& base : bases) ASSERT_TRUE(WriteFileBytes(base + ".old", "an earlier backup"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "leftover"));
  const TreeSnapshot before = Snapshot(dir.path);

  RunResult dry = Kvfix(dir.path, {"-a", "Box", "-n"});
  EXPECT_EQ(Snapshot(dir.path), before);
  // At most the warning about the default attachment directory.
  EXPECT_EQ(dry.err.find('\n'), dry.err.empty() ? std::string::npos : dry.err.size() - 1) << dry.err;
  EXPECT_EQ(CountLines(dry.out, "Would fail: "), 0) << dry.out;
  const int values = CountLines(dry.out, "Would rewrite: ");
  EXPECT_GT(values, 0);
  const std::string summary =
      "Dry run: " + std::to_string(report.bases) + " bases, " + std::to_string(report.mails) + " mails, ";
  EXPECT_NE(dry.out.find(summary), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(" to rewrite, " + std::to_string(values) + " values; nothing was written\n"),
            std::string::npos)
      << dry.out;

  // The real run on the same tree prints the same lines, save the preview;
  // the earlier backups stay and each new one takes the next name.
  RunResult real = Kvfix(dir.path, {"-a", "Box"});
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(LinesWithout(dry.out, {"Would rewrite: ", "Dry run: "}), real.out);
  int newBackups = 0;
  for (const std::string& base : bases) {
    EXPECT_EQ(ReadFileBytes(base + ".old"), "an earlier backup");
    newBackups += Exists(base + ".old.1") ? 1 : 0;
  }
  EXPECT_EQ(newBackups, CountLines(real.out, "Processing file: ") - CountLines(real.out, "Nothing to change in "));
  EXPECT_GT(newBackups, 0);

  // After the repair a dry run finds nothing left to change.
  const TreeSnapshot repaired = Snapshot(dir.path);
  RunResult again = Kvfix(dir.path, {"--dry-run", "-a", "Box"});
  EXPECT_EQ(Snapshot(dir.path), repaired);
  EXPECT_EQ(CountLines(again.out, "Would rewrite: "), 0);
  EXPECT_EQ(CountLines(again.out, "Would fail: "), 0);
  EXPECT_EQ(CountLines(again.out, "Nothing to change in "), static_cast<int>(report.bases));
  EXPECT_NE(again.out.find(summary + "0 to rewrite, 0 values; nothing was written\n"), std::string::npos) << again.out;
}

// Text with every "Would fail: " at a line start taken out.
std::string WithoutWouldFail(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  const std::string prefix = "Would fail: ";
  for (std::string line; std::getline(in, line);) {
    kept += (line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line) + "\n";
  }
  return kept;
}

bool MakeMailbox(const std::string& dir) {
  fs::create_directories(dir + "/cwd");
  fs::create_directories(dir + "/Box/Inbox/sub");
  fs::create_directories(dir + "/Box/Sent");
  fs::create_directories(dir + "/Box/Attach");
  return WriteFileBytes(dir + "/Box/Inbox/messages.kvb", PreviewBase()) &&
         WriteFileBytes(dir + "/Box/Inbox/sub/messages.kvb", PreviewBase()) &&
         WriteFileBytes(dir + "/Box/Sent/messages.kvb", PreviewBase());
}

#ifndef _WIN32
// Leaves a "messages.tmp" of the user owner in dir/cwd and makes that
// directory the super-user's and sticky, open to all as a shared temporary
// directory is: only the file's owner may remove the file. Giving a file to
// another user takes the super-user; false with the reason otherwise.
bool PlantLeftoverOf(const std::string& dir, int owner, std::string* whyNot) {
  if (!RunningAsRoot()) {
    *whyNot = "a file of another user needs the super-user to set up";
    return false;
  }
  const std::string leftover = dir + "/cwd/messages.tmp";
  return WriteFileBytes(leftover, "left by another user\n") &&
         chown(leftover.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)) == 0 &&
         chown((dir + "/cwd").c_str(), 0, 0) == 0 && chmod((dir + "/cwd").c_str(), 01777) == 0;
}

// What of a file is to stay as it was: its bytes, owner and mode.
std::string FileState(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " + std::to_string(status.st_mode) +
         " " + ReadFileBytes(path);
}
#endif

// The cases of AgreesWithTheRealRunWhereverItWouldFail.
std::vector<AgreementCase> AgreementCases() {
  const std::string inbox = "../Box" + kSep + "Inbox";
  const std::string longName(255, 'm');
  return {
      {"MessagesTmpIsADirectory",
       "messages.tmp is a directory",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && fs::create_directory(dir + "/cwd/messages.tmp");
       }},
      {"BackupNameTaken",
       "backup name taken",
       {"-a", "../Box"},
       "Processing file: " + inbox + kSep + "messages.kvb\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/Box/Inbox/messages.kvb.old", "x");
       }},
      {"TheBaseIsMessagesTmp",
       "the base is messages.tmp",
       {"-f", "messages.tmp", "-p", "E:\\New"},
       "Input and output are the same file: messages.tmp\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/messages.tmp", PreviewBase());
       }},
      {"ABaseHardLinkedIntoSent",
       "a base hard-linked into Sent",
       {"-a", "../Box"},
       "Processing file: ../Box" + kSep + "Sent" + kSep + "messages.kvb\n",
       false,
       [](const std::string& dir, std::string* whyNot) {
         if (!MakeMailbox(dir)) return false;
         fs::remove(dir + "/Box/Sent/messages.kvb");
         std::error_code error;
         fs::create_hard_link(dir + "/Box/Inbox/messages.kvb", dir + "/Box/Sent/messages.kvb", error);
         if (error) *whyNot = "no hard link can be made here: " + error.message();
         return !error;
       }},
#ifndef _WIN32
      {"A255ByteBaseName",
       "a 255-byte base name",
       {"-f", longName, "-p", "E:\\New"},
       "Can't rename " + longName + " to " + longName + ".old: File name too long\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/" + std::string(255, 'm'), PreviewBase());
       }},
      // The name beside the base that the repair passes through: taken by
      // a directory, it is passed over with a line; no room for it fails.
      {"TheNameBesideTheBaseIsADirectory",
       "the name beside the base is a directory",
       {"-a", "../Box"},
       "Leftover " + inbox + kSep + "messages.kvb.kvfix.tmp from an interrupted run, not removed\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && fs::create_directory(dir + "/Box/Inbox/messages.kvb.kvfix.tmp");
       }},
      {"AcrossFileSystemsTheNameBesideTheBaseIsADirectory",
       "across file systems, the name beside the base is a directory",
       {"-a", "../Box"},
       "Leftover " + inbox + kSep + "messages.kvb.kvfix.tmp from an interrupted run, not removed\n",
       false,
       [](const std::string& dir, std::string* whyNot) {
         // The mailbox lies on another file system, reached through a link.
         const std::string elsewhere = MakeDirElsewhere(dir);
         if (elsewhere.empty()) {
           *whyNot = "no second file system at hand";
           return false;
         }
         gElsewhere.push_back(elsewhere);
         if (!MakeMailbox(dir)) return false;
         fs::copy(dir + "/Box", elsewhere + "/Box", fs::copy_options::recursive);
         fs::remove_all(dir + "/Box");
         std::error_code error;
         fs::create_directory_symlink(elsewhere + "/Box", dir + "/Box", error);
         return !error && fs::create_directory(elsewhere + "/Box/Inbox/messages.kvb.kvfix.tmp");
       }},
      {"A250ByteBaseName",
       "a 250-byte base name: room for .old, none for the name beside it",
       {"-f", std::string(250, 'm'), "-p", "E:\\New"},
       "Can't rename messages.tmp to " + std::string(250, 'm') + ": File name too long\n",
       false,
       [](const std::string& dir, std::string*) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/" + std::string(250, 'm'), PreviewBase());
       }},
      {"CurrentDirectoryNotWritable",
       "current directory not writable",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       true,
       [](const std::string& dir, std::string*) {
         if (!MakeMailbox(dir) || !HandOver(dir)) return false;
         MakeReadOnly(dir + "/cwd");
         return true;
       }},
      {"ReadOnlyMailbox",
       "read-only mailbox",
       {"-a", "../Box"},
       "Can't rename " + inbox + kSep + "messages.kvb to " + inbox + kSep + "messages.kvb.old: Permission denied\n",
       true,
       [](const std::string& dir, std::string*) {
         if (!MakeMailbox(dir) || !HandOver(dir)) return false;
         MakeReadOnly(dir + "/Box");
         return true;
       }},
      // A leftover that may not be removed: another user's, in a sticky
      // current directory (needs the super-user to set up).
      {"AnotherUsersLeftoverTheSuperUserRuns",
       "another user's leftover messages.tmp, the super-user runs",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       false,
       [](const std::string& dir, std::string* whyNot) {
         return MakeMailbox(dir) && PlantLeftoverOf(dir, kNobodyId, whyNot);
       },
       "cwd/messages.tmp"},
      {"AnotherUsersLeftoverAUserRuns",
       "another user's leftover messages.tmp in a sticky directory, a user runs",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       true,
       [](const std::string& dir, std::string* whyNot) {
         return MakeMailbox(dir) && HandOver(dir) && PlantLeftoverOf(dir, kNobodyId - 1, whyNot);
       },
       "cwd/messages.tmp"},
#endif
  };
}

// Every place where a real run would fail is named the same way by a dry
// run, before any copy is made, and the dry run reaches the same bases.
TEST_P(DryRun, AgreesWithTheRealRunWhereverItWouldFail) {
  const AgreementCase& c = GetParam();
  SCOPED_TRACE(c.name);
  ScratchDir dryDir;
  ScratchDir realDir;
  for (const std::string& dir : {dryDir.path, realDir.path}) {
    std::string whyNot;
    if (!c.setUp(dir, &whyNot)) {
      if (!whyNot.empty()) GTEST_SKIP() << c.name << ": " << whyNot;
      FAIL() << "the case could not be set up in " << dir;
    }
  }
  const Launch options{.userId = c.asNobody && RunningAsRoot() ? kNobodyId : -1};
  std::vector<std::string> dryArgs = c.args;
  dryArgs.push_back("-n");
  const TreeSnapshot before = Snapshot(dryDir.path);
  RunResult dry = Kvfix(dryDir / "cwd", dryArgs, options);
  EXPECT_EQ(Snapshot(dryDir.path), before);
#ifndef _WIN32
  const std::string keptBefore = c.kept != nullptr ? FileState(realDir / c.kept) : "";
#endif
  RunResult real = Kvfix(realDir / "cwd", c.args, options);
  EXPECT_NE(real.out.find(c.realLine), std::string::npos) << real.out;
#ifndef _WIN32
  if (c.kept != nullptr) {
    EXPECT_EQ(FileState(realDir / c.kept), keptBefore) << c.kept;
  }
#endif
  // Each run has a scratch folder of its own, which a default attachment
  // directory made from the mailbox's full path (Windows) names.
  const auto withoutScratch = [](std::string text, const std::string& scratch) {
    for (std::size_t at = text.find(scratch); at != std::string::npos; at = text.find(scratch, at + 1)) {
      text.replace(at, scratch.size(), "$");
    }
    return text;
  };
  EXPECT_EQ(withoutScratch(WithoutWouldFail(LinesWithout(dry.out, {"Would rewrite: ", "Dry run: "})), dryDir.path),
            withoutScratch(real.out, realDir.path));
  EXPECT_EQ(dry.status, real.status);
  EXPECT_EQ(real.err, dry.err);
  const int reached = c.args[0] == "-a" ? CountLines(real.out, "Processing file: ") : 1;
  EXPECT_NE(dry.out.find("Dry run: " + std::to_string(reached) + " bases, "), std::string::npos) << dry.out;
  // A base that fails a check is not copied: no pass line comes after its
  // failure line.
  const std::size_t failure = real.out.find(c.realLine);
  if (c.realLine.rfind("Processing file: ", 0) != 0 && failure != std::string::npos) {
    const std::string after = real.out.substr(failure + c.realLine.size());
    EXPECT_NE(after.rfind("It is a KVB file", 0), 0u) << real.out;
  }
}

// Each case of the table is a test of its own,
// DryRun.AgreesWithTheRealRunWhereverItWouldFail/ID.
INSTANTIATE_TEST_SUITE_P(, DryRun, testing::ValuesIn(AgreementCases()),
                         [](const testing::TestParamInfo<AgreementCase>& param) {
                           return std::string(param.param.id);
                         });

}  // namespace
