// Every repair can be undone: the backups of a base come in the order of
// the repairs that made them, so that the latest is the one --restore puts
// back, whatever backups were removed or which step was interrupted on the
// way; and --restore puts back only backups of the base's own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/folder.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <linux/fs.h>
#endif

namespace {

namespace fs = std::filesystem;

// A base with mails that every repair to another folder rewrites.
std::string Original() {
  return BaseHeaderBytes(32) + MailBytes("Subject: one\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\report.doc\r\nSubject: two\r\n\r\nsee it\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\nbody\r\n");
}

// The attachment folder of the n-th move of the mailbox.
std::string Move(int n) { return "D:\\Move" + std::to_string(n) + "\\Attach"; }

// Repairs dir/b.kvb for the n-th move; the repair must succeed.
void Repair(const ScratchDir& dir, int n) {
  const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(n)});
  ASSERT_EQ(r.status, 1) << r.out;
}

// The backups of b.kvb in dir, by name.
std::vector<std::string> Backups(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("b.kvb.old", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct OrderCase {
  const char* name;
  int repairsBefore;                // repairs made before the one looked at
  std::vector<std::string> remove;  // backups the user removes then
  std::string backup;               // the name the next repair's backup takes
};

const OrderCase kOrderCases[] = {
    {"first repair", 0, {}, "b.kvb.old"},
    {"second repair", 1, {}, "b.kvb.old.1"},
    {"a backup removed in the middle", 4, {"b.kvb.old.2"}, "b.kvb.old.4"},
    {"the oldest backup removed", 2, {"b.kvb.old"}, "b.kvb.old.2"},
    {"all but the oldest removed", 3, {"b.kvb.old.1", "b.kvb.old.2"}, "b.kvb.old.1"},
    {"every backup removed", 2, {"b.kvb.old", "b.kvb.old.1"}, "b.kvb.old"},
};

// A new backup takes the number above the highest in use, never a gap, so
// that --restore, which takes the highest, puts back the base as it was
// just before the last repair.
TEST(BackupOrder, ANewBackupIsAboveTheHighestAndIsTheOneRestored) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    for (int n = 0; n < c.repairsBefore; ++n) ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
    for (const std::string& name : c.remove) ASSERT_TRUE(fs::remove(dir / name)) << name;
    const std::string before = ReadFileBytes(dir / "b.kvb");
    const std::vector<std::string> kept = Backups(dir);
    ASSERT_NO_FATAL_FAILURE(Repair(dir, c.repairsBefore));
    std::vector<std::string> expected = kept;
    expected.push_back(c.backup);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Backups(dir), expected);
    EXPECT_EQ(ReadFileBytes(dir / c.backup), before);

    const RunResult r = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
    EXPECT_EQ(r.out, "Restored b.kvb from " + c.backup + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), before);
    EXPECT_EQ(Backups(dir), kept);
  }
}

// After N repairs, N restores lead back to the original, each one state
// back; one more finds no backup.
TEST(BackupOrder, NRestoresUndoNRepairs) {
  constexpr int kRepairs = 4;
  ScratchDir dir;
  std::vector<std::string> states{Original()};
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", states.back()));
  for (int n = 0; n < kRepairs; ++n) {
    ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
    states.push_back(ReadFileBytes(dir / "b.kvb"));
    ASSERT_NE(states[n + 1], states[n]);
  }
  for (int n = kRepairs; n > 0; --n) {
    SCOPED_TRACE(n);
    const RunResult r = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
    const std::string backup = n == 1 ? "b.kvb.old" : "b.kvb.old." + std::to_string(n - 1);
    EXPECT_EQ(r.out, "Restored b.kvb from " + backup + "\n");
    EXPECT_EQ(ReadFileBytes(dir / "b.kvb"), states[n - 1]);
  }
  EXPECT_EQ(Backups(dir), std::vector<std::string>{});
  EXPECT_EQ(Kvfix(dir.path, {"--restore", "-f", "b.kvb"}).out, "No backup of b.kvb, not restored\n");
}

// A run interrupted after its backup step and before it put its repair in
// place leaves the backup name as a second name of the base, which is still
// the original. The rerun takes that name as its own backup: no second name
// of the same bytes is added, and the restores walk the whole chain back.
struct InterruptedCase {
  const char* name;
  int repairsBefore;              // repairs that ran through before the interrupted one
  std::string left;               // the backup name the interrupted run left
  std::vector<std::string> args;  // the rerun
  std::string out;                // its output
};

const std::string kPass = "It is a KVB file\nHeader size is 32\nend of file reached!\n";

const InterruptedCase kInterruptedCases[] = {
    {"first repair", 0, "b.kvb.old", {"-f", "b.kvb", "-p", Move(0)}, kPass},
    {"third repair", 2, "b.kvb.old.2", {"-f", "b.kvb", "-p", Move(2)}, kPass},
    {"dry run", 1, "b.kvb.old.1", {"-n", "-f", "b.kvb", "-p", Move(1)}, ""},
};

TEST(InterruptedBackup, TheRerunTakesItAsItsOwnBackup) {
  for (const InterruptedCase& c : kInterruptedCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::vector<std::string> states{Original()};
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", states.back()));
    for (int n = 0; n < c.repairsBefore; ++n) {
      ASSERT_NO_FATAL_FAILURE(Repair(dir, n));
      states.push_back(ReadFileBytes(dir / "b.kvb"));
    }
    std::vector<std::string> expected = Backups(dir);
    fs::create_hard_link(dir / "b.kvb", dir / c.left);
    expected.push_back(c.left);
    std::sort(expected.begin(), expected.end());
    const bool dryRun = c.args[0] == "-n";
    const RunResult r = Kvfix(dir.path, c.args);
    if (dryRun) {
      EXPECT_EQ(r.out.find("Would fail"), std::string::npos) << r.out;
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == states.back());
      EXPECT_EQ(Backups(dir), expected);
      continue;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Backups(dir), expected);
    EXPECT_TRUE(ReadFileBytes(dir / c.left) == states.back());
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") != states.back());
    // Every repair, the interrupted one included, is undone in turn.
    for (std::size_t n = states.size(); n > 0; --n) {
      const RunResult back = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
      EXPECT_EQ(back.status, 1) << back.out;
      EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == states[n - 1]) << n << ": " << back.out;
    }
    EXPECT_EQ(Backups(dir), std::vector<std::string>{});
  }
}

// A run interrupted after its put-in-place and before it removed its
// copy's name leaves "messages.tmp" as a second name of the repaired base.
// The rerun removes that name and finds nothing to change; a base that is
// itself the current directory's messages.tmp is still refused.
struct LeftCopyCase {
  const char* name;
  std::string base;  // the base's path from the current directory
  std::string out;   // of the rerun
  int status;
  bool removed;  // messages.tmp is gone after it
};

const LeftCopyCase kLeftCopyCases[] = {
    {"a base in another folder", "Box/b.kvb",
     "Removed messages.tmp left by an interrupted run\n" + kPass + "Nothing to change in Box/b.kvb\n", 1, true},
    {"a base beside it", "b.kvb",
     "Removed messages.tmp left by an interrupted run\n" + kPass + "Nothing to change in b.kvb\n", 1, true},
    {"the base is messages.tmp", "messages.tmp", "Input and output are the same file: messages.tmp\n", 0, false},
};

TEST(InterruptedPutInPlace, TheRerunRemovesTheCopysNameLeftOnTheBase) {
#ifdef _WIN32
  GTEST_SKIP() << "the copy is renamed onto the base here, so its name never stays on it";
#else
  for (const LeftCopyCase& c : kLeftCopyCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "Box");
    const std::string base = c.base == "messages.tmp" ? "b.kvb" : c.base;
    ASSERT_TRUE(WriteFileBytes(dir / base, Original()));
    ASSERT_EQ(Kvfix(dir.path, {"-f", base, "-p", Move(0)}).status, 1);
    const std::string repaired = ReadFileBytes(dir / base);
    fs::create_hard_link(dir / base, dir / "messages.tmp");
    const RunResult r = Kvfix(dir.path, {"-f", c.base, "-p", Move(0)});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Exists(dir / "messages.tmp"), !c.removed);
    EXPECT_TRUE(ReadFileBytes(dir / base) == repaired);
    EXPECT_FALSE(Exists(dir / (base + ".old.1")));
  }
#endif
}

// A run interrupted just after it exchanged the names of its repair and the
// base leaves the base as it was under the name beside, a second name of
// its backup. The rerun removes that name; a name beside that is another
// file stays.
TEST(InterruptedPutInPlace, TheRerunRemovesTheOldBaseLeftBesideIt) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
  ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
  fs::create_hard_link(dir / "b.kvb.old", dir / "b.kvb.kvfix.tmp");
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb.kvfix.2.tmp", "someone's file"));
  const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(0)});
  EXPECT_EQ(r.out, "Removed b.kvb.kvfix.tmp left by an interrupted run\n" + kPass + "Nothing to change in b.kvb\n");
  EXPECT_FALSE(Exists(dir / "b.kvb.kvfix.tmp"));
  EXPECT_EQ(ReadFileBytes(dir / "b.kvb.kvfix.2.tmp"), "someone's file");
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old") == Original());
}

#ifndef _WIN32
// A run from another file system than the base's, interrupted after its
// put-in-place and before it removed "messages.tmp", leaves that file as a
// complete copy of the repair of its own (the copy beside the base was
// made from it), no name of the base. The rerun removes it only when
// kvfix's lock and mark make it that copy and nothing else: no live run
// holds it, and it is the caller's, of mode 0600 and one name, with
// exactly the bytes of the base that is the repair of its latest backup.
struct LeftCopyElsewhereCase {
  const char* name;
  // Turns dir/messages.tmp, a 0600 copy of the repaired b.kvb, into the
  // case's file; false when that failed.
  bool (*make)(const ScratchDir& dir);
  bool needsRoot;
  bool locked;  // held locked by a live process while the rerun runs
  bool removed;
};

const LeftCopyElsewhereCase kLeftCopyElsewhereCases[] = {
    {"the copy of the repair", [](const ScratchDir&) { return true; }, false, false, true},
    {"a copy of mode 0644", [](const ScratchDir& dir) { return chmod((dir / "messages.tmp").c_str(), 0644) == 0; },
     false, false, false},
    {"a copy of mode 0400", [](const ScratchDir& dir) { return chmod((dir / "messages.tmp").c_str(), 0400) == 0; },
     false, false, false},
    {"another user's copy",
     [](const ScratchDir& dir) { return chown((dir / "messages.tmp").c_str(), kNobodyId, kNobodyId) == 0; }, true,
     false, false},
    {"a copy with a second name",
     [](const ScratchDir& dir) { return link((dir / "messages.tmp").c_str(), (dir / "mine.kvb").c_str()) == 0; }, false,
     false, false},
    {"other bytes of the same size",
     [](const ScratchDir& dir) {
       std::string bytes = ReadFileBytes(dir / "messages.tmp");
       bytes.back() ^= 1;
       return WriteFileBytes(dir / "messages.tmp", bytes);
     },
     false, false, false},
    {"a partial copy",
     [](const ScratchDir& dir) {
       const std::string bytes = ReadFileBytes(dir / "messages.tmp");
       return WriteFileBytes(dir / "messages.tmp", bytes.substr(0, bytes.size() - 1));
     },
     false, false, false},
    {"the same bytes and one more",
     [](const ScratchDir& dir) {
       return WriteFileBytes(dir / "messages.tmp", ReadFileBytes(dir / "messages.tmp") + "x");
     },
     false, false, false},
    {"a copy that a live run holds", [](const ScratchDir&) { return true; }, false, true, false},
    {"a copy of a base without a backup", [](const ScratchDir& dir) { return fs::remove(dir / "b.kvb.old"); }, false,
     false, false},
};

TEST(InterruptedRemoval, TheRerunRemovesTheCompleteCopyLeftInTheCurrentDirectory) {
  std::string notRun;
  for (const LeftCopyElsewhereCase& c : kLeftCopyElsewhereCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !RunningAsRoot()) {
      notRun += std::string(notRun.empty() ? "" : ", ") + c.name;
      continue;
    }
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
    // The copy as a run made it: new, mode 0600, and written.
    const std::string repaired = ReadFileBytes(dir / "b.kvb");
    ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", repaired));
    ASSERT_EQ(chmod((dir / "messages.tmp").c_str(), 0600), 0);
    ASSERT_TRUE(c.make(dir));
    const std::string left = ReadFileBytes(dir / "messages.tmp");
    const TreeSnapshot before = Snapshot(dir.path);
    int held = -1;
    if (c.locked) {
      held = open((dir / "messages.tmp").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    }
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(0)});
    if (held >= 0) close(held);
    const std::string removedLine = c.removed ? "Removed messages.tmp left by an interrupted run\n" : "";
    EXPECT_EQ(r.out, removedLine + kPass + "Nothing to change in b.kvb\n");
    EXPECT_EQ(r.status, 1);
    TreeSnapshot expected = before;
    if (c.removed) expected.erase("messages.tmp");
    EXPECT_TRUE(Snapshot(dir.path) == expected);
    if (!c.removed) {
      EXPECT_TRUE(ReadFileBytes(dir / "messages.tmp") == left);
    }
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == repaired);
  }
  if (!notRun.empty()) GTEST_SKIP() << "not run, a file of another user needs root to make: " << notRun;
}

// In a mailbox, the current directory's one "messages.tmp" is the copy of
// at most one base: the rerun removes it once, at the base whose bytes it
// holds, and passes over the others (one of the same size among them);
// a copy of no base stays.
TEST(InterruptedRemoval, InAMailboxTheCopyLeftGoesWithItsOwnBaseOnly) {
  const std::string other = [] {
    std::string bytes = Original();
    bytes.replace(bytes.find("Subject: one"), 12, "Subject: One");
    return bytes;
  }();
  for (const bool ofABase : {true, false}) {
    SCOPED_TRACE(ofABase ? "the copy of the second base" : "a copy of no base");
    ScratchDir dir;
    fs::create_directories(dir / "Box/Inbox");
    fs::create_directories(dir / "Box/Sent");
    fs::create_directories(dir / "Box/Attach");
    ASSERT_TRUE(WriteFileBytes(dir / "Box/Inbox/messages.kvb", Original()));
    ASSERT_TRUE(WriteFileBytes(dir / "Box/Sent/messages.kvb", other));
    const RunResult repair = Kvfix(dir.path, {"-a", "Box", "-p", Move(0)});
    ASSERT_EQ(repair.status, 0) << repair.out;
    std::string copy = ReadFileBytes(dir / "Box/Sent/messages.kvb");
    ASSERT_EQ(copy.size(), ReadFileBytes(dir / "Box/Inbox/messages.kvb").size());
    if (!ofABase) copy.replace(copy.find("Subject: One"), 12, "Subject: oNe");
    ASSERT_TRUE(WriteFileBytes(dir / "messages.tmp", copy));
    ASSERT_EQ(chmod((dir / "messages.tmp").c_str(), 0600), 0);
    const TreeSnapshot box = Snapshot(dir / "Box");
    const RunResult r = Kvfix(dir.path, {"-a", "Box", "-p", Move(0)});
    const std::string line = "Removed messages.tmp left by an interrupted run\n";
    const std::size_t at = r.out.find(line);
    if (ofABase) {
      ASSERT_NE(at, std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
      // Said at the base that it is the copy of.
      EXPECT_NE(r.out.find("Processing file: Box/Sent/messages.kvb\n" + line), std::string::npos) << r.out;
      EXPECT_FALSE(Exists(dir / "messages.tmp"));
    } else {
      EXPECT_EQ(at, std::string::npos) << r.out;
      EXPECT_TRUE(ReadFileBytes(dir / "messages.tmp") == copy);
    }
    EXPECT_TRUE(Snapshot(dir / "Box") == box);
  }
}
#endif

#ifndef _WIN32
// A run interrupted after it put its repair beside the base and before the
// put-in-place leaves that repair under the name beside. The rerun removes
// it when no live run holds it, it is a repair of the base and nothing
// more, and nobody else than the base's owner may write it; any other file
// under that name stays, and the rerun passes over it.
struct LeftBesideCase {
  const char* name;
  bool repair;  // the file beside is a repair of the base (else someone's own bytes)
  mode_t mode;
  bool live;  // a run holds it
  bool removed;
  // Where the system has no unnamed files, the copy from another file
  // system is written under the name beside: a run ended during it leaves
  // it cut short. The bytes of the repair kept (from its end when
  // negative); every one when 0.
  long keep = 0;
  std::string after;  // bytes that follow the kept ones
};

const LeftBesideCase kLeftBesideCases[] = {
    {"an interrupted run's repair", true, 0600, false, true},
    {"a live run's repair", true, 0600, true, false},
    {"a repair that others may write", true, 0666, false, false},
    {"someone's own file", false, 0600, false, false},
    {"a repair cut short in the header block", true, 0600, false, true, 20},
    {"a repair cut short in a mail's header", true, 0600, false, true, 32 + 20},
    {"a repair cut short in a mail's text", true, 0600, false, true, 32 + 48 + 5},
    {"a repair cut short in its last mail", true, 0600, false, true, -3},
    {"a live run's repair cut short", true, 0600, true, false, -3},
    {"a cut-short repair that others may write", true, 0666, false, false, -3},
    {"the base's header block and other bytes", true, 0600, false, false, 32, "someone's own bytes after it"},
};

TEST(InterruptedPutInPlace, TheRerunRemovesARepairLeftBesideTheBase) {
  for (const LeftBesideCase& c : kLeftBesideCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir model;
    ASSERT_TRUE(WriteFileBytes(model / "b.kvb", Original()));
    ASSERT_NO_FATAL_FAILURE(Repair(model, 0));
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    const std::string beside = dir / "b.kvb.kvfix.tmp";
    std::string bytes = c.repair ? ReadFileBytes(model / "b.kvb") : "someone's file";
    if (c.keep != 0) bytes.resize(c.keep > 0 ? c.keep : bytes.size() + c.keep);
    bytes += c.after;
    ASSERT_TRUE(WriteFileBytes(beside, bytes));
    ASSERT_EQ(chmod(beside.c_str(), c.mode), 0);
    const int lock = open(beside.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    if (c.live) {
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(0)});
    close(lock);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string removed = "Removed b.kvb.kvfix.tmp left by an interrupted run\n";
    const std::string passed = "Leftover b.kvb.kvfix.tmp from an interrupted run, not removed\n";
    EXPECT_EQ(r.out, c.removed ? removed + kPass : kPass + passed);
    EXPECT_EQ(Exists(beside), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(ReadFileBytes(beside) == bytes);
    }
    EXPECT_FALSE(Exists(dir / "b.kvb.kvfix.2.tmp"));
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == ReadFileBytes(model / "b.kvb"));
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old") == Original());
  }
}

#else
// The same on Windows, where a copy is put beside the base from another
// volume, under its name: a live run holds it open for writing, and a run
// that ended holds nothing. (On one volume the copy is renamed onto the
// base and passes no name beside it.)
struct LeftBesideWindowsCase {
  const char* name;
  bool repair;  // the file beside is a repair of the base (else someone's own bytes)
  long keep;    // the bytes of the repair kept (from its end when negative); every one when 0
  bool live;    // a run holds it open for writing
  bool removed;
};

const LeftBesideWindowsCase kLeftBesideWindowsCases[] = {
    {"an interrupted run's repair", true, 0, false, true},
    {"an interrupted run's repair cut short", true, -3, false, true},
    {"a live run's repair", true, 0, true, false},
    {"someone's own file", false, 0, false, false},
};

TEST(InterruptedPutInPlace, TheRerunRemovesARepairLeftBesideTheBase) {
  for (const LeftBesideWindowsCase& c : kLeftBesideWindowsCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir model;
    ASSERT_TRUE(WriteFileBytes(model / "b.kvb", Original()));
    ASSERT_NO_FATAL_FAILURE(Repair(model, 0));
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    const std::string beside = dir / "b.kvb.kvfix.tmp";
    std::string bytes = c.repair ? ReadFileBytes(model / "b.kvb") : "someone's file";
    if (c.keep != 0) bytes.resize(c.keep > 0 ? c.keep : bytes.size() + c.keep);
    ASSERT_TRUE(WriteFileBytes(beside, bytes));
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.live) {
      held = CreateFileW(Wide(beside).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(0)});
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string removed = "Removed b.kvb.kvfix.tmp left by an interrupted run\n";
    EXPECT_EQ(r.out, c.removed ? removed + kPass : kPass);
    EXPECT_EQ(Exists(beside), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(ReadFileBytes(beside) == bytes);
    }
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == ReadFileBytes(model / "b.kvb"));
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old") == Original());
  }
}
#endif

#ifndef _WIN32
// A run killed while it removed its copy's name leaves its private folder
// ".kvfix-PID-N.removing" in the current directory, with the name "held"
// in it. The next real run removes such a folder when no live run holds it
// and it is the caller's, and says so; a live run's, a folder others may
// enter, and one that holds another user's file stay.
struct LeftFolderCase {
  const char* name;
  mode_t mode;
  bool live;        // a run holds it (its lock)
  bool othersFile;  // held is another user's file (needs root)
  bool removed;
};

const LeftFolderCase kLeftFolderCases[] = {
    {"an interrupted run's", 0700, false, false, true},
    {"a live run's", 0700, true, false, false},
    {"one that others may enter", 0755, false, false, false},
};

void RunLeftFolderCase(const LeftFolderCase& c) {
  {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
    const std::string folder = dir / ".kvfix-99999-0.removing";
    ASSERT_EQ(mkdir(folder.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    // As a run killed after its put-in-place leaves it: the copy's name,
    // moved in there, is a second name of the repaired base.
    fs::create_hard_link(dir / "b.kvb", folder + "/held");
    if (c.othersFile) {
      fs::remove(folder + "/held");
      ASSERT_TRUE(WriteFileBytes(folder + "/held", "theirs"));
      ASSERT_EQ(chown((folder + "/held").c_str(), kNobodyId, kNobodyId), 0);
    }
    const int lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    if (c.live) {
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", Move(0)});
    close(lock);
    const std::string line = "Removed .kvfix-99999-0.removing left by an interrupted run\n";
    EXPECT_EQ(r.out, (c.removed ? line : "") + kPass + "Nothing to change in b.kvb\n");
    EXPECT_EQ(Exists(folder), !c.removed);
    EXPECT_EQ(Exists(folder + "/held"), !c.removed);
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old") == Original());
    EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") != Original());
    // A dry run removes nothing.
    if (!c.removed) return;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(Kvfix(dir.path, {"-n", "-f", "b.kvb", "-p", Move(0)}).out.find("Removed"), std::string::npos);
    EXPECT_TRUE(Exists(folder));
  }
}

TEST(InterruptedRemoval, TheNextRunRemovesTheFolderOfADeadRun) {
  for (const LeftFolderCase& c : kLeftFolderCases) {
    SCOPED_TRACE(c.name);
    RunLeftFolderCase(c);
  }
}

TEST(InterruptedRemoval, AFolderThatHoldsAnotherUsersFileStays) {
  if (!RunningAsRoot()) GTEST_SKIP() << "a file of another user needs root to make";
  RunLeftFolderCase({"one that holds another user's file", 0700, false, true, false});
}

// A latest backup name that is a symbolic link to the base is no backup
// step of kvfix's: it is left as it is, and the repair's backup goes above it.
TEST(InterruptedBackup, ALinkToTheBaseIsNotTaken) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
  fs::create_symlink("b.kvb", dir / "b.kvb.old");
  ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
  EXPECT_EQ(fs::symlink_status(dir / "b.kvb.old").type(), fs::file_type::symlink);
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb.old.1") == Original());
  EXPECT_EQ(Kvfix(dir.path, {"--restore", "-f", "b.kvb"}).out, "Restored b.kvb from b.kvb.old.1\n");
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == Original());
}
#endif

// Restored without a rerun, an interrupted backup step is no backup: its
// name goes, and the backup below it is put back (a dry run only passes
// over it).
TEST(InterruptedBackup, TheRestorePassesOverIt) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
  ASSERT_NO_FATAL_FAILURE(Repair(dir, 0));
  fs::create_hard_link(dir / "b.kvb", dir / "b.kvb.old.1");
  const RunResult dry = Kvfix(dir.path, {"--restore", "-n", "-f", "b.kvb"});
  EXPECT_EQ(dry.out, "Would restore b.kvb from b.kvb.old\n");
  EXPECT_TRUE(Exists(dir / "b.kvb.old.1"));
  const RunResult r = Kvfix(dir.path, {"--restore", "-f", "b.kvb"});
  EXPECT_EQ(r.out, "Removed b.kvb.old.1 left by an interrupted run\nRestored b.kvb from b.kvb.old\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ReadFileBytes(dir / "b.kvb") == Original());
  EXPECT_EQ(Backups(dir), std::vector<std::string>{});
}

// --- A current directory that keeps every name ----------------------------------

#if defined(__linux__) && defined(FS_IOC_SETFLAGS) && defined(FS_APPEND_FL)
// Sets or clears the append-only flag of the folder at path (chattr +a):
// names can be made in it, but none removed or renamed away. False when
// the file system or the caller cannot.
bool SetAppendOnly(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

// Clears the flag again on every way out, so that the scratch folder goes.
struct AppendOnlyScope {
  std::string path;
  bool set;
  AppendOnlyScope(std::string p) : path(std::move(p)), set(SetAppendOnly(path, true)) {}
  ~AppendOnlyScope() {
    if (set) SetAppendOnly(path, false);
  }
};

struct KeptNamesCase {
  const char* name;
  std::vector<int> moves;  // the moves of the runs, one after the other, from the append-only folder
  std::vector<std::string> outs;
  std::vector<std::string> backups;  // of b.kvb after them
};

const KeptNamesCase kKeptNamesCases[] = {
    {"one repair", {0}, {kPass}, {"b.kvb.old"}},
    {"a second repair", {0, 1}, {kPass, kPass}, {"b.kvb.old", "b.kvb.old.1"}},
    {"the same repair again", {0, 0}, {kPass, kPass + "Nothing to change in ../box/b.kvb\n"}, {"b.kvb.old"}},
};

// From a current directory that keeps every name made in it, the repaired
// copy's name could never be removed: the copy has none until it is the
// base. No run leaves a second name of the base there, so the next run is
// no "Input and output are the same file", and no private folder of a
// removal is left behind. What stays there is the claim's own empty
// "messages.tmp", which no name of such a folder can lose; the base's
// folder is the tree of runs from an ordinary current directory.
TEST(KeptNames, AnAppendOnlyCurrentDirectoryGetsNoNameOfTheBase) {
  if (!RunningAsRoot()) GTEST_SKIP() << "an append-only folder needs root to make";
  for (const KeptNamesCase& c : kKeptNamesCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir model;
    for (const ScratchDir* d : {&dir, &model}) {
      fs::create_directories(*d / "cwd");
      fs::create_directories(*d / "box");
      ASSERT_TRUE(WriteFileBytes(*d / "box/b.kvb", Original()));
    }
    AppendOnlyScope keep(dir / "cwd");
    if (!keep.set) GTEST_SKIP() << "the file system of the scratch folder has no append-only folders";
    for (std::size_t n = 0; n < c.moves.size(); ++n) {
      const std::vector<std::string> args{"-f", "../box/b.kvb", "-p", Move(c.moves[n])};
      const RunResult r = Kvfix(dir / "cwd", args);
      EXPECT_EQ(r.out, c.outs[n]);
      EXPECT_EQ(r.status, 1) << r.out;
      ASSERT_EQ(Kvfix(model / "cwd", args).out, c.outs[n]);
    }
    // Nothing of kvfix's in the current directory but an empty claim file.
    struct stat base;
    ASSERT_EQ(stat((dir / "box/b.kvb").c_str(), &base), 0);
    for (const auto& entry : fs::directory_iterator(dir / "cwd")) {
      const std::string name = entry.path().filename().string();
      struct stat left;
      ASSERT_EQ(lstat(entry.path().c_str(), &left), 0);
      EXPECT_EQ(name, "messages.tmp");
      EXPECT_EQ(left.st_size, 0) << name;
      EXPECT_FALSE(left.st_ino == base.st_ino && left.st_dev == base.st_dev) << name;
    }
    EXPECT_TRUE(Snapshot(dir / "box") == Snapshot(model / "box"));
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(dir / "box")) {
      const std::string name = entry.path().filename().string();
      if (name != "b.kvb") backups.push_back(name);
    }
    std::sort(backups.begin(), backups.end());
    EXPECT_EQ(backups, c.backups);
  }
}
#endif

// --- A base in use ------------------------------------------------------------------

#ifdef _WIN32
// The mail client holds the base open, with write access and sharing read,
// read and write, or nothing: the base cannot be replaced, and that is
// said before any copy, in the real run and the dry run alike; nothing is
// copied and nothing is left. Like every failed check, its line follows the
// base's read (a base with nothing to change would need no replacing);
// one that cannot even be read gets it at once.
struct InUseCase {
  const char* name;
  DWORD share;
  bool dryRun;
};

const InUseCase kInUseCases[] = {
    {"shared for reading", FILE_SHARE_READ, false},
    {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"not shared", 0, false},
    {"shared for reading, dry run", FILE_SHARE_READ, true},
};
#endif

TEST(InUse, ABaseThatAnotherProgramHoldsIsSaidBeforeAnyCopy) {
#ifndef _WIN32
  GTEST_SKIP() << "an open file keeps its name from being replaced on Windows only";
#else
  for (const InUseCase& c : kInUseCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", Original()));
    const TreeSnapshot before = Snapshot(dir.path);
    HANDLE held = CreateFileW(Wide(dir / "b.kvb").c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::vector<std::string> args{"-f", "b.kvb", "-p", Move(0)};
    if (c.dryRun) args.insert(args.begin(), "-n");
    const RunResult r = Kvfix(dir.path, args);
    CloseHandle(held);
    const std::string line = std::string(c.dryRun ? "Would fail: " : "") +
                             "b.kvb is in use by another program; close the mail client and run kvfix again\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Can't"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Snapshot(dir.path) == before);
  }
#endif
}

// --- Restore trusts only its own backups ----------------------------------------

#ifndef _WIN32
// A user other than the tests' and nobody: the attacker of the rows below.
constexpr int kAttackerId = 54321;

// Writes bytes to path as userId, in a process of that user, with mode.
bool WriteAs(int userId, const std::string& path, const std::string& bytes, mode_t mode) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(userId)) _exit(127);
    umask(0);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) _exit(126);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    _exit(std::fclose(file) == 0 && written && chmod(path.c_str(), mode) == 0 ? 0 : 125);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TrustCase {
  const char* name;
  // Makes b.kvb.old.1 in the sticky shared folder beside the victim's
  // repaired base (its backup b.kvb.old theirs); false when that failed.
  bool (*plant)(const std::string& shared, const std::string& original);
  std::string out;  // of root's restore in the shared folder's parent
  bool restored;
};

const TrustCase kTrustCases[] = {
    {"another user's backup of the original's bytes, mode 0666",
     [](const std::string& shared, const std::string& original) {
       return WriteAs(kAttackerId, shared + "/b.kvb.old.1", original, 0666);
     },
     "shared/b.kvb.old.1 belongs to another user, not restored\n", false},
    {"another user's backup, mode 0644",
     [](const std::string& shared, const std::string& original) {
       return WriteAs(kAttackerId, shared + "/b.kvb.old.1", original, 0644);
     },
     "shared/b.kvb.old.1 belongs to another user, not restored\n", false},
    {"the victim's own backup that anyone may write",
     [](const std::string& shared, const std::string& original) {
       return WriteAs(kNobodyId, shared + "/b.kvb.old.1", original, 0666);
     },
     "shared/b.kvb.old.1 belongs to another user, not restored\n", false},
    {"the victim's own backup that their group may write",
     [](const std::string& shared, const std::string& original) {
       return WriteAs(kNobodyId, shared + "/b.kvb.old.1", original, 0664);
     },
     "shared/b.kvb.old.1 belongs to another user, not restored\n", false},
    {"the victim's own backup of the repair", [](const std::string&, const std::string&) { return true; },
     "Restored shared/b.kvb from shared/b.kvb.old\n", true},
};

// Root restores a victim's base in a sticky folder that everyone may
// write: a backup name that the victim did not make, or that others than
// the victim may write, is never put in place.
TEST(RestoreTrust, RefusesABackupThatIsNotTheBaseOwnersOwn) {
  if (!RunningAsRoot()) GTEST_SKIP() << "the rows need a second user and root";
  for (const TrustCase& c : kTrustCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const std::string shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // The victim's base and its repair, theirs and 0644.
    ASSERT_TRUE(WriteAs(kNobodyId, shared + "/b.kvb", Original(), 0644));
    const std::string cwd = dir / "cwd";
    fs::create_directories(cwd);
    ASSERT_EQ(chown(cwd.c_str(), kNobodyId, kNobodyId), 0);
    const RunResult repair = Kvfix(cwd, {"-f", "../shared/b.kvb", "-p", Move(0)}, {.userId = kNobodyId});
    ASSERT_EQ(repair.status, 1) << repair.out;
    ASSERT_TRUE(c.plant(shared, Original()));
    const TreeSnapshot before = Snapshot(shared);
    const RunResult r = Kvfix(dir.path, {"--restore", "-f", "shared/b.kvb"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.restored ? 1 : 0);
    if (c.restored) {
      EXPECT_TRUE(ReadFileBytes(shared + "/b.kvb") == Original());
    } else {
      EXPECT_TRUE(Snapshot(shared) == before);
    }
  }
}

// Every look at a backup is through the held folder, never through a link:
// a name that is a link is not opened.
TEST(RestoreTrust, ABackupNameIsNeverFollowed) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "real.kvb", Original()));
  fs::create_symlink("real.kvb", dir / "b.kvb.old");
  Folder* folder = OpenFolder(dir.path.c_str());
  ASSERT_NE(folder, nullptr);
  std::FILE* through = OpenNameForReadingIn(folder, "b.kvb.old");
  const int error = LastErrorCode();
  EXPECT_EQ(through, nullptr);
  EXPECT_TRUE(IsLinkNotFollowed(error)) << ErrorText(error).text;
  if (through != nullptr) std::fclose(through);
  std::FILE* real = OpenNameForReadingIn(folder, "real.kvb");
  EXPECT_NE(real, nullptr);
  if (real != nullptr) std::fclose(real);
  CloseFolder(folder);
}

// A base reached through symbolic links: the repair backs up and replaces
// the file at the end of the links, beside itself, and keeps every link,
// so that --restore, given the same name, undoes it there.
struct LinkedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // name, target (a path below the scratch folder or
                                                           // "@" and one, made absolute)
  std::string shownBase;                                   // the real base's path in the restore's line
};

const LinkedCase kLinkedCases[] = {
    {"a relative link", {{"Box/b.kvb", "../real/b.kvb"}}, "Box/../real/b.kvb"},
    {"a chain of two", {{"Box/b.kvb", "mid.kvb"}, {"Box/mid.kvb", "../real/b.kvb"}}, "Box/../real/b.kvb"},
    {"an absolute link", {{"Box/b.kvb", "@real/b.kvb"}}, "@real/b.kvb"},
};

TEST(LinkedBase, TheLinksFileIsBackedUpAndReplacedAndTheLinkKept) {
  for (const LinkedCase& c : kLinkedCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir / "Box");
    fs::create_directories(dir / "real");
    ASSERT_TRUE(WriteFileBytes(dir / "real/b.kvb", Original()));
    const auto absolute = [&](const std::string& text) { return text[0] == '@' ? dir / text.substr(1) : text; };
    for (const auto& [name, target] : c.links) fs::create_symlink(absolute(target), dir / name);
    const RunResult r = Kvfix(dir.path, {"-f", "Box/b.kvb", "-p", Move(0)});
    EXPECT_EQ(r.status, 1) << r.out;
    for (const auto& [name, target] : c.links) {
      EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::symlink) << name;
      EXPECT_EQ(fs::read_symlink(dir / name).string(), absolute(target)) << name;
    }
    const std::string repaired = ReadFileBytes(dir / "real/b.kvb");
    EXPECT_TRUE(repaired != Original());
    EXPECT_TRUE(ReadFileBytes(dir / "real/b.kvb.old") == Original());
    EXPECT_FALSE(Exists(dir / "Box/b.kvb.old"));
    EXPECT_FALSE(Exists(dir / "Box/mid.kvb.old"));
    // A second repair goes the same way; two restores undo both.
    ASSERT_EQ(Kvfix(dir.path, {"-f", "Box/b.kvb", "-p", Move(1)}).status, 1);
    EXPECT_TRUE(ReadFileBytes(dir / "real/b.kvb.old.1") == repaired);
    const std::string shown = absolute(c.shownBase);
    RunResult back = Kvfix(dir.path, {"--restore", "-f", "Box/b.kvb"});
    EXPECT_EQ(back.out, "Restored " + shown + " from " + shown + ".old.1\n");
    back = Kvfix(dir.path, {"--restore", "-f", "Box/b.kvb"});
    EXPECT_EQ(back.out, "Restored " + shown + " from " + shown + ".old\n");
    EXPECT_EQ(back.status, 1);
    EXPECT_TRUE(ReadFileBytes(dir / "real/b.kvb") == Original());
    for (const auto& [name, target] : c.links) {
      EXPECT_EQ(fs::symlink_status(dir / name).type(), fs::file_type::symlink) << name;
    }
  }
}

// --- Runs take turns ---------------------------------------------------------------

// A run that waited for another run's claim on the current directory's copy
// reads the base afresh once it has the claim: a base that the other run
// repaired meanwhile is "Nothing to change"; a base that the other run
// left alone is repaired from the one read.
struct TurnCase {
  const char* name;
  bool otherRepairsTheSameBase;
  std::string out;  // of the run that waited
};

const TurnCase kTurnCases[] = {
    {"the other run repaired the same base", true,
     "It is a KVB file\nHeader size is 32\n" + kPass + "Nothing to change in ../work/b.kvb\n"},
    {"the other run repaired another base", false, kPass},
};

TEST(Turns, ARunThatWaitedReadsTheBaseAfresh) {
  for (const TurnCase& c : kTurnCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const char* f : {"work", "cwd", "other"}) fs::create_directories(dir / f);
    ASSERT_TRUE(WriteFileBytes(dir / "work/b.kvb", Original()));
    ASSERT_TRUE(WriteFileBytes(dir / "work/c.kvb", Original()));
    // This test holds the claim as another kvfix run in cwd would: a lock
    // on the private messages.tmp there.
    const std::string claimPath = dir / "cwd/messages.tmp";
    const int claim = open(claimPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(claim, 0);
    ASSERT_EQ(flock(claim, LOCK_EX), 0);
    const std::string err = dir / "waiting.err";
    Process waiting = Start({.program = KVFIX_BINARY,
                             .args = {"-f", "../work/b.kvb", "-p", Move(0)},
                             .cwd = dir / "cwd",
                             .err = {Sink::kFile, err},
                             .hangSeconds = 60});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFileBytes(err).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ReadFileBytes(err), "Waiting for another kvfix run in this directory to finish\n");
    // The other run's repair, then its end: its copy's name is gone, the
    // claim let go.
    const RunResult other =
        Kvfix(dir / "other", {"-f", c.otherRepairsTheSameBase ? "../work/b.kvb" : "../work/c.kvb", "-p", Move(0)});
    ASSERT_EQ(other.status, 1) << other.out;
    const std::string afterOther = ReadFileBytes(dir / "work/b.kvb");
    ASSERT_EQ(unlink(claimPath.c_str()), 0);
    close(claim);
    const RunResult r = Finish(&waiting);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(Exists(dir / "work/b.kvb.old.1"));
    EXPECT_TRUE(ReadFileBytes(dir / "work/b.kvb.old") == Original());
    EXPECT_TRUE(ReadFileBytes(dir / "work/b.kvb") != Original());
    if (c.otherRepairsTheSameBase) {
      EXPECT_TRUE(ReadFileBytes(dir / "work/b.kvb") == afterOther);
    }
    EXPECT_FALSE(Exists(dir / "cwd/messages.tmp"));
  }
}
#endif

}  // namespace
