// Every heap allocation of the whole kvfix process failing in turn, the C and
// C++ libraries' own included: kvfix_oom (kvfix with the counting allocator
// of process_alloc_shim.cc) runs once without a failure to learn the number
// of allocations T, then once for every N from 1 to T with the N-th one
// failing; and once more for every N with the N-th and every later one
// failing, as when memory has run out for good.
//
// After every run: the process ended by exit with nothing on standard error
// but the count line (no uncaught exception, no abort, no sanitizer report);
// every base is either its original with no backup, or its complete repair
// (the bytes of the fault-free run) with the original as its backup; no other
// file of the tree changed or appeared. What the run printed is the
// fault-free output up to the first line that differs, and that line is one
// that tells of the failure: a "Can't alloc ..." line naming the memory, or
// the existing line of the step whose library call failed.
//
// Layouts: single-file mode with the base below long absolute folder names
// and the current directory elsewhere on the same file system; the same with
// the current directory (and so "messages.tmp") on a RAM disk; mailbox mode
// on a mailbox of several folders given by its absolute path, with the
// current directory beside it and on the RAM disk; a dry run of single-file
// mode, which must write nothing whatever fails; single-file mode from a
// current directory that the caller's group may write. The check of a base
// and of a mailbox must write nothing either and end with its summary line
// once it has begun; the restore of a repaired base and of a repaired
// mailbox must leave every base its repair with its backup, or its original
// with none. The points of each layout are dealt out over kSlices slices
// (point N to slice N mod kSlices) so that the slices run side by side.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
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

constexpr long kSlices = KVFIX_SLICES;

// Folder names long enough that no path of the run fits a short-string
// buffer.
const char* const kLongFolders =
    "a-folder-name-well-past-any-short-string-buffer-of-the-c-plus-plus-library/"
    "and-a-second-level-of-the-same-kind-to-make-the-absolute-path-long";

enum class Layout {
  kSingleBeside,
  kSingleAcross,
  kMailbox,
  kMailboxAcross,
  kSingleDryRun,
  kSingleGroupWritable,
  kSingleCheck,
  kMailboxCheck,
  kSingleRestore,
  kMailboxRestore,
};

bool IsMailbox(Layout layout) {
  return layout == Layout::kMailbox || layout == Layout::kMailboxAcross || layout == Layout::kMailboxCheck ||
         layout == Layout::kMailboxRestore;
}

bool IsCheck(Layout layout) { return layout == Layout::kSingleCheck || layout == Layout::kMailboxCheck; }

bool IsRestore(Layout layout) { return layout == Layout::kSingleRestore || layout == Layout::kMailboxRestore; }

// True when the current directory lies on another file system than the tree.
bool IsAcross(Layout layout) { return layout == Layout::kSingleAcross || layout == Layout::kMailboxAcross; }

struct Case {
  const char* name;
  Layout layout;
  bool exhausted;  // every allocation from the N-th on fails, not the N-th alone
  int slice;
};

// The entries of a tree (see Snapshot).
using Tree = TreeSnapshot;

bool IsBaseName(const std::string& relative) {
  std::string name = fs::path(relative).filename().string();
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "messages.kvb" || name == "b.kvb";
}

// The model tree of a layout, made once per test: the base, or the mailbox
// (for a restore: repaired, with its backups). Every run works on a copy of
// it at one fixed place, so that the paths in the output and in the repaired
// mails are the same in every run.
struct Model {
  ScratchDir dir;
  std::string root;  // dir / "m"
};

std::vector<std::string> ArgsOf(Layout layout, const std::string& root);

void MakeModel(Layout layout, Model* model) {
  model->root = model->dir / "m";
  if (IsMailbox(layout)) {
    GenReport report;
    ASSERT_TRUE(GenerateMailbox(model->root + "/" + kLongFolders + "/Box",
                                {.seed = 7, .folders = 6, .mails = 3, .depth = 3}, &report))
        << report.failedPath;
  } else {
    fs::create_directories(model->root + "/" + kLongFolders);
    ASSERT_TRUE(WriteFileBytes(model->root + "/" + kLongFolders + "/b.kvb", RepresentativeBase()));
  }
  if (IsRestore(layout)) {
    // The repair that the restore undoes, at the place where the runs work.
    const std::string at = model->dir / "run";
    fs::copy(model->root, at, fs::copy_options::recursive);
    const Layout repair = layout == Layout::kSingleRestore ? Layout::kSingleBeside : Layout::kMailbox;
    const RunResult r = RunToEnd({.program = KVFIX_OOM_BINARY, .args = ArgsOf(repair, at), .cwd = model->dir.path});
    ASSERT_EQ(r.status, IsMailbox(layout) ? 0 : 1) << r.out;
    fs::remove_all(model->root);
    fs::rename(at, model->root);
  }
}

// The command line of a layout for the tree at root.
std::vector<std::string> ArgsOf(Layout layout, const std::string& root) {
  const std::string folder = root + "/" + kLongFolders;
  std::vector<std::string> args;
  if (IsMailbox(layout)) {
    args = {"-a", folder + "/Box"};  // no -p: the default attachment directory is taken too
  } else {
    args = {"-f", folder + "/b.kvb", "-p", "D:\\Mail\\New\\Attach"};
  }
  if (layout == Layout::kSingleDryRun) args.push_back("--dry-run");
  if (IsCheck(layout)) args.push_back("--check");
  if (IsRestore(layout)) args.push_back("--restore");
  return args;
}

// One run of kvfix_oom on a fresh copy of the model at model.dir / "run",
// from a current directory beside it or on another file system.
struct OneRun {
  std::string root;  // the copy of the tree
  std::string cwd;
  RunResult result;
  ~OneRun() {
    if (!cwd.empty()) fs::remove_all(cwd);
    if (!root.empty()) fs::remove_all(root);
  }
};

// failAt as KVFIX_FAIL_ALLOC takes it: "N", or "N+" for the N-th and every
// later allocation.
void RunOnce(Layout layout, const Model& model, const std::string& failAt, OneRun* run) {
  run->root = model.dir / "run";
  fs::copy(model.root, run->root, fs::copy_options::recursive);
  if (IsAcross(layout)) {
    run->cwd = MakeDirElsewhere(model.dir.path);
    ASSERT_FALSE(run->cwd.empty());
  } else {
    run->cwd = model.dir / "cwd";
    fs::create_directory(run->cwd);
  }
  // A current directory that the caller's primary group may write: the
  // refusal reads its bits and access list, and the repair runs.
  if (layout == Layout::kSingleGroupWritable) fs::permissions(run->cwd, fs::perms::owner_all | fs::perms::group_all);
  run->result = RunToEnd({.program = KVFIX_OOM_BINARY,
                          .args = ArgsOf(layout, run->root),
                          .cwd = run->cwd,
                          .env = {{"KVFIX_FAIL_ALLOC", failAt}}});
}

// True for a line that tells of a failure for want of memory: one that names
// the memory, or the line of a step whose library call failed.
bool TellsOfFailure(const std::string& line) {
  static const std::string noMemory = std::strerror(ENOMEM);
  static const std::regex kLine(
      "Can't alloc .+|Fault! Can't alloc memory for tempMailContent|"
      "File .+ not found|Can't create file .+|Can't read file .+|Can't write file .+|"
      "Can't rename .+ to .+: (" +
      noMemory +
      "|Can't alloc .+)|"
      "Unable to close directory|.+: No such file or directory\\.|Can't list folder .+|"
      "Check mailbox '.+': can't open mailbox directory|"
      "Can't open \\\\\\\\(Inbox|Sent) directory|Can't open \\\\\\\\Attach directory\\. Ignored\\.|"
      "Can't list the folder of .+|It is not a KVB file");
  return std::regex_match(line, kLine);
}

// What the fault-free run gave.
struct Clean {
  long total = 0;
  std::string out;
  int status = -1;
  Tree tree;
};

// What is wrong with the tree after a restore whose N-th allocation failed:
// each base must be its repair beside its backup, as in the model, or the
// fault-free run's restored base with no backup.
std::string RestoreTreeProblem(const Tree& repaired, const Tree& restored, const Tree& now) {
  for (const auto& [path, bytes] : repaired) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".old") == 0) continue;
    auto at = now.find(path);
    if (at == now.end()) return path + " is gone";
    const bool backupKept = now.count(path + ".old") != 0;
    if (!IsBaseName(path) || backupKept) {
      if (at->second != bytes) return path + " changed";
      if (backupKept && now.at(path + ".old") != repaired.at(path + ".old")) return path + ".old changed";
      continue;
    }
    if (at->second != restored.at(path)) return path + " is neither its repair nor its original";
  }
  for (const auto& [path, bytes] : now) {
    if (repaired.count(path) == 0) return path + " appeared";
  }
  return "";
}

// The same for a check or a restore: the tree (a check writes nothing at
// all), then the output, which is the fault-free one or its lines up to one
// that tells of the failure, after which the run goes on to its end: a
// check to its summary line, a restore of a mailbox to "Done.", a restore
// of one base stops.
std::string CompanionProblem(Layout layout, const Tree& original, const Clean& clean, const OneRun& run) {
  const RunResult& r = run.result;
  const Tree now = Snapshot(run.root);
  if (!fs::is_empty(run.cwd)) return "the run wrote into the current directory";
  if (IsCheck(layout) && now != original) return "the check changed the tree";
  if (IsRestore(layout)) {
    if (std::string problem = RestoreTreeProblem(original, clean.tree, now); !problem.empty()) return problem;
  }
  if (r.out == clean.out) {
    if (r.status != clean.status) return "the fault-free output with status " + std::to_string(r.status);
    return now == clean.tree ? "" : "the fault-free output, but not the fault-free tree";
  }
  const std::vector<std::string> got = OutputLines(r.out);
  const std::vector<std::string> want = OutputLines(clean.out);
  std::size_t same = 0;
  while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
  if (same == got.size()) {
    // Cut short with no line of its own: an option's text, or a path of
    // the mailbox, before anything was read.
    const bool begun =
        r.out.find("Checking file: ") != std::string::npos || r.out.find("Restored ") != std::string::npos;
    if (r.status != 1 || begun) return "output cut short:\n" + r.out;
    return "";
  }
  if (got.back() == "This directory doesn't like as mailbox.") {
    // A probe that failed for want of memory (also with no line, when its
    // paths found none): nothing to walk.
    return r.status == (IsCheck(layout) ? 2 : 1) ? "" : "no mailbox, with status " + std::to_string(r.status);
  }
  if (!TellsOfFailure(got[same])) return "line " + std::to_string(same + 1) + " tells of no failure:\n" + r.out;
  if (IsCheck(layout) && got.back().rfind("Check: ", 0) != 0 && r.out.find("Checking file: ") != std::string::npos) {
    return "the check did not end with its summary:\n" + r.out;
  }
  // A mailbox restore that stops before its walk ends with status 1 and a
  // line of the failure; once it walks, it ends with "Done." and 0.
  const bool stoppedBeforeWalk = r.status == 1 && TellsOfFailure(got.back());
  if (layout == Layout::kMailboxRestore && got.back() != "Done." && !stoppedBeforeWalk) {
    return "the walk did not end:\n" + r.out;
  }
  if (layout == Layout::kSingleRestore && (same + 1 != got.size() || r.status != 0)) {
    return "a failed restore that went on or ended with status " + std::to_string(r.status) + ":\n" + r.out;
  }
  return "";
}

// Returns what is wrong with a run whose N-th allocation failed, or an empty
// text.
std::string Problem(Layout layout, const Tree& original, const Clean& clean, long n, const OneRun& run) {
  const RunResult& r = run.result;
  const int highest = IsCheck(layout) ? 2 : 1;
  if (r.status < 0 || r.status > highest) return "no normal exit (status " + std::to_string(r.status) + ")\n" + r.err;
  const long count = AllocationsOf(r);
  if (count < 0) return "standard error holds more than the count:\n" + r.err;
  if (count < n) return "the run made only " + std::to_string(count) + " allocations";
  if (IsCheck(layout) || IsRestore(layout)) return CompanionProblem(layout, original, clean, run);

  // The tree: each base original with no backup, or repaired with its
  // backup; everything else as it was. A dry run writes nothing at all.
  const Tree now = Snapshot(run.root);
  if (layout == Layout::kSingleDryRun) {
    if (now != original) return "the dry run changed the tree";
    if (!fs::is_empty(run.cwd)) return "the dry run wrote into the current directory";
  }
  int repaired = 0;
  for (const auto& [path, bytes] : original) {
    auto at = now.find(path);
    if (at == now.end()) return path + " is gone";
    if (!IsBaseName(path)) {
      if (at->second != bytes) return path + " changed";
      continue;
    }
    auto backup = now.find(path + ".old");
    if (backup == now.end()) {
      if (at->second != bytes) return path + " changed without a backup";
    } else {
      if (at->second != clean.tree.at(path)) return path + " is no complete repair beside its backup";
      if (backup->second != bytes) return path + ".old is not the original";
      ++repaired;
    }
  }
  for (const auto& [path, bytes] : now) {
    const bool backup = path.size() > 4 && path.compare(path.size() - 4, 4, ".old") == 0 &&
                        original.count(path.substr(0, path.size() - 4)) != 0;
    if (original.count(path) == 0 && !backup) return path + " appeared";
  }

  // The output: the fault-free one, or its lines up to one that tells of
  // the failure.
  if (r.out == clean.out) {
    if (r.status != clean.status) return "the fault-free output with status " + std::to_string(r.status);
    if (now != clean.tree) return "the fault-free output, but not every base repaired";
    return "";
  }
  const std::vector<std::string> got = OutputLines(r.out);
  const std::vector<std::string> want = OutputLines(clean.out);
  std::size_t same = 0;
  while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
  const bool walked = r.out.find("Processing file: ") != std::string::npos;
  if (IsMailbox(layout) && !walked && repaired == 0 && r.status == 1) {
    // The run ended before the walk with status 1, where some texts of the
    // probe and the walk's first paths fail with no line.
    return "";
  }
  if (same == got.size()) {
    // Cut short with no line of its own: only the option texts, which end
    // the run with status 1 before any base is opened.
    if (r.status != 1 || repaired != 0 || !r.out.empty()) return "output cut short:\n" + r.out;
    return "";
  }
  if (!TellsOfFailure(got[same])) return "line " + std::to_string(same + 1) + " tells of no failure:\n" + r.out;
  if (IsMailbox(layout)) {
    if (walked && got.back() != "Done.") return "the walk did not end:\n" + r.out;
  } else if (layout == Layout::kSingleDryRun) {
    // A failed preview line is followed by the rest of the pass; the run
    // always ends with its summary.
    if (got.back().rfind("Dry run: ", 0) != 0) return "no summary of the dry run:\n" + r.out;
  } else {
    if (same + 1 != got.size()) return "lines after the failure:\n" + r.out;
    if (r.status != 0) return "a failed repair with status " + std::to_string(r.status);
  }
  return "";
}

class ProcessAllocFaults : public testing::TestWithParam<Case> {};

TEST_P(ProcessAllocFaults, EveryFailureLosesNothing) {
  const Case& c = GetParam();
  if (IsAcross(c.layout)) {
    ScratchDir probe;
    const std::string elsewhere = MakeDirElsewhere(probe.path);
    if (elsewhere.empty()) GTEST_SKIP() << "no second file system at hand";
    fs::remove_all(elsewhere);
  }
  Model model;
  ASSERT_NO_FATAL_FAILURE(MakeModel(c.layout, &model));
  const Tree original = Snapshot(model.root);

  Clean clean;
  {
    OneRun run;
    ASSERT_NO_FATAL_FAILURE(RunOnce(c.layout, model, "0", &run));
    clean.total = AllocationsOf(run.result);
    ASSERT_GT(clean.total, 0) << run.result.err;
    clean.out = run.result.out;
    clean.status = run.result.status;
    clean.tree = Snapshot(run.root);
    // A repair or restore in single-file mode ends with status 1, a walk
    // with 0; the check finds the unreadable tail of the base and the
    // files missing from the mailbox's Attach folder.
    ASSERT_EQ(clean.status, IsMailbox(c.layout) && !IsCheck(c.layout) ? 0 : 1) << clean.out;
    if (c.layout == Layout::kSingleDryRun || IsCheck(c.layout)) {
      ASSERT_TRUE(clean.tree == original) << clean.out;
    } else if (IsRestore(c.layout)) {
      // A base that the repair found nothing to change in has no backup
      // and stays as it is.
      for (const auto& [path, bytes] : original) {
        if (!IsBaseName(path)) continue;
        const auto backup = original.find(path + ".old");
        ASSERT_EQ(clean.tree[path], backup != original.end() ? backup->second : bytes) << path << " not restored:\n"
                                                                                       << clean.out;
        ASSERT_EQ(clean.tree.count(path + ".old"), 0u) << clean.out;
      }
    } else {
      // A base with nothing to change keeps its bytes and gets no backup.
      for (const auto& [path, bytes] : original) {
        if (!IsBaseName(path)) continue;
        if (clean.tree[path] == bytes) {
          ASSERT_EQ(clean.tree.count(path + ".old"), 0u) << path;
        } else {
          ASSERT_EQ(clean.tree[path + ".old"], bytes) << path << " not repaired:\n" << clean.out;
        }
      }
    }
  }
  std::printf("%s: %ld allocation points\n", c.name, clean.total);

  std::vector<std::string> problems;
  for (long n = 1 + c.slice; n <= clean.total; n += kSlices) {
    OneRun run;
    ASSERT_NO_FATAL_FAILURE(RunOnce(c.layout, model, std::to_string(n) + (c.exhausted ? "+" : ""), &run));
    std::string problem = Problem(c.layout, original, clean, n, run);
    if (!problem.empty()) problems.push_back("allocation " + std::to_string(n) + ": " + problem);
  }
  // One past the last point nothing fails: the fault-free run again.
  {
    OneRun run;
    ASSERT_NO_FATAL_FAILURE(RunOnce(c.layout, model, std::to_string(clean.total + 1) + (c.exhausted ? "+" : ""), &run));
    EXPECT_EQ(run.result.out, clean.out);
    EXPECT_EQ(AllocationsOf(run.result), clean.total) << run.result.err;
    EXPECT_TRUE(Snapshot(run.root) == clean.tree);
  }

  std::string report;
  for (std::size_t i = 0; i < problems.size() && i < 40; ++i) report += problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " failing points, the first ones:\n" << report;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int slice = 0; slice < kSlices; ++slice) {
    cases.push_back({"SingleBeside", Layout::kSingleBeside, false, slice});
    cases.push_back({"SingleAcross", Layout::kSingleAcross, false, slice});
    cases.push_back({"Mailbox", Layout::kMailbox, false, slice});
    cases.push_back({"MailboxAcross", Layout::kMailboxAcross, false, slice});
    cases.push_back({"SingleBesideExhausted", Layout::kSingleBeside, true, slice});
    cases.push_back({"SingleAcrossExhausted", Layout::kSingleAcross, true, slice});
    cases.push_back({"MailboxExhausted", Layout::kMailbox, true, slice});
    cases.push_back({"SingleDryRun", Layout::kSingleDryRun, false, slice});
    cases.push_back({"SingleGroupWritable", Layout::kSingleGroupWritable, false, slice});
    cases.push_back({"SingleCheck", Layout::kSingleCheck, false, slice});
    cases.push_back({"MailboxCheck", Layout::kMailboxCheck, false, slice});
    cases.push_back({"SingleRestore", Layout::kSingleRestore, false, slice});
    cases.push_back({"MailboxRestore", Layout::kMailboxRestore, false, slice});
    cases.push_back({"MailboxRestoreExhausted", Layout::kMailboxRestore, true, slice});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProcessAllocFaults, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name) + "_" + std::to_string(param.param.slice + 1) + "of" +
                                  std::to_string(kSlices);
                         });

}  // namespace
