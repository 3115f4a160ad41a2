// Outside actors: kvfix is not alone on the machine. Every row of the table
// runs the real binary while a second process is at work (another kvfix in
// the same current directory, an attacker of another user, a program that
// swaps the repaired copy or a folder, a watcher of the base path, kills
// during the copy beside the base) or from an odd start state (closed
// standard descriptors, a file-size limit), and states its invariant.
//
// This is the stage that the rows share: scratch trees and their logs, the
// bases and what becomes of them, second processes and their tally, and the
// one test that runs a row. Each actors_*_test.cc file holds the rows of one
// kind of actor and adds them to the table (Rows/OutsideActors), so that a
// row is named Rows/OutsideActors.KeepEveryBaseAndEveryOtherFile/ROW
// whichever file holds it.
//
// Timing-based rows repeat their race often enough that a run without the
// protection fails them; rows the machine cannot run are skipped with their
// reason. KVFIX_ACTORS_BINARY, when set, names another kvfix to put through
// the same rows.
#ifndef KVFIX_TESTS_RELIABILITY_ACTORS_STAGE_H_
#define KVFIX_TESTS_RELIABILITY_ACTORS_STAGE_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace actors {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const char* const kAttach = "D:\\Mail\\New\\Attach";
inline const std::string kWaitLine = "Waiting for another kvfix run in this directory to finish\n";

// Seconds after which a run counts as hung and is killed.
inline constexpr int kHangSeconds = 60;

// Bases of the rows that need a run to last a while; the sanitizer build
// is several times slower and takes smaller ones.
inline constexpr std::uint64_t kLargeBaseMib = KVFIX_ACTORS_BASE_MIB;

// The kvfix that the rows run: KVFIX_ACTORS_BINARY when set, else this
// build's.
const char* Binary();

// --- Processes -----------------------------------------------------------------

// A scratch tree that other users can reach, and the logs of its runs.
struct Stage {
  ScratchDir dir;
  std::string program = Binary();
  Stage() {
    chmod(dir.path.c_str(), 0755);
    fs::create_directories(dir / "log");
  }
  // A run of kvfix, its output and errors in the log files of that name;
  // one that takes longer than kHangSeconds is killed as hung.
  Launch Kvfix(const std::string& cwd, const std::vector<std::string>& args, const std::string& log = "run") const {
    return {.program = program,
            .args = args,
            .cwd = cwd,
            .out = {Sink::kFile, dir / ("log/" + log + ".out")},
            .err = {Sink::kFile, dir / ("log/" + log + ".err")},
            .hangSeconds = kHangSeconds};
  }
  std::string Out(const std::string& log = "run") const { return ReadFileBytes(dir / ("log/" + log + ".out")); }
  std::string Err(const std::string& log = "run") const { return ReadFileBytes(dir / ("log/" + log + ".err")); }
};

// The base "work/b.kvb" of a stage, its folder made: where most rows put
// the base they repair.
std::string WorkBase(const Stage& stage);

// A folder on another file system than near, removed with its holder.
struct Elsewhere {
  std::string path;
  explicit Elsewhere(const std::string& near) : path(MakeDirElsewhere(near)) {}
  ~Elsewhere() {
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
};

// --- Bases -----------------------------------------------------------------------

// A base and its repair, as a lone kvfix run makes it.
struct Model {
  std::string original;
  std::string repaired;
};

// The model of the base whose bytes original are.
Model ModelOf(const Stage& stage, const std::string& original);

// The model of a generated base of mib MiB whose values all change.
Model MakeModel(const Stage& stage, std::uint64_t seed, std::uint64_t mib);

// The invariant for one base: a regular file holding its original with no
// backup beside it, or its own repair with the original as its backup. A
// run killed between making the backup and the rename leaves the original
// under both names, which loses nothing either.
// Returns a description of what is wrong, or "".
std::string Intact(const std::string& base, const Model& m);

// The end of a repair that ran through: the base is its own repair, the
// original its backup. Returns a description of what is wrong, or "".
std::string Repaired(const std::string& base, const Model& m);

// The state of a file that no run may change.
struct Untouched {
  std::string path;
  std::string bytes;
  struct stat status {};
  explicit Untouched(const std::string& p) : path(p), bytes(ReadFileBytes(p)) { lstat(p.c_str(), &status); }
  std::string Changed() const {
    struct stat now {};
    if (lstat(path.c_str(), &now) != 0) return path + " is gone";
    if (now.st_mode != status.st_mode) return path + " has other permissions";
    if (now.st_uid != status.st_uid || now.st_gid != status.st_gid) return path + " has another owner";
    if (ReadFileBytes(path) != bytes) return path + " has other bytes";
    return "";
  }
};

// The names in folder, "." and ".." left out.
std::vector<std::string> NamesIn(const std::string& folder);

// A small base outside the mailbox that a repair would change.
std::string OutsideBase();

// Writes a base of about mib MiB at path, of mails large enough that a pass
// over it takes several redraws of the progress line.
bool GenerateLargeBase(const std::string& path, unsigned long long mib);

// --- Second processes ---------------------------------------------------------------

// Forks a process that runs body in cwd as userId (-1: as the tests run)
// with the primary group groupId (-1: the group of the same number), until
// it returns or is killed.
pid_t StartActor(const std::string& cwd, int userId, void (*body)(const std::string&), const std::string& arg,
                 int groupId = -1);

void StopActor(pid_t pid);

// Makes the symbolic link name to target for an attacker; a link that cannot
// be made is said on standard error, since the row then proves nothing.
void PlantLink(const char* target, const char* name);

bool IsRegularFile(const char* name);

// Counters that forked actors share with the test.
struct Tally {
  std::atomic<long> hits{0};
  std::atomic<long> misses{0};
};

// The tally of the running row, in memory shared with its actors.
extern Tally* tally;

void ResetTally();

// True when out ends with line.
bool EndsWith(const std::string& out, const std::string& line);

// A run with standard output and standard error on one pseudo-terminal;
// what it showed there, in the order the terminal got it, is its terminal.
RunResult RunOnTerminal(const Stage& stage, const std::string& cwd, const std::vector<std::string>& args);

// --- The rows ----------------------------------------------------------------------

struct Row {
  const char* name;
  const char* invariant;
  void (*run)();
};

void PrintTo(const Row& row, std::ostream* os);

// The test that runs a row; each file of rows instantiates it as
//   INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows), RowName);
class OutsideActors : public testing::TestWithParam<Row> {};

// A row's case is named by the row.
std::string RowName(const testing::TestParamInfo<Row>& param);

}  // namespace actors

#endif  // KVFIX_TESTS_RELIABILITY_ACTORS_STAGE_H_
