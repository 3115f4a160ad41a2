// End-to-end runs of the extensions around the repair: the long options, the
// dry run, and the progress line on a terminal.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/gen/gen.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string kBin = KVFIX_BINARY;
const std::string kLongHelp =
    kHelp +
    "Further options:\n"
    "   -n, --dry-run             - show what a repair would change; write nothing\n"
    "       --no-progress         - no progress line on a terminal\n"
    "       --check               - read the bases of -f or -a and report what is wrong; write nothing\n"
    "       --attach-folder DIR   - with --check: the local attachment folder to look the files up in\n"
    "       --restore             - put the latest backup of each base of -f or -a back, if unchanged\n"
    "       --help                - this help\n"
    "       --version             - print the version\n";

const std::string kVersion = std::string("kvfix ") + KVFIX_VERSION +
                             "\n"
                             "Copyright (C) 2026 the kvfix authors\n"
                             "License MIT: <https://opensource.org/licenses/MIT>\n";

RunResult Kvfix(const std::string& cwd, const std::vector<std::string>& args, RunOptions options = {}) {
  options.cwd = cwd;
  return RunProgram(KVFIX_BINARY, args, options);
}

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
      {"argument to a long option", {"--no-progress=yes", "-f", "messages.kvb", "-p", "D:\\A"}, kLongUsage,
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

TEST(DryRun, NamesWhereTheRealRunWouldFail) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // made before the run
    std::string failLine;
    bool passRuns;  // the copy pass reads the base
  };
  const std::vector<Case> cases = {
      {"backup name taken", {"-n", "-f", "b.kvb", "-p", "E:\\New"}, {"b.kvb.old"},
       "Would fail: Can't rename b.kvb to b.kvb.old: the backup name is taken\n", true},
      {"the base is the temporary output", {"-n", "-f", "messages.tmp", "-p", "E:\\New"}, {},
       "Would fail: Input and output are the same file: messages.tmp\n", true},
      {"missing base", {"-n", "-f", "none.kvb", "-p", "E:\\New"}, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", PreviewBase()));
    ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", PreviewBase()));
    for (const std::string& f : c.files) ASSERT_TRUE(WriteFileBytes(dir / f, "taken"));
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir.path, c.args);
    if (c.passRuns) {
      EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 32\n" + kPreviewLines + "end of file reached!\n" +
                           c.failLine + "Dry run: 1 bases, 5 mails, 3 to rewrite, 4 values; nothing was written\n");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.out,
                "File none.kvb not found\nDry run: 0 bases, 0 mails, 0 to rewrite, 0 values; nothing was written\n");
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(Snapshot(dir.path), before);
  }
}

TEST(DryRun, MailboxRunPrintsTheRealRunsLinesAndLeavesBothTreesAlone) {
  ScratchDir dir;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(dir / "Box", MailboxShape{.seed = 7, .folders = 5, .mails = 6, .depth = 3}, &report))
      << report.failedPath;
  ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb.old", "an earlier backup"));
  ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", "leftover"));
  const TreeSnapshot before = Snapshot(dir.path);

  RunResult dry = Kvfix(dir.path, {"-a", "Box", "-n"});
  EXPECT_EQ(Snapshot(dir.path), before);
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(CountLines(dry.out, "Would fail: "), 1) << dry.out;
  EXPECT_NE(dry.out.find("Would fail: Can't rename Box" + kSep + "Sent" + kSep + "messages.kvb to Box" + kSep + "Sent" +
                         kSep + "messages.kvb.old: the backup name is taken\n"),
            std::string::npos)
      << dry.out;
  const int values = CountLines(dry.out, "Would rewrite: ");
  EXPECT_GT(values, 0);
  const std::string summary = "Dry run: " + std::to_string(report.bases) + " bases, " +
                              std::to_string(report.mails) + " mails, ";
  EXPECT_NE(dry.out.find(summary), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(" to rewrite, " + std::to_string(values) + " values; nothing was written\n"),
            std::string::npos)
      << dry.out;

  // The real run on the same tree prints the same lines, save the preview
  // and the one refused replacement.
  fs::remove(dir / "messages.tmp");
  RunResult real = Kvfix(dir.path, {"-a", "Box"});
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(CountLines(real.out, "Can't rename "), 1) << real.out;
  EXPECT_EQ(LinesWithout(dry.out, {"Would rewrite: ", "Would fail: ", "Dry run: "}),
            LinesWithout(real.out, {"Can't rename "}));

  // After the repair a dry run finds nothing left to change, and every
  // base's backup in the way.
  const TreeSnapshot repaired = Snapshot(dir.path);
  RunResult again = Kvfix(dir.path, {"--dry-run", "-a", "Box"});
  EXPECT_EQ(Snapshot(dir.path), repaired);
  EXPECT_EQ(CountLines(again.out, "Would rewrite: "), 0);
  EXPECT_EQ(CountLines(again.out, "Would fail: "), static_cast<int>(report.bases));
  EXPECT_NE(again.out.find(summary + "0 to rewrite, 0 values; nothing was written\n"), std::string::npos)
      << again.out;
}

TEST(DryRun, WorksOnAReadOnlyMailboxAndAnUnwritableCurrentDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permissions";
#else
  struct Case {
    const char* name;
    bool cwdWritable;
    std::string failLine;
  };
  const Case cases[] = {
      {"read-only mailbox", true, "Would fail: Can't rename ../Box/Inbox/messages.kvb to "
                                  "../Box/Inbox/messages.kvb.old: the folder cannot be written\n"},
      {"unwritable current directory", false,
       "Would fail: Can't create file messages.tmp: the current directory cannot be written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "Box/Inbox");
    fs::create_directories(dir / "Box/Sent");
    fs::create_directories(dir / "Box/Attach");
    fs::create_directories(dir / "cwd");
    ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", PreviewBase()));
    ASSERT_TRUE(HandOver(dir.path));
    MakeReadOnly(dir / "Box");
    if (!c.cwdWritable) MakeReadOnly(dir / "cwd");
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir / "cwd", {"-n", "-a", "../Box", "-p", "E:\\New"},
                        {.userId = RunningAsRoot() ? kNobodyId : -1});
    EXPECT_EQ(r.out,
              "Check mailbox '../Box': directory exist\n\\\\Inbox directory exist.\n\\\\Sent directory exist.\n"
              "\\\\Attach directory exist.\nProcessing file: ../Box/Inbox/messages.kvb\nIt is a KVB file\n"
              "Header size is 32\n" +
                  kPreviewLines + "end of file reached!\n" + c.failLine +
                  "Done.\nDry run: 1 bases, 5 mails, 3 to rewrite, 4 values; nothing was written\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Snapshot(dir.path), before);
  }
#endif
}

#ifndef _WIN32
// What a run with standard error on a pseudo-terminal printed.
struct TerminalRun {
  int status = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal
};

// Runs kvfix in cwd with standard error (only) on a new pseudo-terminal.
TerminalRun RunOnTerminal(const std::string& cwd, const std::vector<std::string>& args) {
  TerminalRun result;
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  int outPipe[2];
  if (pipe(outPipe) != 0) return result;
  std::vector<std::string> argvText = {kBin};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    dup2(outPipe[1], 1);
    dup2(slave, 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(master);
    close(slave);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  close(outPipe[1]);
  ReadBothToEnd(outPipe[0], &result.out, master, &result.terminal);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}
#endif

TEST(Progress, OneLineOnATerminalForALargeBaseOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "pseudo-terminals are POSIX";
#else
  ScratchDir dir;
  GenReport report;
  BaseShape big;
  big.bytes = 80ULL << 20;
  big.minText = 200 * 1024;
  big.maxText = 400 * 1024;
  ASSERT_TRUE(GenerateBase(dir / "big.kvb", big, &report)) << report.failedPath;
  ASSERT_TRUE(WriteFileBytes(dir / "small.kvb", PreviewBase()));
  const long long mib = static_cast<long long>(fs::file_size(dir / "big.kvb") >> 20);
  const std::vector<std::string> bigDryRun = {"-n", "-f", "big.kvb", "-p", "E:\\New"};

  // Standard error on a pipe: no line, as for every script.
  RunResult piped = Kvfix(dir.path, bigDryRun);
  EXPECT_EQ(piped.err, "");

  // On a terminal: the line, and standard output as on the pipe.
  TerminalRun shown = RunOnTerminal(dir.path, bigDryRun);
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
  TerminalRun repaired = RunOnTerminal(dir.path, {"-f", "big.kvb", "-p", "E:\\New"});
  EXPECT_EQ(repaired.status, 1);
  EXPECT_EQ(repaired.terminal.rfind(first, 0), 0u) << repaired.terminal;

  // Nothing with --no-progress, in debug mode, or for a small base.
  const std::vector<std::vector<std::string>> quietRuns = {
      {"--no-progress", "-n", "-f", "big.kvb", "-p", "E:\\New"},
      {"-d", "-n", "-f", "big.kvb", "-p", "E:\\New"},
      {"-n", "-f", "small.kvb", "-p", "E:\\New"},
  };
  for (const std::vector<std::string>& args : quietRuns) {
    TerminalRun quiet = RunOnTerminal(dir.path, args);
    EXPECT_EQ(quiet.terminal, "") << args[0];
    EXPECT_EQ(quiet.status, 1);
  }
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
      {"mailbox walked", {"-a", "Box"}, 0, true},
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
      RunOptions options;
      options.outFile = full ? "/dev/full" : dir / "out/lines";
      RunResult r = Kvfix(dir.path, c.args, options);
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
