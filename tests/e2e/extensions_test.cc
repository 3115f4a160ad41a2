// End-to-end runs of the extensions around the repair: the long options, the
// dry run, and the progress line on a terminal.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KVFIX_BINARY;
// The last line of --help names the manual of the platform.
#ifdef _WIN32
const char kManualLine[] = "The manual: kvfix.txt, beside kvfix.exe in its zip.\n";
#else
const char kManualLine[] = "The manual: man kvfix\n";
#endif
const std::string kLongHelp = kHelp +
                              "Further options:\n"
                              "   -n, --dry-run             - show what a repair would change; write nothing\n"
                              "       --no-progress         - no progress line on a terminal\n"
                              "       --summary             - end a repair or a restore with a line of counts\n"
                              "       --check               - report what is wrong in the bases; write nothing\n"
                              "       --attach-folder DIR   - with --check: the local attachment folder\n"
                              "       --restore             - put each base's latest backup back, if unchanged\n"
                              "       --help                - this help\n"
                              "       --version             - print the version\n" +
                              kManualLine;

const std::string kVersion = std::string("kvfix ") + KVFIX_VERSION +
                             "\n"
                             "Copyright (C) 2026 the kvfix authors\n"
                             "License MIT: <https://opensource.org/licenses/MIT>\n";

// The lines of text that do not start with any of the prefixes.
std::string LinesWithout(const std::string& text, const std::vector<std::string>& prefixes) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const std::string& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (!drop) kept += line + "\n";
  }
  return kept;
}

// The number of lines of text that start with prefix.
int CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A base whose mails cover every kind of value the preview shows.
std::string PreviewBase() {
  return BaseHeaderBytes(32) + MailBytes("Subject: none\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\file.doc\r\n\r\nbody\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\n") +
         MailBytes("X-Content-File: E:\\New\\already.txt\r\n\r\n") +
         MailBytes("X-Content-File: C:\\a\nb\\c\td.txt\r\nX-Content-File: F:\\x.bin\r\n\r\n");
}

const std::string kPreviewLines =
    "Would rewrite: C:\\Old\\Attach\\file.doc -> E:\\New\\file.doc\n"
    "Would rewrite: C:\\Old\\Attach\\plan.pdf -> E:\\New\\plan.pdf\n"
    "Would rewrite: C:\\a\\nb\\c\\td.txt -> E:\\New\\c\\td.txt\n"
    "Would rewrite: F:\\x.bin -> E:\\New\\x.bin\n";

TEST(LongOptions, HelpVersionAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string errPart;  // empty: nothing on standard error
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, kVersion, ""},
      {"version shortened", {"--vers"}, kVersion, ""},
      {"version before a repair", {"-f", "messages.kvb", "-p", "D:\\A", "--version"}, kVersion, ""},
      {"long help", {"--help"}, kLongHelp, ""},
      {"short help unchanged", {"-h", "--help"}, kHelp, ""},
      {"unknown long option", {"-f", "messages.kvb", "-p", "D:\\A", "--bogus"}, kLongUsage, "bogus"},
      {"misspelt long option first", {"--dryrun", "-f", "messages.kvb", "-p", "D:\\A"}, kLongUsage, "dryrun"},
      {"argument to a long option",
       {"--no-progress=yes", "-f", "messages.kvb", "-p", "D:\\A"},
       kLongUsage,
       "no-progress"},
      {"dry run without a mode", {"-n"}, kLongUsage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    if (c.errPart.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
      EXPECT_EQ(r.err.rfind(kBin + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Snapshot(dir.path), before);
  }
#ifndef _WIN32
  // The GNU scanner's own wording.
  ScratchDir dir;
  EXPECT_EQ(Kvfix(dir.path, {"--bogus"}).err, kBin + ": unrecognized option '--bogus'\n");
#endif
}

// "/?", as cmd.exe users ask for help, is no option: where the run ends in
// the usage line, the help follows on standard error, and standard output
// and the status stay the usage line's; elsewhere it changes nothing.
TEST(LongOptions, SlashQuestionMarkAddsTheHelpWhereTheUsageLineIs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"alone", {"/?"}, kLongUsage, kLongHelp, 0},
      {"after other arguments", {"-d", "Box", "/?"}, kLongUsage, kLongHelp, 0},
      {"a check of nothing", {"--check", "/?"}, kLongUsage, kLongHelp, 2},
      {"a restore of nothing", {"--restore", "/?"}, kLongUsage, kLongHelp, 0},
      {"after -h", {"-h", "/?"}, kHelp, "", 0},
      {"with --help", {"/?", "--help"}, kLongHelp, "", 0},
      {"only a text like it", {"/??", "-/?"}, kLongUsage, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    if (c.args.back() == "-/?") {
      // The scanner's diagnostics for the letters of "-/?".
      EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Snapshot(dir.path), before);
  }

  // With a mode, "/?" is an argument that is not an option: the repair
  // runs as without it.
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
  RunResult r = Kvfix(dir.path, {"/?", "-f", "messages.kvb", "-p", "E:\\New"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("It is a KVB file\n", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(dir / "messages.kvb.old"));
}

TEST(DryRun, SingleFileShowsEveryChangeAndWritesNothing) {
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

TEST(DryRun, MailboxRunPrintsTheRealRunsLinesAndLeavesBothTreesAlone) {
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

// A case where the real run meets something in its way, with the fixture
// that sets it up: dir/cwd is the current directory, dir/Box a mailbox with
// the base of PreviewBase() in Inbox, Inbox/sub and Sent.
struct AgreementCase {
  const char* name;
  std::vector<std::string> args;          // run from dir/cwd
  std::string realLine;                   // a line that the real run prints
  bool asNobody;                          // run as nobody (when the super-user runs the tests)
  bool (*setUp)(const std::string& dir);  // false: the case cannot be made here
  const char* kept = nullptr;             // a file below dir that the real run leaves as it is, owner too
};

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
// another user takes the super-user; false otherwise.
bool PlantLeftoverOf(const std::string& dir, int owner) {
  const std::string leftover = dir + "/cwd/messages.tmp";
  return RunningAsRoot() && WriteFileBytes(leftover, "left by another user\n") &&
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

// Folders on another file system that the cases below made, removed at the
// end.
std::vector<std::string> gElsewhere;

// Every place where a real run would fail is named the same way by a dry
// run, before any copy is made, and the dry run reaches the same bases.
TEST(DryRun, AgreesWithTheRealRunWhereverItWouldFail) {
  const std::string inbox = "../Box" + kSep + "Inbox";
  const std::string longName(255, 'm');
  const std::vector<AgreementCase> cases = {
      {"messages.tmp is a directory",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       false,
       [](const std::string& dir) { return MakeMailbox(dir) && fs::create_directory(dir + "/cwd/messages.tmp"); }},
      {"backup name taken",
       {"-a", "../Box"},
       "Processing file: " + inbox + kSep + "messages.kvb\n",
       false,
       [](const std::string& dir) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/Box/Inbox/messages.kvb.old", "x");
       }},
      {"the base is messages.tmp",
       {"-f", "messages.tmp", "-p", "E:\\New"},
       "Input and output are the same file: messages.tmp\n",
       false,
       [](const std::string& dir) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/messages.tmp", PreviewBase());
       }},
      {"a base hard-linked into Sent",
       {"-a", "../Box"},
       "Processing file: ../Box" + kSep + "Sent" + kSep + "messages.kvb\n",
       false,
       [](const std::string& dir) {
         if (!MakeMailbox(dir)) return false;
         fs::remove(dir + "/Box/Sent/messages.kvb");
         std::error_code error;
         fs::create_hard_link(dir + "/Box/Inbox/messages.kvb", dir + "/Box/Sent/messages.kvb", error);
         return !error;
       }},
#ifndef _WIN32
      {"a 255-byte base name",
       {"-f", longName, "-p", "E:\\New"},
       "Can't rename " + longName + " to " + longName + ".old: File name too long\n",
       false,
       [](const std::string& dir) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/" + std::string(255, 'm'), PreviewBase());
       }},
      // The name beside the base that the repair passes through: taken by
      // a directory, it is passed over with a line; no room for it fails.
      {"the name beside the base is a directory",
       {"-a", "../Box"},
       "Leftover " + inbox + kSep + "messages.kvb.kvfix.tmp from an interrupted run, not removed\n",
       false,
       [](const std::string& dir) {
         return MakeMailbox(dir) && fs::create_directory(dir + "/Box/Inbox/messages.kvb.kvfix.tmp");
       }},
      {"across file systems, the name beside the base is a directory",
       {"-a", "../Box"},
       "Leftover " + inbox + kSep + "messages.kvb.kvfix.tmp from an interrupted run, not removed\n",
       false,
       [](const std::string& dir) {
         // The mailbox lies on another file system, reached through a link.
         const std::string elsewhere = MakeDirElsewhere(dir);
         if (elsewhere.empty()) return false;
         gElsewhere.push_back(elsewhere);
         if (!MakeMailbox(dir)) return false;
         fs::copy(dir + "/Box", elsewhere + "/Box", fs::copy_options::recursive);
         fs::remove_all(dir + "/Box");
         std::error_code error;
         fs::create_directory_symlink(elsewhere + "/Box", dir + "/Box", error);
         return !error && fs::create_directory(elsewhere + "/Box/Inbox/messages.kvb.kvfix.tmp");
       }},
      {"a 250-byte base name: room for .old, none for the name beside it",
       {"-f", std::string(250, 'm'), "-p", "E:\\New"},
       "Can't rename messages.tmp to " + std::string(250, 'm') + ": File name too long\n",
       false,
       [](const std::string& dir) {
         return MakeMailbox(dir) && WriteFileBytes(dir + "/cwd/" + std::string(250, 'm'), PreviewBase());
       }},
      {"current directory not writable",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       true,
       [](const std::string& dir) {
         if (!MakeMailbox(dir) || !HandOver(dir)) return false;
         MakeReadOnly(dir + "/cwd");
         return true;
       }},
      {"read-only mailbox",
       {"-a", "../Box"},
       "Can't rename " + inbox + kSep + "messages.kvb to " + inbox + kSep + "messages.kvb.old: Permission denied\n",
       true,
       [](const std::string& dir) {
         if (!MakeMailbox(dir) || !HandOver(dir)) return false;
         MakeReadOnly(dir + "/Box");
         return true;
       }},
      // A leftover that may not be removed: another user's, in a sticky
      // current directory (needs the super-user to set up).
      {"another user's leftover messages.tmp, the super-user runs",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       false,
       [](const std::string& dir) { return MakeMailbox(dir) && PlantLeftoverOf(dir, kNobodyId); },
       "cwd/messages.tmp"},
      {"another user's leftover messages.tmp in a sticky directory, a user runs",
       {"-a", "../Box"},
       "Can't create file messages.tmp\n",
       true,
       [](const std::string& dir) { return MakeMailbox(dir) && HandOver(dir) && PlantLeftoverOf(dir, kNobodyId - 1); },
       "cwd/messages.tmp"},
#endif
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dryDir;
    ScratchDir realDir;
    if (!c.setUp(dryDir.path) || !c.setUp(realDir.path)) {
      std::printf("skipped: %s cannot be set up here\n", c.name);
      continue;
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
  for (const std::string& elsewhere : gElsewhere) fs::remove_all(elsewhere);
  gElsewhere.clear();
}

// --summary adds one last line to a real run and changes nothing else: not
// its other lines, not its status, not a dry run.
TEST(Summary, CountsWhatBecameOfEveryBase) {
  ScratchDir dir;
  fs::create_directories(dir / "Box/Inbox/a");
  fs::create_directories(dir / "Box/Inbox/b");
  fs::create_directories(dir / "Box/Sent");
  fs::create_directories(dir / "Box/Attach");
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/a/messages.kvb", PreviewBase()));  // 4 values change
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/b/messages.kvb", "not a base"));   // fails, cuts b short
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb",
                             BaseHeaderBytes(32) + MailBytes("X-Content-File: E:\\New\\x.doc\r\n")));
  ScratchDir plainDir;
  fs::copy(dir / "Box", plainDir / "Box", fs::copy_options::recursive);

  const RunResult plain = Kvfix(plainDir.path, {"-a", "Box", "-p", "E:\\New"});
  const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", "E:\\New", "--summary"});
  const std::string last = "Summary: 1 repaired, 1 unchanged, 1 failed, 1 folders cut short; 4 values rewritten\n";
  EXPECT_EQ(r.out, plain.out + last);
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(Snapshot(dir.path), Snapshot(plainDir.path));

  // A rerun finds nothing left to change; a dry run keeps its own summary.
  const RunResult again = Kvfix(dir.path, {"--summary", "-a", "Box", "-p", "E:\\New"});
  EXPECT_NE(again.out.find(
                "Done.\nSummary: 0 repaired, 2 unchanged, 1 failed, 1 folders cut short; 0 values rewritten\n"),
            std::string::npos)
      << again.out;
  const RunResult dry = Kvfix(dir.path, {"--summary", "-n", "-a", "Box", "-p", "E:\\New"});
  EXPECT_EQ(CountLines(dry.out, "Summary: "), 0) << dry.out;
  EXPECT_EQ(CountLines(dry.out, "Dry run: "), 1) << dry.out;

  // Single-file mode: the same line, and its status as without it.
  ASSERT_TRUE(WriteFileBytes(dir / "one.kvb", PreviewBase()));
  const RunResult single = Kvfix(dir.path, {"-f", "one.kvb", "-p", "E:\\New", "--summary"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out,
            "It is a KVB file\nHeader size is 32\nend of file reached!\n"
            "Summary: 1 repaired, 0 unchanged, 0 failed, 0 folders cut short; 4 values rewritten\n");
}

// The advice of the -p warnings: on Windows the form that cmd.exe and
// PowerShell take (double quotes, no backslash before the closing one),
// elsewhere the POSIX shell's.
#ifdef _WIN32
const std::string kDriveAdvice =
    "Give the whole folder, in double quotes for cmd.exe and PowerShell and with no backslash before the closing "
    "one: -p \"D:\\Mail\\Box\\Attach\"\n";
const std::string kBackslashAdvice =
    ". Give it without, in cmd.exe and PowerShell -p \"E:\\New\" (a backslash before the closing quote would be "
    "read as a quote)\n";
#else
const std::string kDriveAdvice = "quote it, -p 'D:\\Mail\\Box\\Attach'\n";
const std::string kBackslashAdvice = "\n";
#endif

// An attachment directory that looks wrong for the mail client gets a
// warning on standard error; standard output, the status and the files are
// those of the same run with a directory that looks right.
TEST(AttachDirWarnings, NameTheDirectoryAndWhatWillBeWritten) {
  struct Case {
    const char* name;
    std::string dir;
    int lines;                       // warning lines
    std::vector<std::string> parts;  // texts of the warnings, in order
  };
  const std::vector<Case> cases = {
      {"drive and backslash", "E:\\New", 0, {}},
      {"a share", "\\\\server\\share\\Attach", 0, {}},
      {"drive without backslash",
       "D:MailBoxAttach",
       1,
       {"Warning: -p D:MailBoxAttach has no backslash after its drive; attachment paths will be written as "
        "D:MailBoxAttach\\NAME. ",
        kDriveAdvice}},
      {"no drive",
       "Attach",
       1,
       {"Warning: -p Attach names no drive (D:\\...) and no share (\\\\server\\share); attachment paths will be "
        "written as Attach\\NAME\n"}},
      {"half a share", "\\\\server", 1, {"Warning: -p \\\\server names no drive"}},
      {"trailing backslash",
       "E:\\New\\",
       1,
       {"Warning: -p E:\\New\\ ends in a backslash; attachment paths will be written as E:\\New\\\\NAME, with two "
        "backslashes before the name" +
        kBackslashAdvice}},
      {"no drive and a trailing backslash",
       "Attach\\",
       2,
       {"Warning: -p Attach\\ names no drive", "Warning: -p Attach\\ ends in a backslash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", PreviewBase()));
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", c.dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 32\nend of file reached!\n");
    std::size_t at = 0;
    for (const std::string& part : c.parts) {
      const std::size_t found = r.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\nin\n" << r.err;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(CountLines(r.err, "Warning: "), c.lines) << r.err;
    EXPECT_EQ(CountLines(r.err, ""), c.lines) << r.err;
  }
  // Not in the option errors, the help or the usage line, where nothing runs.
  ScratchDir dir;
  EXPECT_EQ(Kvfix(dir.path, {"-p", "Attach"}).err, "");
  EXPECT_EQ(Kvfix(dir.path, {"-h", "-f", "b.kvb", "-p", "Attach"}).err, "");
}

#ifndef _WIN32
// Runs kvfix in cwd with standard error (only) on a new pseudo-terminal.
RunResult RunOnTerminal(const std::string& cwd, const std::vector<std::string>& args) {
  return Kvfix(cwd, args, {.err = {Sink::kTerminal}});
}
#endif

#ifndef _WIN32
// Writes a base of about mib MiB at path, of mails large enough that a pass
// over it takes several redraws of the line.
bool GenerateLargeBase(const std::string& path, unsigned long long mib) {
  GenReport report;
  BaseShape big;
  big.bytes = mib << 20;
  big.minText = 200 * 1024;
  big.maxText = 400 * 1024;
  const bool made = GenerateBase(path, big, &report);
  EXPECT_TRUE(made) << report.failedPath;
  return made;
}
#endif

TEST(Progress, OneLineOnATerminalForALargeBaseOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "pseudo-terminals are POSIX";
#else
  ScratchDir dir;
  ASSERT_TRUE(GenerateLargeBase(dir / "big.kvb", 80));
  ASSERT_TRUE(WriteFileBytes(dir / "small.kvb", PreviewBase()));
  const long long mib = static_cast<long long>(fs::file_size(dir / "big.kvb") >> 20);
  const std::vector<std::string> bigDryRun = {"-n", "-f", "big.kvb", "-p", "E:\\New"};

  // Standard error on a pipe: no line, as for every script.
  RunResult piped = Kvfix(dir.path, bigDryRun);
  EXPECT_EQ(piped.err, "");

  // On a terminal: the line, and standard output as on the pipe.
  RunResult shown = RunOnTerminal(dir.path, bigDryRun);
  EXPECT_EQ(shown.status, piped.status);
  EXPECT_EQ(shown.out, piped.out);
  const std::string first = "\r  0%  0 / " + std::to_string(mib) + " MiB  0.0 MiB/s";
  EXPECT_EQ(shown.terminal.rfind(first, 0), 0u) << shown.terminal;
  EXPECT_EQ(shown.terminal.find('\n'), std::string::npos) << shown.terminal;
  // It ends erased: blanks over the whole line, the cursor at its start.
  ASSERT_GE(shown.terminal.size(), first.size() + 1);
  const std::size_t lastDraw = shown.terminal.rfind("MiB/s");
  const std::size_t lineStart = shown.terminal.rfind('\r', lastDraw);
  const std::size_t width = lastDraw + 5 - lineStart - 1;
  EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - width - 2), "\r" + std::string(width, ' ') + "\r");

  // A real repair shows it the same way.
  RunResult repaired = RunOnTerminal(dir.path, {"-f", "big.kvb", "-p", "E:\\New"});
  EXPECT_EQ(repaired.status, 1);
  EXPECT_EQ(repaired.terminal.rfind(first, 0), 0u) << repaired.terminal;

  // Nothing with --no-progress, in debug mode, or for a small base.
  const std::vector<std::vector<std::string> > quietRuns = {
      {"--no-progress", "-n", "-f", "big.kvb", "-p", "E:\\New"},
      {"-d", "-n", "-f", "big.kvb", "-p", "E:\\New"},
      {"-n", "-f", "small.kvb", "-p", "E:\\New"},
  };
  for (const std::vector<std::string>& args : quietRuns) {
    RunResult quiet = RunOnTerminal(dir.path, args);
    EXPECT_EQ(quiet.terminal, "") << args[0];
    EXPECT_EQ(quiet.status, 1);
  }
#endif
}

// In mailbox mode the line shows the whole mailbox, once it holds 64 MiB or
// more: every base, small ones too, with "base N of M", the bytes of all of
// them and the time left.
TEST(Progress, AMailboxLineForALargeMailbox) {
#ifdef _WIN32
  GTEST_SKIP() << "pseudo-terminals are POSIX";
#else
  ScratchDir dir;
  for (const char* folder : {"Box/Inbox/a", "Box/Inbox/b", "Box/Sent", "Box/Attach"})
    fs::create_directories(dir / folder);
  ASSERT_TRUE(GenerateLargeBase(dir / "Box/Inbox/a/messages.kvb", 70));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/b/messages.kvb", PreviewBase()));
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb", PreviewBase()));
  const long long total = static_cast<long long>(fs::file_size(dir / "Box/Inbox/a/messages.kvb") +
                                                 2 * fs::file_size(dir / "Box/Sent/messages.kvb"));
  const std::vector<std::string> dryRun = {"-n", "-a", "Box", "-p", "E:\\New"};

  const RunResult piped = Kvfix(dir.path, dryRun);
  EXPECT_EQ(piped.err, "");
  const RunResult shown = RunOnTerminal(dir.path, dryRun);
  EXPECT_EQ(shown.status, piped.status);
  EXPECT_EQ(shown.out, piped.out);
  // The mailbox is listed for the line before the pass that brings the
  // bytes passed to 64 MiB, the large base's: the line starts there, and
  // since each base's lines on the pipe erase it, it is drawn at the start
  // of that base and of every base after it.
  int large = 0;
  const std::vector<std::string> lines = OutputLines(piped.out);
  for (int n = 0; const std::string& line : lines) {
    if (line.rfind("Processing file: ", 0) != 0) continue;
    ++n;
    if (line == "Processing file: Box/Inbox/a/messages.kvb") large = n;
  }
  ASSERT_GT(large, 0) << piped.out;
  const std::string ofTotal = " / " + std::to_string(total >> 20) + " MiB  ";
  for (int n = 1; n <= 3; ++n) {
    const std::string drawn = "\rbase " + std::to_string(n) + " of 3  ";
    EXPECT_EQ(shown.terminal.find(drawn) != std::string::npos, n >= large) << drawn << "\n" << shown.terminal;
  }
  EXPECT_NE(shown.terminal.find(ofTotal), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find(" left"), std::string::npos) << shown.terminal;
  EXPECT_EQ(shown.terminal.find('\n'), std::string::npos) << shown.terminal;
  EXPECT_EQ(shown.terminal.find("MiB/s"), std::string::npos) << shown.terminal;

  // Standard output into a file or the null device: no text of the run can
  // reach the terminal, so the line stands from base to base and is erased
  // once, at the end.
  const std::string outFile = dir / "out.txt";
  for (const std::string& out : {outFile, std::string("/dev/null")}) {
    SCOPED_TRACE(out);
    const RunResult apart = Kvfix(dir.path, dryRun, {.out = {Sink::kFile, out}, .err = {Sink::kTerminal}});
    EXPECT_EQ(apart.status, piped.status);
    if (out == outFile) {
      EXPECT_EQ(ReadFileBytes(outFile), piped.out);
    }
    EXPECT_EQ(apart.terminal.rfind("\rbase " + std::to_string(large) + " of 3  ", 0), 0u) << apart.terminal;
    EXPECT_EQ(ProgressErasures(apart.terminal), 1) << apart.terminal;
    EXPECT_EQ(apart.terminal.back(), '\r') << apart.terminal;
  }

  // Nothing with --no-progress, or for a mailbox below 64 MiB.
  EXPECT_EQ(RunOnTerminal(dir.path, {"--no-progress", "-n", "-a", "Box", "-p", "E:\\New"}).terminal, "");
  fs::remove(dir / "Box/Inbox/a/messages.kvb");
  EXPECT_EQ(RunOnTerminal(dir.path, dryRun).terminal, "");
#endif
}

#ifndef _WIN32
// Standard output on a device that takes nothing: kvfix says so once on
// standard error, and the exit status and the files on disk are those of the
// same run with a working standard output.
TEST(WriteError, OnStandardOutputIsToldAndTheStatusStays) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool repairs;  // the base (or every base of the mailbox) is replaced
  };
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, false},
      {"version", {"--version"}, 0, false},
      {"usage line", {}, 0, false},
      {"single base repaired", {"-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, true},
      {"single base with debug lines", {"-d", "-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, true},
      {"single base missing", {"-f", "Box/none.kvb", "-p", "E:\\New"}, 0, false},
      {"dry run", {"-n", "-f", "Box/Inbox/messages.kvb", "-p", "E:\\New"}, 1, false},
      {"mailbox walked", {"-a", "Box", "-p", "E:\\New"}, 0, true},
      {"no mailbox", {"-a", "Box/Inbox", "-p", "E:\\New"}, 1, false},
  };
  const std::string line = std::string("kvfix: write error: ") + std::strerror(ENOSPC) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool full : {false, true}) {
      ScratchDir dir;
      for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "out"}) fs::create_directories(dir / folder);
      ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", PreviewBase()));
      ASSERT_TRUE(WriteFileBytes(dir / "out/lines", ""));
      RunResult r = Kvfix(dir.path, c.args, {.out = {Sink::kFile, full ? "/dev/full" : dir / "out/lines"}});
      EXPECT_EQ(r.err, full ? line : "") << (full ? "/dev/full" : "a file");
      EXPECT_EQ(r.status, c.status) << (full ? "/dev/full" : "a file");
      EXPECT_EQ(ReadFileBytes(dir / "Box/Inbox/messages.kvb") != PreviewBase(), c.repairs);
      EXPECT_EQ(Exists(dir / "Box/Inbox/messages.kvb.old"), c.repairs);
      if (!full) {
        EXPECT_NE(ReadFileBytes(dir / "out/lines"), "");
      }
    }
  }
}
#endif

}  // namespace
