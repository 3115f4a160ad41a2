// The stage of the outside-actor rows (actors_stage.h), and the one test
// that runs a row.
#include "tests/reliability/actors_stage.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "tools/kvgen/gen.h"

namespace actors {

// Prepares what an outside-actor row needs and judges what the run leaves behind. A model is made
// by repairing a scratch copy with the same binary that the rows run, and its two byte strings are
// what Intact and Repaired later compare a base with. Forked actors report through counters in
// shared memory, so ResetTally has to run before StartActor in a row that counts. The
// parameterized test at the end only runs the row's function, which makes its own stage and
// checks.
const char* Binary() {
  const char* other = std::getenv("KVFIX_ACTORS_BINARY");
  return other != nullptr && *other != '\0' ? other : KVFIX_BINARY;
}

std::string WorkBase(const Stage& stage) {
  fs::create_directories(stage.dir / "work");
  return stage.dir / "work/b.kvb";
}

Model ModelOf(const Stage& stage, const std::string& original) {
  Model m;
  ScratchDir dir;
  m.original = original;
  EXPECT_TRUE(WriteFileBytes(dir / "b.kvb", original));
  // The log name "model" keeps this run's output out of the default "run" logs that a row reads
  // through Out and Err.
  Launch l = stage.Kvfix(dir.path, {"-f", "b.kvb", "-p", kAttach}, "model");
  RunResult e = RunToEnd(l);
  EXPECT_EQ(e.status, 1) << stage.Out("model");
  m.repaired = ReadFileBytes(dir / "b.kvb");
  // Were both the same, Repaired could not tell a finished repair from a base that was never
  // touched.
  EXPECT_NE(m.repaired, m.original);
  return m;
}

Model MakeModel(const Stage& stage, std::uint64_t seed, std::uint64_t mib) {
  ScratchDir dir;
  BaseShape shape;
  shape.seed = seed;
  // Shifting by 20 turns MiB into bytes: 2 becomes 2,097,152.
  shape.bytes = mib << 20;
  shape.mix = AttachMix::kRewriteAll;
  GenReport report;
  EXPECT_TRUE(GenerateBase(dir / "b.kvb", shape, &report)) << report.failedPath;
  return ModelOf(stage, ReadFileBytes(dir / "b.kvb"));
}

// The invariant for one base: a regular file holding its original with no

std::string Intact(const std::string& base, const Model& m) {
  // symlink_status does not follow links, so a link planted at the base's name is reported even
  // when its target holds the right bytes.
  if (fs::symlink_status(base).type() != fs::file_type::regular) return base + " is no regular file";
  const std::string now = ReadFileBytes(base);
  if (!Exists(base + ".old")) return now == m.original ? "" : base + " is changed but has no backup";
  if (now != m.repaired && now != m.original) return base + " has a backup but is neither its repair nor the original";
  return ReadFileBytes(base + ".old") == m.original ? "" : base + ".old is not the original";
}

// The end of a repair that ran through: the base is its own repair, the

std::string Repaired(const std::string& base, const Model& m) {
  if (fs::symlink_status(base).type() != fs::file_type::regular) return base + " is no regular file";
  if (ReadFileBytes(base) != m.repaired) return base + " is not its own repair";
  return ReadFileBytes(base + ".old") == m.original ? "" : base + ".old is not the original";
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::string OutsideBase() {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\outside.doc\r\n\r\nbody\r\n");
}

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

pid_t StartActor(const std::string& cwd, int userId, void (*body)(const std::string&), const std::string& arg,
                 int groupId) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The user changes before chdir, so the folder is entered with the actor's own permissions. The
  // child leaves through _exit, which skips the exit handlers and stdio buffers copied from the
  // test process.
  if (userId >= 0 && !BecomeUser(userId, groupId)) _exit(127);
  if (chdir(cwd.c_str()) != 0) _exit(127);
  body(arg);
  _exit(0);
}

void StopActor(pid_t pid) {
  // SIGKILL cannot be caught, so a body that loops forever ends too; waitpid then reaps it, and
  // the actor is gone before the row checks its files.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void PlantLink(const char* target, const char* name) {
  if (symlink(target, name) != 0) std::perror("symlink");
}

bool IsRegularFile(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

Tally* tally = nullptr;

void ResetTally() {
  if (tally == nullptr) {
    // MAP_SHARED lets a child's increments reach the test; ordinary memory would be copied at
    // fork. The mapping is made once and reused by later rows, with only the counters set back.
    void* memory = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    tally = new (memory) Tally;
  }
  tally->hits = 0;
  tally->misses = 0;
}

bool EndsWith(const std::string& out, const std::string& line) {
  // The size test comes first because the subtraction is unsigned: 2 - 3 would wrap to a huge
  // position.
  return out.size() >= line.size() && out.compare(out.size() - line.size(), line.size(), line) == 0;
}

RunResult RunOnTerminal(const Stage& stage, const std::string& cwd, const std::vector<std::string>& args) {
  Launch l = stage.Kvfix(cwd, args);
  l.out = l.err = {Sink::kTerminal};
  return RunToEnd(l);
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string RowName(const testing::TestParamInfo<Row>& param) { return std::string(param.param.name); }

TEST_P(OutsideActors, KeepEveryBaseAndEveryOtherFile) {
  const Row& row = GetParam();
  RecordProperty("invariant", row.invariant);
  // The trace adds the invariant to each failure reported while the row runs, also from helpers it
  // calls.
  SCOPED_TRACE(row.invariant);
  row.run();
}

}  // namespace actors
