// Every heap buffer of a run failing in turn, end to end: for each N from 1
// to the number of buffers a fault-free run asks for, kvfix_faulty runs with
// the N-th one failing. Each run must end normally with no sanitizer or leak
// report, print the line that names the buffer, end with the matching
// status, and leave every base either untouched (no backup) or completely
// repaired (its backup equal to the original).
//
// The points of each scenario are dealt out over kSlices slices (point N to
// slice N mod kSlices), so that a run of the slices side by side takes a
// fraction of the time.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/representative_base.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

RunResult RunFaulty(const std::string& cwd, const std::vector<std::string>& args, long failAt) {
  return RunToEnd({.program = KVFIX_FAULTY_BINARY,
                   .args = args,
                   .cwd = cwd,
                   .env = {{"KVFIX_FAIL_ALLOC", std::to_string(failAt)}}});
}

// True for a line that names a buffer that could not be had.
bool NamesABuffer(const std::string& line) {
  static const std::regex kLine(
      "Can't alloc [0-9]+ bytes for (header|mail header|mail record|mail text|unreadable tail|unchanged mails|value "
      "copy|"
      "Base64DecodedFilename|Base64RecodedFilename|Base64PrerecodedFilename|Base64 working copy|entry path)|"
      "Fault! Can't alloc memory for tempMailContent|Can't alloc memory for FileName_old|"
      "Can't alloc memory for the listing of .*");
  return std::regex_match(line, kLine);
}

constexpr long kSlices = KVFIX_SLICES;

// The points of one slice: first, first + kSlices, ... up to total.
std::vector<long> PointsOf(int slice, long total) {
  std::vector<long> points;
  for (long n = 1 + slice; n <= total; n += kSlices) points.push_back(n);
  return points;
}

std::string SliceName(const char* scenario, int slice) {
  return std::string(scenario) + "_" + std::to_string(slice + 1) + "of" + std::to_string(kSlices);
}

// True when a line names a buffer of the walk itself (the entry path, a
// folder's listing), which no base's repair met.
bool NamesAWalkBuffer(const std::string& line) {
  return line == "Can't alloc 8192 bytes for entry path" ||
         line.rfind("Can't alloc memory for the listing of ", 0) == 0;
}

struct SingleFileCase {
  const char* name;
  bool otherFileSystem;  // the current directory on another file system than the base
  int slice;
};

class SingleFileAllocFaults : public testing::TestWithParam<SingleFileCase> {};

// One run on a fresh copy of the base: in a scratch directory that is also
// the current directory, or with the current directory on a RAM disk, where
// the final rename has to copy across file systems.
struct SingleRun {
  ScratchDir baseDir;
  RunResult result;
  std::string Base() const { return ReadFileBytes(baseDir / "b.kvb"); }
};

void RunSingle(const SingleFileCase& c, const std::string& original, long failAt, SingleRun* run) {
  ASSERT_TRUE(WriteFileBytes(run->baseDir / "b.kvb", original));
  std::string cwd = run->baseDir.path;
  std::string base = "b.kvb";
  if (c.otherFileSystem) {
    cwd = MakeDirElsewhere(run->baseDir.path);
    ASSERT_FALSE(cwd.empty());
    base = run->baseDir / "b.kvb";
  }
  run->result = RunFaulty(cwd, {"-f", base, "-p", "D:\\Mail\\New\\Attach"}, failAt);
  if (c.otherFileSystem) fs::remove_all(cwd);
}

TEST_P(SingleFileAllocFaults, EveryFailureLosesNothing) {
  const SingleFileCase& c = GetParam();
  if (c.otherFileSystem) {
    ScratchDir probe;
    const std::string elsewhere = MakeDirElsewhere(probe.path);
    if (elsewhere.empty()) GTEST_SKIP() << "no second file system at hand";
    fs::remove_all(elsewhere);
  }
  const std::string original = RepresentativeBase();
  ASSERT_GT(original.size(), 1024u);

  std::string cleanOut, repaired;
  long total;
  {
    SingleRun run;
    ASSERT_NO_FATAL_FAILURE(RunSingle(c, original, 0, &run));
    ASSERT_EQ(run.result.status, 1) << run.result.out;
    total = AllocationsOf(run.result);
    ASSERT_GT(total, 0) << run.result.err;
    cleanOut = run.result.out;
    repaired = run.Base();
    ASSERT_NE(repaired, original);
    ASSERT_EQ(ReadFileBytes(run.baseDir / "b.kvb.old"), original);
  }
  std::printf("%s: %ld allocation points\n", c.name, total);

  const std::string noMemory = std::strerror(ENOMEM);
  for (long n : PointsOf(c.slice, total)) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    SingleRun run;
    ASSERT_NO_FATAL_FAILURE(RunSingle(c, original, n, &run));
    const RunResult& r = run.result;
    ASSERT_NE(r.status, -1) << "no normal exit\n" << r.out;
    ASSERT_GE(AllocationsOf(r), n) << r.err;

    const std::vector<std::string> lines = OutputLines(r.out);
    if (lines.empty()) {
      // The option texts: nothing printed, status 1.
      EXPECT_EQ(r.status, 1);
    } else {
      const std::string& last = lines.back();
      // Across file systems the copy beside the base takes a buffer too; its
      // failure is that of the rename step.
      const bool renameLine = last.rfind("Can't rename ", 0) == 0 && last.size() > noMemory.size() &&
                              last.substr(last.size() - noMemory.size()) == noMemory;
      EXPECT_TRUE(NamesABuffer(last) || (c.otherFileSystem && renameLine)) << r.out;
      // Everything before that line is what the fault-free run printed.
      const std::size_t before = r.out.size() - last.size() - 1;
      EXPECT_EQ(cleanOut.substr(0, before), r.out.substr(0, before));
      EXPECT_EQ(r.status, 0) << r.out;
    }
    // Every failure comes before the base is replaced: it stays as it was.
    EXPECT_EQ(run.Base(), original);
    EXPECT_FALSE(Exists(run.baseDir / "b.kvb.old"));
    EXPECT_FALSE(Exists(run.baseDir / "b.kvb.tmp"));
    if (testing::Test::HasFailure()) break;
  }

  // One past the last point nothing fails: the fault-free run again.
  SingleRun run;
  ASSERT_NO_FATAL_FAILURE(RunSingle(c, original, total + 1, &run));
  EXPECT_EQ(run.result.out, cleanOut);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.Base(), repaired);
}

std::vector<SingleFileCase> SingleFileCases() {
  std::vector<SingleFileCase> cases;
  for (int slice = 0; slice < kSlices; ++slice) {
    cases.push_back({"CopyBeside", false, slice});
    cases.push_back({"CopyAcross", true, slice});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Bases, SingleFileAllocFaults, testing::ValuesIn(SingleFileCases()),
                         [](const testing::TestParamInfo<SingleFileCase>& param) {
                           return SliceName(param.param.name, param.param.slice);
                         });

// The bases of a mailbox tree, as paths relative to its parent directory.
std::vector<std::string> BasesUnder(const std::string& root, const std::string& box) {
  std::vector<std::string> bases;
  for (const auto& entry : fs::recursive_directory_iterator(root + "/" + box)) {
    std::string name = entry.path().filename().string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (entry.is_regular_file() && name == "messages.kvb") {
      bases.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  return bases;
}

class MailboxAllocFaults : public testing::TestWithParam<int> {};

TEST_P(MailboxAllocFaults, EveryFailureLosesNothing) {
  ScratchDir model;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(model / "Box", {.seed = 5, .folders = 3, .mails = 3, .depth = 2}, &report))
      << report.failedPath;
  const std::vector<std::string> bases = BasesUnder(model.path, "Box");
  ASSERT_GE(bases.size(), 4u);
  // Without -p: the default attachment directory is a buffer too.
  const std::vector<std::string> args = {"-a", "Box"};

  std::vector<std::string> originals, repaired;
  for (const std::string& b : bases) originals.push_back(ReadFileBytes(model / b));
  long total;
  {
    ScratchDir dir;
    fs::copy(model / "Box", dir / "Box", fs::copy_options::recursive);
    RunResult r = RunFaulty(dir.path, args, 0);
    ASSERT_EQ(r.status, 0) << r.out;
    total = AllocationsOf(r);
    ASSERT_GT(total, 0) << r.err;
    // A base with nothing to change keeps its bytes and gets no backup.
    for (std::size_t i = 0; i < bases.size(); ++i) {
      repaired.push_back(ReadFileBytes(dir / bases[i]));
      if (repaired[i] == originals[i]) {
        ASSERT_FALSE(Exists(dir / (bases[i] + ".old"))) << bases[i];
      } else {
        ASSERT_EQ(ReadFileBytes(dir / (bases[i] + ".old")), originals[i]) << bases[i];
      }
    }
  }
  std::printf("mailbox of %zu bases: %ld allocation points\n", bases.size(), total);

  for (long n : PointsOf(GetParam(), total)) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    ScratchDir dir;
    fs::copy(model / "Box", dir / "Box", fs::copy_options::recursive);
    RunResult r = RunFaulty(dir.path, args, n);
    ASSERT_NE(r.status, -1) << "no normal exit\n" << r.out;
    ASSERT_GE(AllocationsOf(r), n) << r.err;

    const std::vector<std::string> lines = OutputLines(r.out);
    std::vector<std::size_t> failures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (NamesABuffer(lines[i])) failures.push_back(i);
    }
    std::string hitBase;  // the base whose repair met the failure
    if (failures.empty()) {
      // Before the walk: the option texts, the probe's paths, the default
      // attachment directory or the Inbox and Sent paths. Status 1, no
      // base looked at.
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.find("Processing file: "), std::string::npos) << r.out;
    } else {
      ASSERT_EQ(failures.size(), 1u) << r.out;
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(lines.back(), "Done.") << r.out;
      if (!NamesAWalkBuffer(lines[failures[0]])) {
        const std::string processing = "Processing file: ";
        for (std::size_t i = failures[0]; i-- > 0;) {
          if (lines[i].rfind(processing, 0) == 0) {
            hitBase = lines[i].substr(processing.size());
            break;
          }
        }
        EXPECT_FALSE(hitBase.empty()) << r.out;
      }
    }
    for (std::size_t i = 0; i < bases.size(); ++i) {
      SCOPED_TRACE(bases[i]);
      const std::string now = ReadFileBytes(dir / bases[i]);
      const bool backup = Exists(dir / (bases[i] + ".old"));
      if (failures.empty() || bases[i] == hitBase || !backup) {
        EXPECT_EQ(now, originals[i]);
        EXPECT_FALSE(backup);
      } else {
        EXPECT_EQ(now, repaired[i]);
        EXPECT_EQ(ReadFileBytes(dir / (bases[i] + ".old")), originals[i]);
      }
    }
    if (testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Mailbox, MailboxAllocFaults, testing::Range(0, static_cast<int>(kSlices)),
                         [](const testing::TestParamInfo<int>& param) { return SliceName("Box", param.param); });

}  // namespace
