// What a terminal shows while the outside world acts: folder names that
// hold line ends and terminal sequences, and the progress line erased before
// a line of a cut-short mail or of a wait for another run.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/actors_stage.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace actors {
namespace {

// Folders whose names hold a line end and a fake last line, and terminal
// control sequences: on a terminal the names show their control bytes as
// escapes, and no line but the run's own says "Done."; into a file the
// output is byte for byte what it was.
void NamesOnATerminal() {
  Stage stage;
  const std::string box = stage.dir / "Box";
  const std::string fake = "x\nDone.\ny";
  const std::string colour = "\x1b]0;title\x07\x1b[31mred";
  for (const std::string& folder :
       {"/Inbox/" + fake, "/Inbox/" + colour, std::string("/Sent"), std::string("/Attach")}) {
    fs::create_directories(box + folder);
  }
  ASSERT_TRUE(WriteFileBytes(box + "/Inbox/" + fake + "/messages.kvb", OutsideBase()));
  ASSERT_TRUE(WriteFileBytes(box + "/Inbox/" + colour + "/messages.kvb", OutsideBase()));
  fs::create_directories(stage.dir / "cwd");
  const std::vector<std::string> args = {"-n", "-a", box, "-p", kAttach};

  RunResult shown = RunOnTerminal(stage, stage.dir / "cwd", args);
  EXPECT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("Processing file: " + box + "/Inbox/x\\nDone.\\ny/messages.kvb\r\n"), std::string::npos)
      << shown.terminal;
  EXPECT_NE(shown.terminal.find("Processing file: " + box + "/Inbox/\\x1B]0;title\\x07\\x1B[31mred/messages.kvb\r\n"),
            std::string::npos)
      << shown.terminal;
  EXPECT_EQ(shown.terminal.find('\x1b'), std::string::npos) << "a control sequence reached the terminal";
  std::size_t doneLines = 0;
  for (std::size_t at = shown.terminal.find("\nDone.\r\n"); at != std::string::npos;
       at = shown.terminal.find("\nDone.\r\n", at + 1)) {
    ++doneLines;
  }
  EXPECT_EQ(doneLines, 1u) << shown.terminal;

  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", args));
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(stage.Out().find("Processing file: " + box + "/Inbox/" + fake + "/messages.kvb\n"), std::string::npos);
  EXPECT_NE(stage.Out().find("Processing file: " + box + "/Inbox/" + colour + "/messages.kvb\n"), std::string::npos);
}

// A base of 64 MiB or more, its progress line on the terminal, ends in a
// cut-short mail: the progress line is erased before the line that says
// so, which starts a line of its own.
void ProgressErasedBeforeALine() {
  Stage stage;
  fs::create_directories(stage.dir / "cwd");
  const std::string base = stage.dir / "cwd/big.kvb";
  ASSERT_TRUE(GenerateLargeBase(base, 72));
  ASSERT_TRUE(WriteFileBytes(base, ReadFileBytes(base) + std::string(20, 'z')));
  RunResult shown = RunOnTerminal(stage, stage.dir / "cwd", {"-f", "big.kvb", "-p", kAttach});
  EXPECT_EQ(shown.status, 1) << shown.terminal;
  const std::string corrupt = "KVB file seems to be corrupt!";
  const std::size_t at = shown.terminal.find(corrupt);
  ASSERT_NE(at, std::string::npos) << shown.terminal;
  ASSERT_NE(shown.terminal.find("MiB/s"), std::string::npos) << "no progress line was drawn";
  // Between the last drawing of the line and the line that follows it:
  // blanks over the whole line and the cursor back at its start.
  const std::size_t lastDraw = shown.terminal.rfind("MiB/s", at);
  ASSERT_NE(lastDraw, std::string::npos) << "no progress line was drawn";
  const std::string between = shown.terminal.substr(lastDraw + 5, at - lastDraw - 5);
  const std::size_t lineEnd = between.find('\n');
  if (lineEnd == std::string::npos) {
    EXPECT_TRUE(std::regex_match(between, std::regex(" *\r +\r"))) << "the line ran into the progress line";
  }
}

// True when /proc/locks shows a lock that process pid waits for; false
// after kHangSeconds without one.
bool WaitsForALock(pid_t pid) {
  const std::string waiter = " " + std::to_string(pid) + " ";
  for (auto end = Clock::now() + std::chrono::seconds(kHangSeconds); Clock::now() < end;) {
    std::istringstream locks(ReadFileBytes("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(waiter) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Another run holds the current directory's copy (this process holds its
// lock) while the progress line of a 72 MiB base stands on the terminal:
// the line is erased before the line that says the run waits, which
// starts a line of its own.
void ProgressErasedBeforeTheWait() {
  Stage stage;
  fs::create_directories(stage.dir / "cwd");
  ASSERT_TRUE(GenerateLargeBase(stage.dir / "cwd/big.kvb", 72));
  const std::string copy = stage.dir / "cwd/messages.tmp";
  const int held = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-f", "big.kvb", "-p", kAttach});
  l.out = l.err = {Sink::kTerminal};
  Process run = Start(l);
  bool waited = false;
  std::thread release([&] {
    waited = WaitsForALock(run.pid);
    close(held);
  });
  const RunResult shown = Finish(&run);
  release.join();
  EXPECT_TRUE(waited) << "the run never waited for the copy";
  EXPECT_EQ(shown.status, 1) << shown.terminal;
  const std::size_t at = shown.terminal.find("Waiting for another kvfix run in this directory to finish\r\n");
  ASSERT_NE(at, std::string::npos) << shown.terminal;
  const std::size_t lastDraw = shown.terminal.rfind("MiB/s", at);
  ASSERT_NE(lastDraw, std::string::npos) << "no progress line was drawn before the wait";
  const std::string between = shown.terminal.substr(lastDraw + 5, at - lastDraw - 5);
  EXPECT_TRUE(std::regex_match(between, std::regex(" *\r +\r"))) << "the wait ran into the progress line";
}

const Row kRows[] = {
    {"NamesOnATerminal",
     "folders named with a line end and a fake Done., and with terminal sequences: escaped on a terminal, byte for "
     "byte into a file",
     NamesOnATerminal},
    {"ProgressErasedBeforeALine",
     "a cut-short mail at the end of a 72 MiB base on a terminal: the progress line is erased before its line",
     ProgressErasedBeforeALine},
    {"ProgressErasedBeforeTheWait",
     "another run holds the current directory's copy while a 72 MiB base's line stands on the terminal: the line "
     "is erased before the line that says the run waits",
     ProgressErasedBeforeTheWait},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);

}  // namespace actors
