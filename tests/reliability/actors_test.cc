// Outside actors: kvfix is not alone on the machine. Every row of the table
// runs the real binary while a second process is at work (another kvfix in
// the same current directory, an attacker of another user, a program that
// swaps the repaired copy or a folder, a watcher of the base path, kills
// during the copy beside the base) or from an odd start state (closed
// standard descriptors, a file-size limit), and states its invariant.
//
// Timing-based rows repeat their race often enough that a run without the
// protection fails them; rows the machine cannot run are skipped with their
// reason. KVFIX_ACTORS_BINARY, when set, names another kvfix to put through
// the same rows.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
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
const std::string kWaitLine = "Waiting for another kvfix run in this directory to finish\n";

// Seconds after which a run counts as hung and is killed.
constexpr int kHangSeconds = 60;

// Bases of the rows that need a run to last a while; the sanitizer build
// is several times slower and takes smaller ones.
constexpr std::uint64_t kLargeBaseMib = KVFIX_ACTORS_BASE_MIB;

const char* Binary() {
  const char* other = std::getenv("KVFIX_ACTORS_BINARY");
  return other != nullptr && *other != '\0' ? other : KVFIX_BINARY;
}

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
std::string WorkBase(const Stage& stage) {
  fs::create_directories(stage.dir / "work");
  return stage.dir / "work/b.kvb";
}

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
Model ModelOf(const Stage& stage, const std::string& original) {
  Model m;
  ScratchDir dir;
  m.original = original;
  EXPECT_TRUE(WriteFileBytes(dir / "b.kvb", original));
  Launch l = stage.Kvfix(dir.path, {"-f", "b.kvb", "-p", kAttach}, "model");
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 1) << stage.Out("model");
  m.repaired = ReadFileBytes(dir / "b.kvb");
  EXPECT_NE(m.repaired, m.original);
  return m;
}

Model MakeModel(const Stage& stage, std::uint64_t seed, std::uint64_t mib) {
  ScratchDir dir;
  BaseShape shape;
  shape.seed = seed;
  shape.bytes = mib << 20;
  shape.mix = AttachMix::kRewriteAll;
  GenReport report;
  EXPECT_TRUE(GenerateBase(dir / "b.kvb", shape, &report)) << report.failedPath;
  return ModelOf(stage, ReadFileBytes(dir / "b.kvb"));
}

// The invariant for one base: a regular file holding its original with no
// backup beside it, or its own repair with the original as its backup. A
// run killed between making the backup and the rename leaves the original
// under both names, which loses nothing either.
// Returns a description of what is wrong, or "".
std::string Intact(const std::string& base, const Model& m) {
  if (fs::symlink_status(base).type() != fs::file_type::regular) return base + " is no regular file";
  const std::string now = ReadFileBytes(base);
  if (!Exists(base + ".old")) return now == m.original ? "" : base + " is changed but has no backup";
  if (now != m.repaired && now != m.original) return base + " has a backup but is neither its repair nor the original";
  return ReadFileBytes(base + ".old") == m.original ? "" : base + ".old is not the original";
}

// The end of a repair that ran through: the base is its own repair, the
// original its backup. Returns a description of what is wrong, or "".
std::string Repaired(const std::string& base, const Model& m) {
  if (fs::symlink_status(base).type() != fs::file_type::regular) return base + " is no regular file";
  if (ReadFileBytes(base) != m.repaired) return base + " is not its own repair";
  return ReadFileBytes(base + ".old") == m.original ? "" : base + ".old is not the original";
}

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
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// --- Second processes ---------------------------------------------------------------

// Forks a process that runs body in cwd as userId (-1: as the tests run)
// with the primary group groupId (-1: the group of the same number), until
// it returns or is killed.
pid_t StartActor(const std::string& cwd, int userId, void (*body)(const std::string&), const std::string& arg,
                 int groupId = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (userId >= 0 && !BecomeUser(userId, groupId)) _exit(127);
  if (chdir(cwd.c_str()) != 0) _exit(127);
  body(arg);
  _exit(0);
}

void StopActor(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Makes the symbolic link name to target for an attacker; a link that cannot
// be made is said on standard error, since the row then proves nothing.
void PlantLink(const char* target, const char* name) {
  if (symlink(target, name) != 0) std::perror("symlink");
}

bool IsRegularFile(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Swaps every repaired copy that appears for a link to target, for ever.
void SwapForLinkForEver(const std::string& target) {
  for (unsigned n = 0;; ++n) {
    if (IsRegularFile("messages.tmp") && rename("messages.tmp", ("stolen." + std::to_string(n)).c_str()) == 0) {
      PlantLink(target.c_str(), "messages.tmp");
    }
    usleep(50);
  }
}

// The same with a FIFO in the copy's place.
void SwapForFifoForEver(const std::string&) {
  for (unsigned n = 0;; ++n) {
    if (IsRegularFile("messages.tmp") && rename("messages.tmp", ("stolen." + std::to_string(n)).c_str()) == 0) {
      mkfifo("messages.tmp", 0666);
    }
    usleep(50);
  }
}

// Waits for the first repaired copy under way (bytes written: the file the
// claim makes before the pass is still empty) and swaps it once, for a link
// to target or (target empty) a FIFO.
void SwapOnce(const std::string& target) {
  struct stat copy {};
  while (!(lstat("messages.tmp", &copy) == 0 && S_ISREG(copy.st_mode) && copy.st_size > 0)) usleep(50);
  if (rename("messages.tmp", "stolen") != 0) return;
  if (target.empty()) {
    mkfifo("messages.tmp", 0666);
  } else {
    PlantLink(target.c_str(), "messages.tmp");
  }
}

// Counters that forked actors share with the test.
struct Tally {
  std::atomic<long> hits{0};
  std::atomic<long> misses{0};
};

// The tally of the running row, in memory shared with its actors.
Tally* tally = nullptr;

void ResetTally() {
  if (tally == nullptr) {
    void* memory = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    tally = new (memory) Tally;
  }
  tally->hits = 0;
  tally->misses = 0;
}

// True when out ends with line.
bool EndsWith(const std::string& out, const std::string& line) {
  return out.size() >= line.size() && out.compare(out.size() - line.size(), line.size(), line) == 0;
}

// --- The rows ----------------------------------------------------------------------

// Repetitions of the race of two runs in one directory.
constexpr int kRaceRepetitions = 40;

// Two runs of one user; with userId >= 0 that user runs them, in a current
// directory of theirs of mode cwdMode; with noLocks as on a file system
// without locks, where neither can claim messages.tmp and both run at once.
void TwoRunsInOneDirectory(int userId, unsigned cwdMode, bool noLocks = false) {
  if (userId >= 0 && !RunningAsRoot()) GTEST_SKIP() << "runs of another user need the tests to run as root";
  Stage stage;
  const Model models[2] = {MakeModel(stage, 11, 2), MakeModel(stage, 12, 3)};
  fs::create_directories(stage.dir / "cwd");
  fs::create_directories(stage.dir / "work");
  if (userId >= 0) {
    ASSERT_EQ(chown((stage.dir / "cwd").c_str(), userId, userId), 0);
    ASSERT_EQ(chown((stage.dir / "work").c_str(), userId, userId), 0);
  }
  ASSERT_EQ(chmod((stage.dir / "cwd").c_str(), cwdMode), 0);
  const std::string bases[2] = {stage.dir / "work/one.kvb", stage.dir / "work/two.kvb"};
  int failures = 0, waited = 0, leftovers = 0;
  std::string firstFailure;
  for (int rep = 0; rep < kRaceRepetitions; ++rep) {
    Process runs[2];
    for (int i = 0; i < 2; ++i) {
      fs::remove(bases[i] + ".old");
      ASSERT_TRUE(WriteFileBytes(bases[i], models[i].original));
      if (userId >= 0) {
        ASSERT_EQ(chown(bases[i].c_str(), userId, userId), 0);
      }
    }
    for (int i = 0; i < 2; ++i) {
      Launch l =
          stage.Kvfix(stage.dir / "cwd", {"-f", "../work/" + fs::path(bases[i]).filename().string(), "-p", kAttach},
                      "run" + std::to_string(i));
      l.userId = userId;
      if (noLocks) l.preload = KVFIX_NO_LOCKS_SHIM;
      runs[i] = Start(l);
    }
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
      RunResult e = Finish(&runs[i]);
      const std::string err = stage.Err("run" + std::to_string(i));
      if (err == kWaitLine) ++waited;
      if (e.hung) wrong += "hung; ";
      if (e.status != 1)
        wrong += "status " + std::to_string(e.status) + ": " + stage.Out("run" + std::to_string(i)) + "; ";
      if (!err.empty() && err != kWaitLine) wrong += "standard error: " + err + "; ";
    }
    for (int i = 0; i < 2; ++i) {
      const std::string why = Repaired(bases[i], models[i]);
      if (!why.empty()) wrong += why + "; ";
    }
    if (Exists(stage.dir / "cwd/messages.tmp")) {
      // Without locks both runs may take the name away at one moment; the
      // one that finds the other's copy puts it back. What stays is then a
      // second name of a repaired base, which the next run removes.
      const bool aBase = fs::equivalent(stage.dir / "cwd/messages.tmp", bases[0]) ||
                         fs::equivalent(stage.dir / "cwd/messages.tmp", bases[1]);
      if (!noLocks || !aBase) wrong += "messages.tmp left; ";
      leftovers += noLocks && aBase;
      fs::remove(stage.dir / "cwd/messages.tmp");
    }
    if (!wrong.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = "repetition " + std::to_string(rep) + ": " + wrong;
    }
  }
  std::printf(
      "two runs in one directory of mode %o%s: %d repetitions, %d failed, %d runs waited, %d left "
      "messages.tmp as a second name of a repaired base\n",
      cwdMode, noLocks ? " without locks" : "", kRaceRepetitions, failures, waited, leftovers);
  EXPECT_EQ(failures, 0) << firstFailure;
  // The runs overlap: the waiting line is seen, once per waiting run; where
  // there are no locks, nobody waits.
  if (noLocks) {
    EXPECT_EQ(waited, 0);
  } else {
    EXPECT_GT(waited, 0);
  }
}

void TwoRunsOfOneUser() { TwoRunsInOneDirectory(-1, 0755); }

// The directory cannot be opened for reading (mode 0300): the runs take
// turns all the same.
void TwoRunsInAWriteOnlyDirectory() { TwoRunsInOneDirectory(kNobodyId, 0300); }

void TwoRunsWithoutLocks() { TwoRunsInOneDirectory(-1, 0755, true); }

// Repetitions of the race of two mailbox walks in one directory.
constexpr int kWalkRaceRepetitions = 8;

// With noLocks as on a file system without locks, where the walks run at
// once.
void TwoWalksInOneDirectory(bool noLocks = false) {
  Stage stage;
  ScratchDir models;
  GenReport report;
  const char* boxes[2] = {"BoxA", "BoxB"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(GenerateMailbox(models / boxes[i],
                                {.seed = 20u + static_cast<unsigned>(i), .folders = 4, .mails = 120, .depth = 2},
                                &report))
        << report.failedPath;
  }
  // The repairs of lone walks.
  {
    ScratchDir solo;
    for (const char* box : boxes) fs::copy(models / box, solo / box, fs::copy_options::recursive);
    for (const char* box : boxes) {
      RunResult e = RunToEnd(stage.Kvfix(solo.path, {"-a", box, "-p", kAttach}, "solo"));
      ASSERT_EQ(e.status, 0) << stage.Out("solo");
    }
    fs::rename(solo / "BoxA", models / "RepairedA");
    fs::rename(solo / "BoxB", models / "RepairedB");
  }
  std::vector<std::pair<std::string, Model>> bases;  // relative path, bytes
  for (int i = 0; i < 2; ++i) {
    for (const auto& entry : fs::recursive_directory_iterator(models / boxes[i])) {
      if (!entry.is_regular_file() || entry.path().filename() != "messages.kvb") continue;
      const std::string relative = fs::relative(entry.path(), models.path).string();
      const std::string repairedPath =
          (models / (i == 0 ? "RepairedA" : "RepairedB")) + relative.substr(std::strlen(boxes[i]));
      bases.push_back({relative, {ReadFileBytes(entry.path().string()), ReadFileBytes(repairedPath)}});
    }
  }
  ASSERT_GE(bases.size(), 8u);
  int failures = 0;
  std::string firstFailure;
  for (int rep = 0; rep < kWalkRaceRepetitions; ++rep) {
    const std::string cwd = stage.dir / ("walk" + std::to_string(rep));
    fs::create_directories(cwd);
    for (const char* box : boxes) fs::copy(models / box, cwd + "/" + box, fs::copy_options::recursive);
    Process runs[2];
    for (int i = 0; i < 2; ++i) {
      Launch l = stage.Kvfix(cwd, {"-a", boxes[i], "-p", kAttach}, "walk" + std::to_string(i));
      if (noLocks) l.preload = KVFIX_NO_LOCKS_SHIM;
      runs[i] = Start(l);
    }
    std::string wrong;
    for (int i = 0; i < 2; ++i) {
      RunResult e = Finish(&runs[i]);
      if (e.status != 0) wrong += "status " + std::to_string(e.status) + "; ";
    }
    for (const auto& [relative, model] : bases) {
      const std::string why = Repaired(cwd + "/" + relative, model);
      if (!why.empty()) wrong += why + "; ";
    }
    if (!wrong.empty()) {
      ++failures;
      if (firstFailure.empty()) firstFailure = "repetition " + std::to_string(rep) + ": " + wrong;
    }
    fs::remove_all(cwd);
  }
  std::printf("two walks in one directory%s: %d repetitions of %zu bases, %d failed\n", noLocks ? " without locks" : "",
              kWalkRaceRepetitions, bases.size(), failures);
  EXPECT_EQ(failures, 0) << firstFailure;
}

void TwoWalksOfOneUser() { TwoWalksInOneDirectory(false); }
void TwoWalksWithoutLocks() { TwoWalksInOneDirectory(true); }

// The line of a refused current directory.
std::string SharedDirectoryLine(const std::string& cwd) {
  return "Current directory can be changed by other users, run kvfix from a directory only you can write: " + cwd +
         "\n";
}

// Another user may write the current directory and swaps the repaired copy
// for a link to a file only root may read, or for a FIFO.
// How the attacker may write the current directory.
enum class Access { kOwnsIt, kAccessList };

void AttackerInASharedDirectory(void (*attack)(const std::string&), bool elsewhere, bool mailbox,
                                Access access = Access::kOwnsIt) {
  if (!RunningAsRoot()) GTEST_SKIP() << "an attacker of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 31, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (elsewhere && other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string cwd = elsewhere ? other.path : stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  if (access == Access::kOwnsIt) {
    ASSERT_EQ(chown(cwd.c_str(), kNobodyId, kNobodyId), 0);
  } else if (!SetAccessList("-m u:" + std::to_string(kNobodyId) + ":rwx", cwd)) {
    GTEST_SKIP() << "no access lists (setfacl) on " << cwd;
  }
  fs::create_directories(stage.dir / "Box/Inbox");
  fs::create_directories(stage.dir / "Box/Sent");
  fs::create_directories(stage.dir / "Box/Attach");
  const std::string base = stage.dir / "Box/Inbox/messages.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const std::string secret = stage.dir / "secret";
  ASSERT_TRUE(WriteFileBytes(secret, "only for root\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const Untouched before(secret);

  pid_t attacker = StartActor(cwd, kNobodyId, attack, secret);
  const std::vector<std::string> args = mailbox ? std::vector<std::string>{"-a", stage.dir / "Box", "-p", kAttach}
                                                : std::vector<std::string>{"-f", base, "-p", kAttach};
  RunResult e = RunToEnd(stage.Kvfix(cwd, args));
  StopActor(attacker);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(before.Changed(), "");
  EXPECT_EQ(Intact(base, model), "");
  // Refused before any base is opened.
  const std::string line = SharedDirectoryLine(fs::canonical(cwd).string());
  const std::string out = stage.Out();
  if (mailbox) {
    EXPECT_EQ(e.status, 1);
    ASSERT_GE(out.size(), line.size()) << out;
    EXPECT_EQ(out.substr(out.size() - line.size()), line);
    EXPECT_EQ(out.find("Processing file: "), std::string::npos) << out;
  } else {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(out, line);
  }
  EXPECT_FALSE(Exists(base + ".old"));
}

void AttackerSwapsForALink() { AttackerInASharedDirectory(SwapForLinkForEver, false, false); }
void AttackerSwapsForALinkInAWalk() { AttackerInASharedDirectory(SwapForLinkForEver, false, true); }
void AttackerSwapsForAFifoElsewhere() { AttackerInASharedDirectory(SwapForFifoForEver, true, false); }
void AttackerWritesThroughAnAccessList() {
  AttackerInASharedDirectory(SwapForLinkForEver, false, false, Access::kAccessList);
}
void AttackerWritesThroughAnAccessListInAWalk() {
  AttackerInASharedDirectory(SwapForLinkForEver, false, true, Access::kAccessList);
}

// A program of the same user swaps the repaired copy once, in a current
// directory only that user may write.
void SameUserSwapsTheCopy(bool forFifo, bool elsewhere) {
  Stage stage;
  const Model model = MakeModel(stage, 41, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (elsewhere && other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string cwd = elsewhere ? other.path : stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0700), 0);
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const std::string secret = stage.dir / "secret";
  ASSERT_TRUE(WriteFileBytes(secret, "not to be touched\n"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const Untouched before(secret);

  pid_t actor = StartActor(cwd, -1, SwapOnce, forFifo ? std::string() : secret);
  RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", base, "-p", kAttach}));
  StopActor(actor);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(before.Changed(), "");
  EXPECT_EQ(Intact(base, model), "");
  const std::string line = "messages.tmp was changed by another program, " + base + " not replaced\n";
  const std::string out = stage.Out();
  ASSERT_GE(out.size(), line.size()) << out;
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(Exists(base + ".old"));
}

void SameUserSwapsForALink() { SameUserSwapsTheCopy(false, false); }
void SameUserSwapsForAFifoElsewhere() { SameUserSwapsTheCopy(true, true); }

// A small base outside the mailbox that a repair would change.
std::string OutsideBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\outside.doc\r\n\r\nbody\r\n");
}

// While the walk repairs Inbox/X/messages.kvb, Inbox/X is moved away and a
// link to a folder outside the mailbox put in its place.
void MoveOnceTheCopyAppears(const std::string& box) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  const std::string folder = box + "/Inbox/X";
  if (rename(folder.c_str(), (folder + ".moved").c_str()) != 0) return;
  PlantLink("../../outside", folder.c_str());
}

void FolderSwapDuringAWalk() {
  Stage stage;
  const Model model = MakeModel(stage, 51, kLargeBaseMib);
  for (const char* folder : {"cwd", "Box/Inbox/X", "Box/Sent", "Box/Attach", "outside"}) {
    fs::create_directories(stage.dir / folder);
  }
  ASSERT_TRUE(WriteFileBytes(stage.dir / "Box/Inbox/X/messages.kvb", model.original));
  ASSERT_TRUE(WriteFileBytes(stage.dir / "outside/messages.kvb", OutsideBase()));
  const Untouched outside(stage.dir / "outside/messages.kvb");

  pid_t actor = StartActor(stage.dir / "cwd", -1, MoveOnceTheCopyAppears, stage.dir / "Box");
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", "../Box", "-p", kAttach}));
  StopActor(actor);

  EXPECT_FALSE(e.hung);
  EXPECT_EQ(e.status, 0) << stage.Out();
  ASSERT_TRUE(Exists(stage.dir / "Box/Inbox/X.moved")) << "the folder was not swapped";
  EXPECT_EQ(outside.Changed(), "");
  EXPECT_EQ(NamesIn(stage.dir / "outside"), std::vector<std::string>{"messages.kvb"});
  // The base went with its folder and was repaired there.
  EXPECT_EQ(Repaired(stage.dir / "Box/Inbox/X.moved/messages.kvb", model), "");
}

// Folders listed beside a large base in Inbox, each replaced by a link to a
// folder outside the mailbox while that base is repaired, so that the walk
// meets them as links that were folders when listed.
constexpr int kListedFolders = 16;
constexpr int kListedFolderRepetitions = 3;

void ReplaceListedFolders(const std::string& inbox) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  for (const auto& entry : fs::directory_iterator(inbox)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != 'F' || !entry.is_directory()) continue;
    const std::string path = entry.path().string();
    if (rename(path.c_str(), (path + ".moved").c_str()) == 0) PlantLink("../../outside", path.c_str());
  }
}

void ListedFoldersReplacedByLinks() {
  Stage stage;
  const Model model = MakeModel(stage, 52, kLargeBaseMib);
  int swapped = 0;
  for (int rep = 0; rep < kListedFolderRepetitions; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    const std::string root = stage.dir / ("r" + std::to_string(rep));
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach", "outside"}) {
      fs::create_directories(root + "/" + folder);
    }
    ASSERT_TRUE(WriteFileBytes(root + "/Box/Inbox/messages.kvb", model.original));
    // Names that differ in each repetition, so that their places in the
    // listing (a hash order on many file systems) differ too.
    for (int i = 0; i < kListedFolders; ++i) {
      fs::create_directories(root + "/Box/Inbox/F" + std::to_string(rep * 131 + i * 7919));
    }
    ASSERT_TRUE(WriteFileBytes(root + "/outside/messages.kvb", OutsideBase()));
    const Untouched outside(root + "/outside/messages.kvb");

    pid_t actor = StartActor(root + "/cwd", -1, ReplaceListedFolders, root + "/Box/Inbox");
    RunResult e = RunToEnd(stage.Kvfix(root + "/cwd", {"-a", "../Box", "-p", kAttach}));
    StopActor(actor);
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 0) << stage.Out();
    for (const auto& entry : fs::directory_iterator(root + "/Box/Inbox")) swapped += entry.is_symlink();
    EXPECT_EQ(outside.Changed(), "");
    EXPECT_EQ(NamesIn(root + "/outside"), std::vector<std::string>{"messages.kvb"});
    EXPECT_EQ(Repaired(root + "/Box/Inbox/messages.kvb", model), "");
  }
  EXPECT_GT(swapped, 0) << "no folder was replaced";
}

// kvfix started with standard descriptors closed, in debug mode.
void ClosedStandardDescriptors(std::vector<int> closed) {
  Stage stage;
  const Model model = MakeModel(stage, 61, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = stage.dir / "cwd/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-d", "-f", "b.kvb", "-p", kAttach});
  l.closed = closed;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(Repaired(base, model), "");
  EXPECT_EQ(NamesIn(stage.dir / "cwd").size(), 2u);
}

void ClosedInputAndOutput() { ClosedStandardDescriptors({0, 1}); }
void AllStandardDescriptorsClosed() { ClosedStandardDescriptors({0, 1, 2}); }

// A file-size limit below the size of the repaired copy.
void FileSizeLimit() {
  Stage stage;
  const Model model = MakeModel(stage, 71, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = stage.dir / "cwd/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-f", "b.kvb", "-p", kAttach});
  l.fileSizeLimit = 100000;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 0);
  const std::string line = std::string("Can't write file messages.tmp: ") + std::strerror(EFBIG) + "\n";
  const std::string out = stage.Out();
  ASSERT_GE(out.size(), line.size()) << out;
  EXPECT_EQ(out.substr(out.size() - line.size()), line);
  EXPECT_EQ(ReadFileBytes(base), model.original);
  EXPECT_FALSE(Exists(base + ".old"));
  // No part of the copy is left to take room.
  EXPECT_EQ(ReadFileBytes(stage.dir / "cwd/messages.tmp"), "");
}

// A watcher polls the base path while a repair runs that may not hard-link
// the base, with the current directory on another file system (so that
// the repaired copy is carried across). Every look must find a complete
// file: the original or the repair.
void WatchTheBase(const Stage& stage, const Model& model, const std::string& base, const Launch& launch) {
  std::atomic<bool> done{false};
  long looks = 0, missing = 0, partial = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      int fd = open(base.c_str(), O_RDONLY);
      ++looks;
      if (fd < 0) {
        ++missing;
        continue;
      }
      struct stat st;
      if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) != model.original.size() &&
          static_cast<std::size_t>(st.st_size) != model.repaired.size()) {
        ++partial;
      }
      close(fd);
    }
  });
  RunResult e = RunToEnd(launch);
  done = true;
  watcher.join();
  std::printf("watcher: %ld looks at the base path, %ld found no file, %ld a partial one\n", looks, missing, partial);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(e.status, 1) << stage.Out();
  EXPECT_EQ(Repaired(base, model), "");
  EXPECT_EQ(NamesIn(fs::path(base).parent_path().string()).size(), 2u);
}

void WatcherWhileLinksAreRefused() {
  Stage stage;
  const Model model = MakeModel(stage, 81, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  Launch l = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});
  l.preload = KVFIX_LINK_REFUSAL_SHIM;
  WatchTheBase(stage, model, base, l);
}

void WatcherWithTheBaseOfAnotherOwner() {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give the base to another user";
  if (ReadFileBytes("/proc/sys/fs/protected_hardlinks") != "1\n") {
    GTEST_SKIP() << "fs.protected_hardlinks is off: the kernel would allow the link";
  }
  Stage stage;
  const Model model = MakeModel(stage, 82, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  // The folder is nobody's, the base root's and readable by all: nobody may
  // replace it, but not link it (the link protection asks for the right to
  // write the file too).
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  ASSERT_EQ(chmod(base.c_str(), 0644), 0);
  ASSERT_EQ(chown((stage.dir / "work").c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(chown(other.path.c_str(), kNobodyId, kNobodyId), 0);
  ASSERT_EQ(chmod(other.path.c_str(), 0700), 0);
  Launch l = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});
  l.userId = kNobodyId;
  WatchTheBase(stage, model, base, l);
}

// kvfix killed again and again while it carries the repaired copy beside a
// base on another file system.
constexpr int kCopyKills = 12;

void KilledDuringTheCopyBeside() {
  Stage stage;
  const Model model = MakeModel(stage, 91, kLargeBaseMib);
  Elsewhere other(stage.dir.path);
  if (other.path.empty()) GTEST_SKIP() << "no second file system at hand";
  fs::create_directories(stage.dir / "work");
  const std::string folder = stage.dir / "work";
  const std::string base = folder + "/b.kvb";
  const Launch launch = stage.Kvfix(other.path, {"-f", base, "-p", kAttach});

  // The duration of a whole repair.
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(RunToEnd(launch).status, 1);
  const auto wholeUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();

  auto leftovers = [&] {
    std::size_t n = 0;
    for (const std::string& name : NamesIn(folder)) n += name != "b.kvb" && name != "b.kvb.old";
    return n;
  };
  int killed = 0;
  for (int k = 0; k < kCopyKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Back to the original, keeping whatever else lies beside it.
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    const std::size_t before = leftovers();
    Process run = Start(launch);
    // Killed as soon as a new name appears beside the base, or else at a
    // moment of the run's second half, where the copy is carried across.
    const Clock::time_point at = Clock::now() + std::chrono::microseconds(wholeUs / 2 + wholeUs * k / (2 * kCopyKills));
    while (Clock::now() < at && leftovers() == before) usleep(200);
    kill(run.pid, SIGKILL);
    RunResult e = Finish(&run);
    killed += e.signal == SIGKILL;
    EXPECT_EQ(Intact(base, model), "");
    if (testing::Test::HasFailure()) return;
  }
  const std::size_t left = leftovers();
  std::printf("%d kills during the copy beside the base (%d before the run ended): %zu copies left beside it\n",
              kCopyKills, killed, left);
  // A copy beside the base has its name only once it is complete, for the
  // moment of the rename: a kill leaves at most one, whole.
  EXPECT_LE(left, 1u);
  // A name beside the base is whole: the repair, or, where the run was
  // killed just after it exchanged that name with the base's, the base as
  // it was (a second name of its backup until the loop removed that).
  for (const std::string& name : NamesIn(folder)) {
    if (name != "b.kvb" && name != "b.kvb.old") {
      const std::string bytes = ReadFileBytes(folder + "/" + name);
      EXPECT_EQ(bytes == model.repaired || bytes == model.original, true) << name << " is no whole copy";
    }
  }
  // The next run removes a copy that it knows for kvfix's own (a repair of
  // the base and nothing more) and says so, or says what is left and
  // leaves it; either way the base is repaired.
  fs::remove(base + ".old");
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  RunResult e = RunToEnd(launch);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(Repaired(base, model), "");
  const bool removed =
      stage.Out().find("Removed " + base + ".kvfix.tmp left by an interrupted run") != std::string::npos;
  const bool reported =
      stage.Out().find("Leftover " + base + ".kvfix.tmp from an interrupted run") != std::string::npos;
  if (left > 0) {
    EXPECT_NE(removed, reported) << stage.Out();
  } else {
    EXPECT_FALSE(removed || reported) << stage.Out();
  }
  EXPECT_EQ(leftovers(), removed ? 0u : left);
}

// Another user holds an exclusive lock on root's current directory (as
// flock -x . does), and tries again and again to open messages.tmp and
// hold a lock on it too; in the last trial a failed repair has left
// messages.tmp readable to them, and they hold it locked from the start.
// The run never waits for them.
constexpr int kLockTrials = 4;

void LockTheDirectoryAndTheCopy(const std::string&) {
  const int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0 || flock(dir, LOCK_EX) != 0) std::perror("flock .");
  for (;;) {
    const int fd = open("messages.tmp", O_RDONLY | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ++tally->hits;
      usleep(20000);
    }
    close(fd);
  }
}

void AttackerLocksTheDirectory() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 107, 2);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  const std::string base = WorkBase(stage);
  ResetTally();
  for (int trial = 0; trial <= kLockTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    if (trial == kLockTrials) {
      ASSERT_TRUE(WriteFileBytes(cwd + "/messages.tmp", "a copy that a failed repair left"));
      ASSERT_EQ(chmod((cwd + "/messages.tmp").c_str(), 0644), 0);
    }
    pid_t actor = StartActor(cwd, kNobodyId, LockTheDirectoryAndTheCopy, "");
    usleep(20000);  // the locks are taken
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 1) << stage.Out();
    EXPECT_EQ(stage.Err(), "");
    EXPECT_EQ(Repaired(base, model), "");
  }
  std::printf("locks by another user: %d trials, %ld locks on messages.tmp had, no wait\n", kLockTrials + 1,
              tally->hits.load());
}

// Another user tries again and again to open the repaired copy while a
// base only its owner may read is repaired: the copy is never readable to
// them, also when a run is killed before it is in place.
constexpr int kPrivateCopyTrials = 5;

void TryToReadTheCopyForEver(const std::string&) {
  for (;;) {
    const int fd = open("messages.tmp", O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      ++tally->hits;
      close(fd);
    } else if (errno == EACCES) {
      ++tally->misses;
    }
  }
}

void CopyIsPrivateWhileRepaired() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 101, kLargeBaseMib);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chmod(cwd.c_str(), 0755), 0);
  const std::string base = WorkBase(stage);
  ResetTally();
  long seen = 0;
  for (int trial = 0; trial < kPrivateCopyTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chmod(base.c_str(), 0600), 0);
    pid_t actor = StartActor(cwd, kNobodyId, TryToReadTheCopyForEver, "");
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);
    EXPECT_EQ(e.status, 1) << stage.Out();
    EXPECT_EQ(Repaired(base, model), "");
  }
  seen = tally->misses;
  // A run killed while it writes the copy leaves it private too.
  fs::remove(base + ".old");
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  ASSERT_EQ(chmod(base.c_str(), 0644), 0);
  Process run = Start(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
  struct stat copy {};
  while (!(stat((cwd + "/messages.tmp").c_str(), &copy) == 0 && copy.st_size > 0)) usleep(100);
  kill(run.pid, SIGKILL);
  Finish(&run);
  ASSERT_EQ(stat((cwd + "/messages.tmp").c_str(), &copy), 0);
  std::printf("private copy: %d trials, %ld looks denied, %ld opened; killed run left mode %o\n", kPrivateCopyTrials,
              seen, tally->hits.load(), copy.st_mode & 07777);
  EXPECT_EQ(tally->hits.load(), 0);
  EXPECT_GT(seen, 0) << "the actor never saw the copy";
  EXPECT_EQ(copy.st_mode & 07777, 0600u);
  EXPECT_EQ(Intact(base, model), "");
}

// Another user who may write the base's folder but not read the base swaps
// the base's name for a link to a file of their own during the pass, in
// single-file and in mailbox mode: the base is not replaced, their file
// stays as it was, and no repair of the base comes into their hands.
constexpr int kBaseSwapTrials = 5;

void SwapTheBaseForALink(const std::string& copy) {
  while (!IsRegularFile(copy.c_str())) usleep(50);
  if (rename("messages.kvb", "messages.kvb.moved") == 0) PlantLink("mine", "messages.kvb");
}

void AttackerSwapsTheBase(bool mailbox) {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 102, kLargeBaseMib);
  int swapped = 0;
  for (int trial = 0; trial < kBaseSwapTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string root = stage.dir / ("t" + std::to_string(trial));
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach"})
      fs::create_directories(root + "/" + folder);
    const std::string folder = root + "/Box/Inbox";
    ASSERT_EQ(chown(folder.c_str(), kNobodyId, kNobodyId), 0);
    const std::string base = folder + "/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chmod(base.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFileBytes(folder + "/mine", "the attacker's own file\n"));
    ASSERT_EQ(chown((folder + "/mine").c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(chmod((folder + "/mine").c_str(), 0666), 0);
    const Untouched mine(folder + "/mine");

    pid_t actor = StartActor(folder, kNobodyId, SwapTheBaseForALink, root + "/cwd/messages.tmp");
    const std::vector<std::string> args = mailbox ? std::vector<std::string>{"-a", root + "/Box", "-p", kAttach}
                                                  : std::vector<std::string>{"-f", base, "-p", kAttach};
    RunResult e = RunToEnd(stage.Kvfix(root + "/cwd", args));
    StopActor(actor);

    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 0) << stage.Out();
    if (!Exists(folder + "/messages.kvb.moved")) continue;  // the pass was over before the swap
    ++swapped;
    EXPECT_EQ(mine.Changed(), "");
    EXPECT_TRUE(fs::is_symlink(base));
    EXPECT_EQ(ReadFileBytes(folder + "/messages.kvb.moved"), model.original);
    EXPECT_FALSE(Exists(base + ".old"));
    EXPECT_NE(stage.Out().find(base + " was changed by another program, not replaced\n"), std::string::npos)
        << stage.Out();
    // No file anywhere in the folder holds the repair.
    for (const std::string& name : NamesIn(folder))
      EXPECT_NE(ReadFileBytes(folder + "/" + name), model.repaired) << name;
  }
  std::printf("base swapped for a link (%s): %d trials, %d swapped in time\n", mailbox ? "mailbox" : "single file",
              kBaseSwapTrials, swapped);
  EXPECT_GT(swapped, 0);
}

void AttackerSwapsTheBaseOfOneFile() { AttackerSwapsTheBase(false); }
void AttackerSwapsTheBaseInAWalk() { AttackerSwapsTheBase(true); }

// Another user whose primary group is the caller's (which the refusal lets
// write the current directory) exchanges "messages.tmp" with a file of
// their own again and again (renameat2 RENAME_EXCHANGE) while root repairs
// a base: whatever the names say, the base ends as its own repair or as it
// was, never as their file.
constexpr int kExchangeTrials = 80;

void ExchangeTheCopyForEver(const std::string&) {
  for (;;) {
    if (renameat2(AT_FDCWD, "messages.tmp", AT_FDCWD, "theirs", RENAME_EXCHANGE) == 0) ++tally->hits;
  }
}

void AttackerExchangesTheCopy() {
  if (!RunningAsRoot()) GTEST_SKIP() << "an actor of another user needs the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 106, 1);
  const std::string cwd = stage.dir / "cwd";
  fs::create_directories(cwd);
  ASSERT_EQ(chown(cwd.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(cwd.c_str(), 0775), 0);
  const std::string base = WorkBase(stage);
  const std::string theirs = "a file of the other user\n";
  ResetTally();
  int repaired = 0, refused = 0, taken = 0, broken = 0, lostTheirs = 0;
  std::string firstProblem;
  for (int trial = 0; trial < kExchangeTrials; ++trial) {
    fs::remove(base + ".old");
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    // The other user's file under its name, whatever the last trial left.
    for (const std::string& name : NamesIn(cwd)) fs::remove(cwd + "/" + name);
    ASSERT_TRUE(WriteFileBytes(cwd + "/theirs", theirs));
    ASSERT_EQ(chown((cwd + "/theirs").c_str(), kNobodyId, 0), 0);
    // Held open, so that their file keeps its identity (its inode is not
    // taken by a new file) whatever becomes of its names.
    const int held = open((cwd + "/theirs").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    struct stat own {};
    ASSERT_EQ(fstat(held, &own), 0);

    pid_t actor = StartActor(cwd, kNobodyId, ExchangeTheCopyForEver, "", 0);
    RunResult e = RunToEnd(stage.Kvfix(cwd, {"-f", "../work/b.kvb", "-p", kAttach}));
    StopActor(actor);

    struct stat now {};
    const bool theirsIsBase = stat(base.c_str(), &now) == 0 && now.st_ino == own.st_ino && now.st_dev == own.st_dev;
    std::string problem;
    if (theirsIsBase || ReadFileBytes(base) == theirs) {
      ++taken;
      problem = "their file became the base";
    } else if (e.status == 1 && Repaired(base, model).empty()) {
      ++repaired;
    } else if (e.status == 0 && Intact(base, model).empty() && !Exists(base + ".old")) {
      ++refused;
    } else {
      ++broken;
      problem = "status " + std::to_string(e.status) + ": " + Intact(base, model) + "\n" + stage.Out();
    }
    // Their file keeps its bytes, under whichever name it has now.
    char bytes[64] = {};
    const ssize_t n = pread(held, bytes, sizeof bytes, 0);
    if (n < 0 || std::string(bytes, static_cast<std::size_t>(n)) != theirs) problem += " their file was changed";
    struct stat after {};
    lostTheirs += fstat(held, &after) == 0 && after.st_nlink == 0;
    close(held);
    if (!problem.empty() && firstProblem.empty()) firstProblem = "trial " + std::to_string(trial) + ": " + problem;
  }
  std::printf(
      "exchange loop: %d trials, %ld exchanges; %d repaired, %d not replaced, %d taken by the other user, "
      "%d broken; their file lost its name in %d\n",
      kExchangeTrials, tally->hits.load(), repaired, refused, taken, broken, lostTheirs);
  EXPECT_EQ(taken, 0) << firstProblem;
  EXPECT_EQ(broken, 0) << firstProblem;
  // Their file is never removed for the copy's, whichever name it has when
  // the run takes messages.tmp away.
  EXPECT_EQ(lostTheirs, 0) << firstProblem;
  EXPECT_GT(tally->hits.load(), 0) << "no exchange was made";
}

// A base whose access list shuts its own group out and lets one other user
// read: the repair has the same list, owner and mode, whether the copy is
// linked into place or carried from another file system, in both modes.
void AccessListIsCarried() {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to give the base to another user";
  Stage stage;
  const Model model = MakeModel(stage, 103, 1);
  Elsewhere other(stage.dir.path);
  struct Case {
    const char* name;
    bool mailbox;
    bool elsewhere;
  };
  const Case cases[] = {{"single file", false, false},
                        {"current directory elsewhere", false, true},
                        {"mailbox", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.elsewhere && other.path.empty()) continue;
    const std::string root = stage.dir / c.name;
    for (const char* folder : {"cwd", "Box/Inbox", "Box/Sent", "Box/Attach"})
      fs::create_directories(root + "/" + folder);
    const std::string base = root + "/Box/Inbox/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    ASSERT_EQ(chown(base.c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(chmod(base.c_str(), 0640), 0);
    if (!SetAccessList("-m g::-,u:daemon:r,m::r", base)) GTEST_SKIP() << "no access lists (setfacl) here";
    const std::string list = AccessListOf(base);
    const std::string cwd = c.elsewhere ? other.path : root + "/cwd";
    const std::vector<std::string> args = c.mailbox ? std::vector<std::string>{"-a", root + "/Box", "-p", kAttach}
                                                    : std::vector<std::string>{"-f", base, "-p", kAttach};
    RunResult e = RunToEnd(stage.Kvfix(cwd, args));
    EXPECT_EQ(e.status, c.mailbox ? 0 : 1) << stage.Out();
    EXPECT_EQ(Repaired(base, model), "");
    struct stat status {};
    ASSERT_EQ(stat(base.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(kNobodyId));
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(AccessListOf(base), list);
  }
}

// A file system that keeps no access lists where the repair is made (a
// process-wide fault: setting one fails with EOPNOTSUPP): the base is not
// replaced, and the line says why.
void AccessListCannotBeCarried() {
  Stage stage;
  const Model model = MakeModel(stage, 104, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string base = WorkBase(stage);
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  if (!SetAccessList("-m u:daemon:r", base)) GTEST_SKIP() << "no access lists (setfacl) here";
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-f", base, "-p", kAttach});
  l.preload = KVFIX_ACL_REFUSAL_SHIM;
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(EndsWith(stage.Out(), "Can't carry the access list of " + base +
                                        " to its repair: " + std::strerror(EOPNOTSUPP) + "\n"))
      << stage.Out();
  EXPECT_EQ(ReadFileBytes(base), model.original);
  EXPECT_FALSE(Exists(base + ".old"));
  // A failed repair leaves its copy.
  EXPECT_EQ(ReadFileBytes(stage.dir / "cwd/messages.tmp"), model.repaired);
}

// An append-only folder (chattr +a): names can be made there but not
// removed or renamed. The replacement fails, and so does the undo of the
// backup; that is said, not passed over.
void AppendOnlyFolder() {
  Stage stage;
  const Model model = MakeModel(stage, 105, 1);
  fs::create_directories(stage.dir / "cwd");
  const std::string folder = stage.dir / "work";
  fs::create_directories(folder);
  const std::string base = folder + "/b.kvb";
  ASSERT_TRUE(WriteFileBytes(base, model.original));
  if (std::system(("chattr +a '" + folder + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +a is not possible here (needs root and a file system that has it)";
  }
  struct Unlock {
    std::string folder;
    ~Unlock() {
      // A folder left append-only would only keep the scratch tree from
      // being removed; there is nothing else to do when this fails.
      [[maybe_unused]] const int status = std::system(("chattr -a '" + folder + "'").c_str());
    }
  } unlock{folder};
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-f", base, "-p", kAttach}));
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Can't rename "), std::string::npos) << out;
  EXPECT_NE(out.find("Can't remove " + base + ".old: " + std::strerror(EPERM) + "\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFileBytes(base), model.original);
}

void SkippedLinksAreSaidOnceOnATerminal(const Stage& stage, const std::string& box);

// Root repairs the mailbox of another user, who has put links in it: a
// base and a folder linked to files of a third user (uid 1), and a folder
// linked to one of their own. Only their own is followed; the others are
// skipped with a line, and the third user's files stay as they were.
void LinksToAnotherUsersFiles() {
  if (!RunningAsRoot()) GTEST_SKIP() << "files of other users need the tests to run as root";
  Stage stage;
  const Model model = MakeModel(stage, 108, 1);
  const std::string box = stage.dir / "Box";
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "victim/Folder", "own"}) {
    fs::create_directories(stage.dir / folder);
  }
  const int victimId = 1;
  for (const char* file : {"victim/messages.kvb", "victim/Folder/messages.kvb", "own/messages.kvb"}) {
    ASSERT_TRUE(WriteFileBytes(stage.dir / file, model.original));
  }
  for (const char* file : {"victim", "victim/messages.kvb", "victim/Folder", "victim/Folder/messages.kvb"}) {
    ASSERT_EQ(lchown((stage.dir / file).c_str(), victimId, victimId), 0);
  }
  ASSERT_EQ(chmod((stage.dir / "victim/messages.kvb").c_str(), 0600), 0);
  ASSERT_EQ(chmod((stage.dir / "victim/Folder/messages.kvb").c_str(), 0600), 0);
  for (const char* file : {"own", "own/messages.kvb", "Box", "Box/Inbox", "Box/Sent", "Box/Attach"}) {
    ASSERT_EQ(lchown((stage.dir / file).c_str(), kNobodyId, kNobodyId), 0);
  }
  const Untouched victimBase(stage.dir / "victim/messages.kvb");
  const Untouched victimFolderBase(stage.dir / "victim/Folder/messages.kvb");
  struct Planted {
    const char* target;
    const char* name;
  };
  for (const Planted& p : {Planted{"../../victim/messages.kvb", "Box/Inbox/messages.kvb"},
                           Planted{"../../victim/Folder", "Box/Inbox/Linked"}, Planted{"../../own", "Box/Sent/Own"}}) {
    ASSERT_EQ(symlink(p.target, (stage.dir / p.name).c_str()), 0);
    ASSERT_EQ(lchown((stage.dir / p.name).c_str(), kNobodyId, kNobodyId), 0);
  }
  fs::create_directories(stage.dir / "cwd");
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Skipped " + box + "/Inbox/messages.kvb: the link leads to a file of another user\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Skipped " + box + "/Inbox/Linked: the link leads to a file of another user\n"), std::string::npos)
      << out;
  EXPECT_EQ(victimBase.Changed(), "");
  EXPECT_EQ(victimFolderBase.Changed(), "");
  EXPECT_FALSE(Exists(stage.dir / "victim/messages.kvb.old"));
  EXPECT_FALSE(Exists(stage.dir / "victim/Folder/messages.kvb.old"));
  // Their own linked folder is walked and its base repaired.
  EXPECT_EQ(Repaired(stage.dir / "own/messages.kvb", model), "");
  SkippedLinksAreSaidOnceOnATerminal(stage, box);
}

// Another user, in their own mailbox that root repairs, flips the link
// messages.kvb between their own base and a third user's 0600 base, again
// and again, so that it may be repointed between the walk's look at it and
// the opening: the third user's base never ends up repaired in their
// folder, and stays as it was.
constexpr int kRepointTrials = 60;

void FlipTheLinkForEver(const std::string& targets) {
  const std::string own = targets.substr(0, targets.find('\n'));
  const std::string victim = targets.substr(targets.find('\n') + 1);
  if (symlink(victim.c_str(), "spare") != 0 || symlink(own.c_str(), "messages.kvb") != 0) std::perror("symlink");
  for (;;) {
    if (renameat2(AT_FDCWD, "messages.kvb", AT_FDCWD, "spare", RENAME_EXCHANGE) == 0) ++tally->hits;
  }
}

void AttackerRepointsALinkedBase() {
  if (!RunningAsRoot()) GTEST_SKIP() << "files of other users need the tests to run as root";
  Stage stage;
  const Model own = ModelOf(stage, OutsideBase());
  const Model victim = MakeModel(stage, 111, 1);
  const int victimId = 1;
  const std::string box = stage.dir / "Box";
  for (const char* folder : {"Box/Inbox", "Box/Sent", "Box/Attach", "victim", "own", "cwd"}) {
    fs::create_directories(stage.dir / folder);
  }
  const std::string victimBase = stage.dir / "victim/messages.kvb";
  const std::string ownBase = stage.dir / "own/messages.kvb";
  ASSERT_TRUE(WriteFileBytes(victimBase, victim.original));
  ASSERT_EQ(chown((stage.dir / "victim").c_str(), victimId, victimId), 0);
  ASSERT_EQ(chown(victimBase.c_str(), victimId, victimId), 0);
  ASSERT_EQ(chmod(victimBase.c_str(), 0600), 0);
  for (const char* file : {"own", "Box", "Box/Inbox", "Box/Sent", "Box/Attach"}) {
    ASSERT_EQ(chown((stage.dir / file).c_str(), kNobodyId, kNobodyId), 0);
  }
  const Untouched victimAsItWas(victimBase);
  ResetTally();
  int handedOver = 0, skipped = 0;
  std::string firstProblem;
  for (int trial = 0; trial < kRepointTrials; ++trial) {
    for (const std::string& name : NamesIn(box + "/Inbox")) fs::remove(box + "/Inbox/" + name);
    fs::remove(ownBase + ".old");
    ASSERT_TRUE(WriteFileBytes(ownBase, own.original));
    ASSERT_EQ(chown(ownBase.c_str(), kNobodyId, kNobodyId), 0);
    pid_t actor = StartActor(box + "/Inbox", kNobodyId, FlipTheLinkForEver, ownBase + "\n" + victimBase);
    // The loop is under way before the run starts.
    while (!fs::is_symlink(box + "/Inbox/messages.kvb")) usleep(50);
    RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
    StopActor(actor);
    const std::string out = stage.Out();
    skipped += out.find("the link leads to a file of another user") != std::string::npos;
    std::string problem;
    if (e.status != 0) problem += "status " + std::to_string(e.status) + "; ";
    if (!victimAsItWas.Changed().empty()) problem += victimAsItWas.Changed() + "; ";
    if (Exists(victimBase + ".old")) problem += "the third user's base got a backup; ";
    bool there = false;
    for (const std::string& name : NamesIn(box + "/Inbox")) {
      const std::string path = box + "/Inbox/" + name;
      there = there || (!fs::is_symlink(path) && ReadFileBytes(path) == victim.repaired);
    }
    if (there) {
      ++handedOver;
      problem += "a repair of the third user's base is in their folder; ";
    }
    if (!problem.empty() && firstProblem.empty())
      firstProblem = "trial " + std::to_string(trial) + ": " + problem + out;
  }
  std::printf("linked base repointed: %d trials, %ld flips; %d skipped with the line, %d handed over\n", kRepointTrials,
              tally->hits.load(), skipped, handedOver);
  EXPECT_EQ(handedOver, 0) << firstProblem;
  EXPECT_EQ(firstProblem, "");
  EXPECT_GT(skipped, 0);
}

// A walk of the stage's mailbox "Box" (its Sent and Attach folders made
// here) from the folder "cwd" beside it, under a limit of openFiles open
// files, soft and hard alike.
RunResult WalkUnderOpenFileLimit(const Stage& stage, int openFiles) {
  fs::create_directories(stage.dir / "Box/Sent");
  fs::create_directories(stage.dir / "Box/Attach");
  fs::create_directories(stage.dir / "cwd");
  Launch l = stage.Kvfix(stage.dir / "cwd", {"-a", stage.dir / "Box", "-p", kAttach});
  l.openFileLimit = openFiles;
  return RunToEnd(l);
}

// A folder chain deeper than the open files a run may have (its hard
// limit as low as its soft one, so that raising the soft one cannot help):
// what cannot be reached is said with its real reason, never as missing,
// and every base is its repair or as it was.
constexpr int kChainDepth = 40;
constexpr int kChainOpenFiles = 24;

void TooManyOpenFiles() {
  Stage stage;
  const Model model = MakeModel(stage, 109, 1);
  std::string folder = stage.dir / "Box/Inbox";
  std::vector<std::string> bases;
  for (int depth = 0; depth < kChainDepth; ++depth) {
    folder += "/d";
    fs::create_directories(folder);
    if (depth % 8 == 0) {
      bases.push_back(folder + "/messages.kvb");
      ASSERT_TRUE(WriteFileBytes(bases.back(), model.original));
    }
  }
  RunResult e = WalkUnderOpenFileLimit(stage, kChainOpenFiles);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
  EXPECT_EQ(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  int repaired = 0;
  for (const std::string& base : bases) {
    EXPECT_EQ(Intact(base, model), "") << base;
    repaired += Exists(base + ".old");
  }
  EXPECT_GT(repaired, 0);
  std::printf("chain %d deep under %d open files: %d of %zu bases repaired\n", kChainDepth, kChainOpenFiles, repaired,
              bases.size());
}

// A folder chain 2,000 deep with a base in every folder, under a limit of
// 64 open files (the hard limit alike): the walk holds only a few of the
// chain's folders open, so every base is repaired and the run ends as a
// walk to the end does.
constexpr int kDeepChainDepth = 2000;
constexpr int kDeepChainOpenFiles = 64;

void DeepChainUnderALowLimit() {
  Stage stage;
  const Model model = ModelOf(stage, OutsideBase());
  std::string folder = stage.dir / "Box/Inbox";
  if (folder.size() + 2 * kDeepChainDepth + std::strlen("/messages.kvb.old") >= PATH_MAX) {
    GTEST_SKIP() << "the scratch folder's path " << stage.dir.path << " leaves no room for the chain";
  }
  fs::create_directories(folder);
  std::vector<std::string> bases;
  for (int depth = 0; depth < kDeepChainDepth; ++depth) {
    folder += "/d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << depth;
    bases.push_back(folder + "/messages.kvb");
    ASSERT_TRUE(WriteFileBytes(bases.back(), model.original));
  }
  RunResult e = WalkUnderOpenFileLimit(stage, kDeepChainOpenFiles);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(EndsWith(out, "\nDone.\n")) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_EQ(out.find("Too many open files"), std::string::npos);
  EXPECT_EQ(out.find("Skipped"), std::string::npos);
  int repaired = 0;
  std::string firstWrong;
  for (const std::string& base : bases) {
    const std::string why = Repaired(base, model);
    repaired += why.empty();
    if (!why.empty() && firstWrong.empty()) firstWrong = why;
  }
  EXPECT_EQ(repaired, kDeepChainDepth) << firstWrong;
  EXPECT_FALSE(Exists(stage.dir / "cwd/messages.tmp"));
  std::printf("chain %d deep under %d open files: %d of %d bases repaired\n", kDeepChainDepth, kDeepChainOpenFiles,
              repaired, kDeepChainDepth);
}

// Depth of the two chains below Inbox/a: deeper than the folders a walk
// holds open, so that a is let go while either is walked.
constexpr int kLetGoDepth = 24;

// Once the repaired copy appears (the repair at the bottom of the chain
// walked first), Inbox/a is moved away and a new folder of that name,
// with bases of its own in c1 and c2, put in its place.
void ReplaceTheTopOfTheChains(const std::string& box) {
  while (!IsRegularFile("messages.tmp")) usleep(50);
  const std::string a = box + "/Inbox/a";
  if (rename(a.c_str(), (a + ".moved").c_str()) != 0) return;
  for (const char* folder : {"", "/c1", "/c2"}) mkdir((a + folder).c_str(), 0755);
  for (const char* base : {"/c1/messages.kvb", "/c2/messages.kvb"}) {
    if (!WriteFileBytes(a + base, OutsideBase())) std::perror("decoy");
  }
}

// Inbox/a holds two deep chains c1 and c2, a base at the bottom of each.
// While the first is walked (a let go meanwhile), a is replaced by another
// folder: the walk does not come back through the new a, says so, and
// leaves its bases alone; the base of the chain walked first is repaired.
void LetGoFolderReplaced() {
  Stage stage;
  const Model model = MakeModel(stage, 110, kLargeBaseMib);
  const std::string box = stage.dir / "Box";
  std::string bottoms[2];
  for (int i = 0; i < 2; ++i) {
    std::string folder = box + "/Inbox/a/c" + std::to_string(i + 1);
    for (int depth = 0; depth < kLetGoDepth; ++depth) folder += "/d";
    fs::create_directories(folder);
    bottoms[i] = folder + "/messages.kvb";
    ASSERT_TRUE(WriteFileBytes(bottoms[i], model.original));
  }
  fs::create_directories(box + "/Sent");
  fs::create_directories(box + "/Attach");
  fs::create_directories(stage.dir / "cwd");
  pid_t actor = StartActor(stage.dir / "cwd", -1, ReplaceTheTopOfTheChains, box);
  RunResult e = RunToEnd(stage.Kvfix(stage.dir / "cwd", {"-a", box, "-p", kAttach}));
  StopActor(actor);
  const std::string out = stage.Out();
  EXPECT_EQ(e.status, 0) << out;
  EXPECT_TRUE(EndsWith(out, "\nDone.\n")) << out;
  ASSERT_TRUE(fs::is_directory(box + "/Inbox/a.moved")) << "the folder was not replaced in time";
  EXPECT_NE(out.find("Skipped the rest of folder " + box + "/Inbox/a: it was moved or replaced by another program\n"),
            std::string::npos)
      << out;
  // The decoys in the new folder are as they were, with no backup.
  for (const char* decoy : {"/Inbox/a/c1/messages.kvb", "/Inbox/a/c2/messages.kvb"}) {
    EXPECT_EQ(ReadFileBytes(box + decoy), OutsideBase()) << decoy;
    EXPECT_FALSE(Exists(box + decoy + ".old")) << decoy;
  }
  // One chain was walked before the replacement, the other not at all.
  int repaired = 0;
  for (const std::string& bottom : bottoms) {
    std::string moved = bottom;
    moved.replace(moved.find("/Inbox/a/"), 9, "/Inbox/a.moved/");
    EXPECT_EQ(Intact(moved, model), "");
    repaired += Repaired(moved, model).empty();
  }
  EXPECT_EQ(repaired, 1) << out;
}

// Writes a base of about mib MiB at path, of mails large enough that a pass
// over it takes several redraws of the progress line.
bool GenerateLargeBase(const std::string& path, unsigned long long mib) {
  BaseShape shape;
  shape.bytes = mib << 20;
  shape.minText = 200 * 1024;
  shape.maxText = 400 * 1024;
  GenReport report;
  const bool made = GenerateBase(path, shape, &report);
  EXPECT_TRUE(made) << report.failedPath;
  return made;
}

// A run with standard output and standard error on one pseudo-terminal;
// what it showed there, in the order the terminal got it, is its terminal.
RunResult RunOnTerminal(const Stage& stage, const std::string& cwd, const std::vector<std::string>& args) {
  Launch l = stage.Kvfix(cwd, args);
  l.out = l.err = {Sink::kTerminal};
  return RunToEnd(l);
}

// On a terminal a mailbox of 64 MiB or more is listed for the progress
// line (a large base makes it one); that quiet walk says nothing, so each
// skipped link is said once.
void SkippedLinksAreSaidOnceOnATerminal(const Stage& stage, const std::string& box) {
  fs::create_directories(box + "/Sent/Large");
  ASSERT_TRUE(GenerateLargeBase(box + "/Sent/Large/messages.kvb", 66));
  const std::string shown = RunOnTerminal(stage, stage.dir / "cwd", {"-n", "-a", box, "-p", kAttach}).terminal;
  fs::remove_all(box + "/Sent/Large");
  EXPECT_NE(shown.find(" of "), std::string::npos) << "the mailbox's line was not drawn:\n" << shown;
  for (const std::string& skipped : {box + "/Inbox/messages.kvb", box + "/Inbox/Linked"}) {
    const std::string line = "Skipped " + skipped + ": the link leads to a file of another user\r\n";
    const std::size_t first = shown.find(line);
    EXPECT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(shown.find(line, first + 1), std::string::npos) << "said twice:\n" << shown;
  }
}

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

// Another program takes the backup name after the checks chose it as free
// (the shim makes a file of that name just before the hard link): the
// backup takes the next free number, every taken name keeps what its
// program wrote, and "File exists" is said only for a name taken again and
// again, with the base left as it was.
void BackupNameTakenAtTheLastMoment() {
  struct Case {
    const char* name;
    int taken;           // names taken, one before each link
    bool linksRefused;   // links to backup names refused: the backup is a copy
    bool earlierBackup;  // b.kvb.old is there from an earlier move
    const char* backup;  // where the original must end up; null: nothing replaced
  };
  const Case cases[] = {
      {"first move", 1, false, false, "b.kvb.old.1"},      {"second move", 1, false, true, "b.kvb.old.2"},
      {"a backup by copy", 1, true, false, "b.kvb.old.1"}, {"taken three times", 3, false, false, "b.kvb.old.3"},
      {"taken every time", 100, false, false, nullptr},
  };
  Stage stage;
  const Model model = MakeModel(stage, 107, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cwd = stage.dir / "cwd";
    const std::string folder = stage.dir / "work";
    fs::remove_all(cwd);
    fs::remove_all(folder);
    fs::create_directories(cwd);
    fs::create_directories(folder);
    const std::string base = folder + "/b.kvb";
    ASSERT_TRUE(WriteFileBytes(base, model.original));
    if (c.earlierBackup) {
      ASSERT_TRUE(WriteFileBytes(base + ".old", "earlier\n"));
    }
    Launch l = stage.Kvfix(cwd, {"-f", base, "-p", kAttach});
    l.preload = KVFIX_BACKUP_RACE_SHIM;
    l.env = {{"KVFIX_TAKE_BACKUPS", std::to_string(c.taken)},
             {"KVFIX_TAKE_BACKUPS_REFUSE", c.linksRefused ? "1" : "0"}};
    RunResult e = RunToEnd(l);
    const std::string out = stage.Out();

    std::vector<std::string> taken;
    for (const std::string& name : NamesIn(folder)) {
      if (name == "b.kvb" || (c.backup != nullptr && name == c.backup)) continue;
      if (c.earlierBackup && name == "b.kvb.old") {
        EXPECT_EQ(ReadFileBytes(folder + "/" + name), "earlier\n");
        continue;
      }
      taken.push_back(name);
      EXPECT_EQ(ReadFileBytes(folder + "/" + name), "taken\n") << name;
    }
    if (c.backup != nullptr) {
      EXPECT_EQ(e.status, 1) << out;
      EXPECT_EQ(out.find("File exists"), std::string::npos) << out;
      EXPECT_TRUE(ReadFileBytes(base) == model.repaired) << "the base is not its repair";
      EXPECT_TRUE(ReadFileBytes(folder + "/" + c.backup) == model.original) << c.backup << " is not the original";
      EXPECT_EQ(taken.size(), static_cast<std::size_t>(c.taken)) << out;
    } else {
      // Bounded: some names were tried, far from all that were taken.
      EXPECT_EQ(e.status, 0) << out;
      EXPECT_TRUE(ReadFileBytes(base) == model.original) << "the base has changed";
      EXPECT_GT(taken.size(), 1u);
      EXPECT_LT(taken.size(), static_cast<std::size_t>(c.taken));
      std::sort(taken.begin(), taken.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
      });
      EXPECT_NE(out.find("Can't rename " + base + " to " + folder + "/" + taken.back() + ": " + std::strerror(EEXIST) +
                         "\n"),
                std::string::npos)
          << out;
    }
  }
}

struct Row {
  const char* name;
  const char* invariant;
  void (*run)();
};

const Row kRows[] = {
    {"TwoRunsInOneDirectory",
     "two -f runs on two bases, started at once in one current directory: each base is its own repair with its "
     "backup, the waiting line at most once per run",
     TwoRunsOfOneUser},
    {"TwoRunsInAWriteOnlyDirectory",
     "the same by another user in a current directory of mode 0300, which cannot be listed: the runs take turns",
     TwoRunsInAWriteOnlyDirectory},
    {"TwoRunsWithoutLocks",
     "the same on a file system without locks (every lock refused): both run at once, and each base is its own "
     "repair all the same",
     TwoRunsWithoutLocks},
    {"AttackerLocksTheDirectory",
     "another user holds a lock on root's current directory and tries to open and lock messages.tmp: the run "
     "neither waits nor lets them in",
     AttackerLocksTheDirectory},
    {"TwoWalksInOneDirectory",
     "two -a runs on two mailboxes in one current directory: every base is its own repair with its backup",
     TwoWalksOfOneUser},
    {"TwoWalksWithoutLocks",
     "the same on a file system without locks: the walks run at once, and every base is its own repair",
     TwoWalksWithoutLocks},
    {"AttackerSwapsForALink",
     "root runs -f in a directory another user can write, who swaps messages.tmp for a link to a root-only file: "
     "refused before the base is opened, the root-only file and the base unchanged",
     AttackerSwapsForALink},
    {"AttackerSwapsForALinkInAWalk", "the same with -a: refused after the probe lines, status 1",
     AttackerSwapsForALinkInAWalk},
    {"AttackerSwapsForAFifoElsewhere",
     "the same with a FIFO, the directory on another file system: no hang, nothing changed",
     AttackerSwapsForAFifoElsewhere},
    {"SameUserSwapsForALink",
     "a program of the same user swaps messages.tmp for a link during the copy: the base is not replaced, the "
     "linked file unchanged",
     SameUserSwapsForALink},
    {"SameUserSwapsForAFifoElsewhere",
     "the same with a FIFO and the current directory on another file system: no hang, the base not replaced",
     SameUserSwapsForAFifoElsewhere},
    {"FolderSwapDuringAWalk",
     "-a while Inbox/X is replaced by a link to a folder outside the mailbox: nothing outside changes, the base "
     "is repaired where its folder went",
     FolderSwapDuringAWalk},
    {"ListedFoldersReplacedByLinks",
     "-a while folders listed beside a base are replaced by links to a folder outside: nothing outside changes",
     ListedFoldersReplacedByLinks},
    {"ClosedInputAndOutput", "-d with standard input and output closed: the base is its own repair, no debug text",
     ClosedInputAndOutput},
    {"AllStandardDescriptorsClosed", "the same with standard error closed too", AllStandardDescriptorsClosed},
    {"FileSizeLimit", "a file-size limit below the repaired copy: a line, status 0, the base unchanged", FileSizeLimit},
    {"WatcherWhileLinksAreRefused",
     "links refused (EPERM) and messages.tmp on another file system: the base path always names a complete file",
     WatcherWhileLinksAreRefused},
    {"WatcherWithTheBaseOfAnotherOwner", "the same with the kernel's link protection refusing a base of another owner",
     WatcherWithTheBaseOfAnotherOwner},
    {"CopyIsPrivateWhileRepaired",
     "another user tries to open messages.tmp while a 0600 base is repaired, and after a run is killed: never "
     "opened, left 0600",
     CopyIsPrivateWhileRepaired},
    {"AttackerSwapsTheBaseOfOneFile",
     "another user who may write the base's folder swaps the base for a link to their own file during the pass: "
     "not replaced, their file unchanged, no repair in their hands",
     AttackerSwapsTheBaseOfOneFile},
    {"AttackerSwapsTheBaseInAWalk", "the same with -a", AttackerSwapsTheBaseInAWalk},
    {"AttackerWritesThroughAnAccessList",
     "another user may write root's 0755 current directory through an access list entry: refused, nothing changed",
     AttackerWritesThroughAnAccessList},
    {"AttackerWritesThroughAnAccessListInAWalk", "the same with -a", AttackerWritesThroughAnAccessListInAWalk},
    {"AttackerExchangesTheCopy",
     "another user in the caller's primary group swaps messages.tmp with their own file in a renameat2 exchange "
     "loop: their file never becomes the base",
     AttackerExchangesTheCopy},
    {"AccessListIsCarried",
     "a base with an access list that shuts its group out: the repair has the same list, owner and mode",
     AccessListIsCarried},
    {"AccessListCannotBeCarried",
     "the access list cannot be set on the repair: not replaced, the line says so, the copy stays",
     AccessListCannotBeCarried},
    {"AppendOnlyFolder", "an append-only folder: the failed undo of the backup is said", AppendOnlyFolder},
    {"LinksToAnotherUsersFiles",
     "root walks another user's mailbox whose links lead to a third user's base and folder, and to their own: only "
     "their own is followed, the others skipped with a line (once, on a terminal too) and unchanged",
     LinksToAnotherUsersFiles},
    {"AttackerRepointsALinkedBase",
     "another user flips the link messages.kvb in their mailbox between their base and a third user's, while root "
     "repairs it: the third user's base is never repaired into their folder",
     AttackerRepointsALinkedBase},
    {"TooManyOpenFiles",
     "a folder chain deeper than the open files allowed: the real reason, never 'not found', every base intact",
     TooManyOpenFiles},
    {"DeepChainUnderALowLimit",
     "a folder chain 2,000 deep, a base in each folder, under a limit of 64 open files: every base repaired, Done.",
     DeepChainUnderALowLimit},
    {"LetGoFolderReplaced",
     "a folder of the chain that the walk let go is replaced meanwhile: the walk does not come back through the "
     "new folder, says so, and leaves its bases alone",
     LetGoFolderReplaced},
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
    {"BackupNameTakenAtTheLastMoment",
     "another program takes the backup name between the checks and the link, once or a few times, by link or by "
     "copy: the backup takes the next free number, the taken names unchanged; taken every time: a bounded number "
     "of tries, 'File exists', the base unchanged",
     BackupNameTakenAtTheLastMoment},
    {"KilledDuringTheCopyBeside",
     "killed again and again while the copy is carried beside the base: at most one partial copy, removed by the "
     "next run",
     KilledDuringTheCopyBeside},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OutsideActors : public testing::TestWithParam<Row> {};

TEST_P(OutsideActors, KeepEveryBaseAndEveryOtherFile) {
  const Row& row = GetParam();
  RecordProperty("invariant", row.invariant);
  SCOPED_TRACE(row.invariant);
  row.run();
}

INSTANTIATE_TEST_SUITE_P(Rows, OutsideActors, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
