// End-to-end runs with the progress line on a terminal: for a large base,
// and for a large mailbox.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/extensions.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
