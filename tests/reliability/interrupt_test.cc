// Interrupted runs end cleanly: SIGINT, SIGTERM or SIGHUP during the pass,
// during the wait for another run's claim, or during the put-in-place
// leave no name of the run behind (no partial "messages.tmp"), erase the
// progress line, say what the base is, and end the run by that signal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kAttach = "D:\\Mail\\New\\Attach";

// The base of the rows: large enough for a progress line and for a signal
// to come while its pass runs; its bytes and their repair.
struct Model {
  std::string original;
  std::string repaired;
};

const Model& TheModel() {
  static const Model model = [] {
    Model m;
    ScratchDir dir;
    BaseShape shape;
    shape.seed = 29;
    shape.bytes = static_cast<std::uint64_t>(KVFIX_INTERRUPT_BASE_MIB) << 20;
    shape.mix = AttachMix::kRewriteAll;
    GenReport report;
    EXPECT_TRUE(GenerateBase(dir / "b.kvb", shape, &report)) << report.failedPath;
    m.original = ReadFileBytes(dir / "b.kvb");
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", kAttach});
    EXPECT_EQ(r.status, 1) << r.out;
    m.repaired = ReadFileBytes(dir / "b.kvb");
    return m;
  }();
  return model;
}

// Where the signal comes.
enum class When {
  kPass,       // while the pass writes messages.tmp
  kWait,       // while the run waits for another run's claim on messages.tmp
  kPutInPlace  // inside the put-in-place (raised by the crash shim at its first rename)
};

struct InterruptCase {
  const char* name;
  int signal;
  When when;
  bool terminal;  // standard output and error on a terminal: the progress line stands there
};

const InterruptCase kCases[] = {
    {"SIGINT during the pass", SIGINT, When::kPass, false},
    {"SIGTERM during the pass", SIGTERM, When::kPass, false},
    {"SIGHUP during the pass", SIGHUP, When::kPass, false},
    {"SIGINT during the pass, on a terminal", SIGINT, When::kPass, true},
    {"SIGTERM while waiting for another run", SIGTERM, When::kWait, false},
    {"SIGINT during the put-in-place", SIGINT, When::kPutInPlace, false},
};

// Waits until path is a file with bytes in it; false after 30 s.
bool WaitForBytes(const std::string& path) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  struct stat status {};
  while (!(stat(path.c_str(), &status) == 0 && status.st_size > 0)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(Interrupted, TheRunRemovesItsNamesSaysWhatTheBaseIsAndEndsByTheSignal) {
  const Model& model = TheModel();
  ASSERT_FALSE(HasFailure());
  for (const InterruptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir logs;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "cwd");
    ASSERT_TRUE(WriteFileBytes(dir / "work/b.kvb", model.original));
    Launch launch{.program = KVFIX_BINARY, .args = {"-f", "../work/b.kvb", "-p", kAttach}, .cwd = dir / "cwd"};
    if (c.terminal) {
      launch.out = {Sink::kTerminal, ""};
      launch.err = {Sink::kTerminal, ""};
    } else {
      launch.err = {Sink::kFile, logs / "err"};
    }
    int claim = -1;
    if (c.when == When::kWait) {
      // The claim of another run: a lock on its private messages.tmp.
      claim = open((dir / "cwd/messages.tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(claim, 0);
      ASSERT_EQ(flock(claim, LOCK_EX), 0);
    }
    if (c.when == When::kPutInPlace) {
      launch.env = {{"KVFIX_CRASH_AT", "after-rename"}, {"KVFIX_CRASH_SIGNAL", std::to_string(c.signal)}};
      launch.preload = KVFIX_CRASH_SHIM;
    }
    const TreeSnapshot before = Snapshot(dir.path);
    Process p = Start(launch);
    ASSERT_GT(p.pid, 0);
    if (c.when == When::kPass) {
      ASSERT_TRUE(WaitForBytes(dir / "cwd/messages.tmp"));
      kill(p.pid, c.signal);
    } else if (c.when == When::kWait) {
      ASSERT_TRUE(WaitForBytes(logs / "err"));
      kill(p.pid, c.signal);
    }
    const RunResult r = Finish(&p);
    EXPECT_EQ(r.signal, c.signal) << r.out << r.terminal;
    const std::string text = c.terminal ? r.terminal : r.out;
    const std::string end = c.terminal ? "\r\n" : "\n";
    if (c.when == When::kPutInPlace) {
      EXPECT_NE(text.find("Interrupted; ../work/b.kvb is repaired, as it was before in ../work/b.kvb.old" + end),
                std::string::npos)
          << text;
      EXPECT_TRUE(ReadFileBytes(dir / "work/b.kvb") == model.repaired);
      EXPECT_TRUE(ReadFileBytes(dir / "work/b.kvb.old") == model.original);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir / "work")) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"b.kvb", "b.kvb.old"}));
      EXPECT_FALSE(Exists(dir / "cwd/messages.tmp"));
    } else {
      const std::string line = "Interrupted; ../work/b.kvb is as it was" + end;
      EXPECT_GE(text.size(), line.size());
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), line.size())), line) << text;
      // Nothing of the run is left: the base as it was, no backup, no
      // copy; another run's claim left alone.
      EXPECT_TRUE(Snapshot(dir.path) == before);
    }
    if (c.terminal) {
      EXPECT_GE(ProgressErasures(r.terminal), 1) << r.terminal;
      // No progress text stands after the erasure before the last line.
      const std::size_t last = r.terminal.rfind("MiB");
      EXPECT_TRUE(last == std::string::npos || r.terminal.find("        \r", last) != std::string::npos) << r.terminal;
    }
    if (claim >= 0) close(claim);
  }
}

}  // namespace
