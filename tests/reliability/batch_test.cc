// A mailbox run on a file system whose journal keeps renames in order
// makes its put-in-places durable by one flush per batch of bases
// (engine/durable_batch.h). The preloaded crash shim logs every flush, makes a
// folder look as if it lay on another kind of file system, fails the
// put-in-place in one folder, and kills the run at a moment inside a batch.
// Each row compares the batched run with the same mailbox repaired with
// every folder flushed (as on a file system that is not known), in a
// second copy made the same way on the same file system, so that both are
// walked in the same order.
#include <signal.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/durable_batch.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

const char* const kAttach = "D:\\Mail\\New\\Attach";

// Folders of a generated mailbox whose repaired bases (29) fill one batch
// (16 put-in-places) and a second one in part.
constexpr std::uint32_t kFolders = 40;

// What fstatfs reports for a kind of file system, as KVFIX_FS_TYPE takes it.
const char* const kUnknownKind = "1";       // no kind kvfix knows: each folder flushed
const char* const kMemoryKind = "1021994";  // tmpfs: nothing flushed

// True when the file system of path is one whose renames the run batches
// when it has a journal: ext2/3/4 or xfs. (Whether it has one is what the
// shim tells the run: the rows run on disks without one too.)
bool BatchesOn(const std::string& path) {
  struct statfs about;
  if (statfs(path.c_str(), &about) != 0) return false;
  const auto type = static_cast<unsigned long>(about.f_type);
  return type == 0xEF53 || type == 0x58465342;
}

// Makes the generated mailbox "Box" in folder dir (its current directory
// for the run).
void MakeBox(const std::string& dir, std::uint32_t folders) {
  fs::create_directories(dir);
  MailboxShape shape;
  shape.folders = folders;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(dir + "/Box", shape, &report)) << report.failedPath;
}

// A run of kvfix -a Box in dir with the shim and env, its flushes logged.
struct BoxRun {
  RunResult result;
  std::vector<std::string> flushes;  // the lines of the shim's log
};

BoxRun RunBox(const std::string& dir, std::vector<std::pair<std::string, std::string>> env = {},
              long long openFiles = -1) {
  const std::string log = dir + "/flushes.log";
  fs::remove(log);
  env.emplace_back("KVFIX_SYNC_LOG", log);
  // An ext4 file system without a journal keeps no order among the renames:
  // the run flushes every folder there. The rows take it for one with a
  // journal unless a row says otherwise.
  if (std::none_of(env.begin(), env.end(), [](const auto& v) { return v.first == "KVFIX_FS_JOURNAL"; })) {
    env.emplace_back("KVFIX_FS_JOURNAL", "jbd2/test-8\n");
  }
  Launch launch;
  launch.env = env;
  launch.preload = KVFIX_CRASH_SHIM;
  launch.openFileLimit = openFiles;
  BoxRun run;
  run.result = Kvfix(dir, {"--summary", "-a", "Box", "-p", kAttach}, launch);
  run.flushes = OutputLines(ReadFileBytes(log));
  return run;
}

long Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// The bases the run's summary line says it repaired; -1 without one.
int Repaired(const RunResult& r) {
  const std::size_t at = r.out.rfind("Summary: ");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 9));
}

#define SKIP_UNLESS_BATCHED(dir)                                                                              \
  if (!BatchesOn(dir)) {                                                                                      \
    GTEST_SKIP() << "the scratch folder is on neither ext2/3/4 nor xfs, whose renames a mailbox run batches"; \
  }

// The same lines, statuses and tree whether the put-in-places are flushed
// by the batch, each folder flushed, or nothing flushed (tmpfs); only the
// flushes differ: one of the copy per base in every case, then one flush
// of a folder per 16 bases and one at the end in place of a flush of each
// folder.
TEST(DurableBatch, SameLinesAndTreeAsEveryFolderFlushed) {
  ScratchDir dir;
  SKIP_UNLESS_BATCHED(dir.path);
  struct Case {
    const char* name;
    const char* kind;  // KVFIX_FS_TYPE, or null: the file system as it is
  };
  const Case cases[] = {{"batched", nullptr}, {"each folder flushed", kUnknownKind}, {"tmpfs", kMemoryKind}};
  // Without a journal, each folder is flushed.
  const std::string noJournal = dir / "no journal";
  std::vector<BoxRun> runs;
  for (const Case& c : cases) {
    const std::string where = dir / c.name;
    MakeBox(where, kFolders);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.kind != nullptr) env.emplace_back("KVFIX_FS_TYPE", c.kind);
    runs.push_back(RunBox(where, env));
  }
  MakeBox(noJournal, kFolders);
  const BoxRun unjournaled = RunBox(noJournal, {{"KVFIX_FS_JOURNAL", "<none>\n"}});
  const BoxRun& batched = runs[0];
  EXPECT_EQ(unjournaled.result.out, batched.result.out);
  EXPECT_EQ(Snapshot(noJournal + "/Box"), Snapshot(dir / "batched/Box"));
  const int repaired = Repaired(batched.result);
  ASSERT_GT(repaired, kBatchBases) << batched.result.out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs[i].result.status, 0);
    EXPECT_EQ(runs[i].result.out, batched.result.out);
    EXPECT_EQ(runs[i].result.err, batched.result.err);
    EXPECT_EQ(Snapshot(dir / cases[i].name + "/Box"), Snapshot(dir / "batched/Box"));
    EXPECT_EQ(Count(runs[i].flushes, "fsync file"), repaired);
  }
  EXPECT_EQ(Count(batched.flushes, "fsync folder"), (repaired + kBatchBases - 1) / kBatchBases);
  EXPECT_EQ(Count(batched.flushes, "syncfs"), 0);
  EXPECT_EQ(Count(runs[1].flushes, "fsync folder"), repaired);
  EXPECT_EQ(Count(unjournaled.flushes, "fsync folder"), repaired);
  EXPECT_EQ(Count(runs[2].flushes, "fsync folder"), 0);
  for (const BoxRun& run : runs) EXPECT_EQ(Count(run.flushes, "syncfs"), 0);
}

// The batch holds a descriptor only where the run may hold 64 or more:
// there it flushes once, and the run says and leaves what it does without a
// limit; under a lower limit each folder is flushed, and the run has every
// descriptor that it had with no batch at all, down to the tightest limits
// (where it runs out of them in the same places).
TEST(DurableBatch, LimitOfOpenFiles) {
  ScratchDir dir;
  SKIP_UNLESS_BATCHED(dir.path);
  MakeBox(dir / "free", kFolders);
  const BoxRun free = RunBox(dir / "free");
  const int repaired = Repaired(free.result);
  ASSERT_GT(repaired, 1) << free.result.out;
  {
    MakeBox(dir / "64", kFolders);
    const BoxRun limited = RunBox(dir / "64", {}, 64);
    EXPECT_EQ(limited.result.status, 0);
    EXPECT_EQ(limited.result.out, free.result.out);
    EXPECT_EQ(Snapshot(dir / "64/Box"), Snapshot(dir / "free/Box"));
    EXPECT_EQ(Count(limited.flushes, "fsync folder"), (repaired + kBatchBases - 1) / kBatchBases);
  }
  for (const long long limit : {11LL, 12LL, 13LL, 16LL, 40LL, 63LL}) {
    SCOPED_TRACE(limit);
    const std::string batched = dir / ("batched-" + std::to_string(limit));
    const std::string flushed = dir / ("flushed-" + std::to_string(limit));
    MakeBox(batched, kFolders);
    MakeBox(flushed, kFolders);
    const BoxRun b = RunBox(batched, {}, limit);
    const BoxRun f = RunBox(flushed, {{"KVFIX_FS_TYPE", kUnknownKind}}, limit);
    EXPECT_EQ(b.result.out, f.result.out);
    EXPECT_EQ(Snapshot(batched + "/Box"), Snapshot(flushed + "/Box"));
    EXPECT_EQ(Count(b.flushes, "fsync folder"), Repaired(b.result));
  }
}

// The last part of a folder's path below the mailbox.
std::string NameOf(const std::string& folder) { return folder.substr(folder.find_last_of('/') + 1); }

// A base whose bytes the repair changes.
std::string SmallBase(const std::string& name) {
  return BaseHeaderBytes(32) + MailBytes("X-Content-File: C:\\Old\\Attach\\" + name + "\r\n\r\nsee it\r\n");
}

// A put-in-place that fails in one folder of the batch is undone there
// alone: that base stays as it was, with nothing beside it, and every other
// base of the batch is repaired, as when each folder is flushed.
TEST(DurableBatch, FailedPutInPlaceLeavesTheOthersRepaired) {
  ScratchDir dir;
  SKIP_UNLESS_BATCHED(dir.path);
  const char* const folders[] = {"Inbox/A", "Inbox/B", "Inbox/C", "Sent"};
  std::vector<BoxRun> runs;
  for (const char* kind : {static_cast<const char*>(nullptr), kUnknownKind}) {
    const std::string where = dir / (kind == nullptr ? "batched" : "flushed");
    fs::create_directories(where + "/Box/Attach");
    for (const char* folder : folders) {
      fs::create_directories(where + "/Box/" + folder);
      ASSERT_TRUE(WriteFileBytes(where + "/Box/" + folder + "/messages.kvb", SmallBase(NameOf(folder))));
    }
    std::vector<std::pair<std::string, std::string>> env{{"KVFIX_FAIL_EXCHANGE_IN", "/Box/Inbox/B"}};
    if (kind != nullptr) env.emplace_back("KVFIX_FS_TYPE", kind);
    runs.push_back(RunBox(where, env));
    const RunResult& r = runs.back().result;
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Can't rename messages.tmp to Box/Inbox/B/messages.kvb: Input/output error\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Summary: 3 repaired, 0 unchanged, 1 failed"), std::string::npos) << r.out;
    const TreeSnapshot failed = Snapshot(where + "/Box/Inbox/B");
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(ReadFileBytes(where + "/Box/Inbox/B/messages.kvb"), SmallBase("B"));
    for (const char* folder : {"Inbox/A", "Inbox/C", "Sent"}) {
      const std::string base = where + "/Box/" + folder + "/messages.kvb";
      EXPECT_EQ(ReadFileBytes(base + ".old"), SmallBase(NameOf(folder))) << folder;
      EXPECT_NE(ReadFileBytes(base), SmallBase(NameOf(folder))) << folder;
    }
  }
  EXPECT_EQ(runs[0].result.out, runs[1].result.out);
  EXPECT_EQ(Snapshot(dir / "batched/Box"), Snapshot(dir / "flushed/Box"));
  EXPECT_EQ(Count(runs[0].flushes, "fsync folder"), 1);
}

// A run killed at a moment inside a batch, then run once more, leaves the
// tree of a run that was never interrupted.
struct KillCase {
  const char* name;
  const char* moment;  // KVFIX_CRASH_AT
  int count;           // KVFIX_CRASH_COUNT: at the Nth call of that moment
  std::uint32_t folders;
};

const KillCase kKillCases[] = {
    {"copy beside the base, third base", "after-beside", 3, kFolders},
    {"backup made, third base", "after-link", 3, kFolders},
    {"put in place, third base", "after-exchange", 3, kFolders},
    {"first batch flushed", "after-folder-flush", 1, kFolders},
    {"copy beside the base, second batch", "after-beside", kBatchBases + 2, kFolders},
    {"put in place, second batch", "after-exchange", kBatchBases + 4, kFolders},
};

class DurableBatchKill : public testing::TestWithParam<KillCase> {};

TEST_P(DurableBatchKill, RerunGivesTheTreeOfAnUninterruptedRun) {
  const KillCase& c = GetParam();
  ScratchDir dir;
  SKIP_UNLESS_BATCHED(dir.path);
  MakeBox(dir / "whole", c.folders);
  MakeBox(dir / "killed", c.folders);
  const BoxRun whole = RunBox(dir / "whole");
  ASSERT_EQ(whole.result.status, 0) << whole.result.out;
  const BoxRun killed =
      RunBox(dir / "killed", {{"KVFIX_CRASH_AT", c.moment}, {"KVFIX_CRASH_COUNT", std::to_string(c.count)}});
  ASSERT_EQ(killed.result.signal, SIGKILL) << killed.result.out;
  EXPECT_NE(Snapshot(dir / "killed/Box"), Snapshot(dir / "whole/Box"));
  const BoxRun rerun = RunBox(dir / "killed");
  EXPECT_EQ(rerun.result.status, 0) << rerun.result.out;
  EXPECT_EQ(Snapshot(dir / "killed/Box"), Snapshot(dir / "whole/Box")) << rerun.result.out;
}

INSTANTIATE_TEST_SUITE_P(Moments, DurableBatchKill, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& row) {
                           std::string name;
                           for (const char* p = row.param.name; *p != '\0'; ++p) {
                             if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
                               name += *p;
                             } else {
                               name += '_';
                             }
                           }
                           return name;
                         });

}  // namespace
