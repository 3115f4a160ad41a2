// Power loss and random kills: the repair, a second repair, a mailbox
// repair, a restore and a repair from another file system, cut off at
// every point at which the device could have lost power, and repairs
// killed at random moments.
//
// Power loss: a loop device over a file that a small file server
// (logfs.cc) serves carries an ext4 or xfs file system; the server logs
// every block write and every flush of the device while kvfix runs. Each
// crash state is the image as it was before the run with the logged writes
// up to a flush applied, or up to a flush and then a subset of the writes
// before the next one (every prefix, up to a bound, and random subsets of a
// fixed seed): what a device that keeps its flushes may hold after the
// power went. Each state is mounted (the journal recovers), kvfix is run
// again as the user would run it, and then:
//   - before the rerun, every base is as it was before the run, or its
//     complete result with what it was in its latest backup; every file
//     that is not kvfix's is as it was;
//   - after the rerun the whole file system is the tree an uninterrupted
//     run leaves (and the current directory, on another file system, is
//     empty): the bases repaired, their backups one per repair, nothing
//     else of kvfix's anywhere;
//   - as many restores as there were repairs give back the tree as it was
//     before the first repair, byte for byte.
// KVFIX_POWER_SCALE (default 1) multiplies the subsets and kills taken;
// with KVFIX_POWER_VERBOSE set, every crash state's tree is printed.
#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/power/block_log.h"
#include "tests/power/mounts.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Scale() {
  const char* text = getenv("KVFIX_POWER_SCALE");
  const int scale = text != nullptr ? atoi(text) : 1;
  return scale < 1 ? 1 : scale;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Scratch folders on a RAM disk where there is one: images, logs and the
// current directory of the runs from another file system.
void UseRamDisk() {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
}

std::string FileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// A base: a file named "messages.kvb" in any letter case.
bool IsBase(const std::string& path) { return Lower(FileName(path)) == "messages.kvb"; }

// A backup of base: base + ".old", or + ".old.N".
bool IsBackupOf(const std::string& path, const std::string& base) {
  if (path.rfind(base + ".old", 0) != 0) return false;
  const std::string rest = path.substr(base.size() + 4);
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '.') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name that kvfix makes for a moment: "messages.tmp", a private folder
// ".kvfix-..." (or anything in one), a copy beside a base "BASE.kvfix.tmp"
// or "BASE.kvfix.N.tmp".
bool IsKvfixTemporary(const std::string& path) {
  const std::string name = FileName(path);
  if (name == "messages.tmp") return true;
  if (("/" + path).find("/.kvfix-") != std::string::npos) return true;
  return name.find(".kvfix.") != std::string::npos && name.size() > 4 && name.compare(name.size() - 3, 3, "tmp") == 0;
}

// A base and its backups in a tree.
struct BaseState {
  std::string bytes;  // "" when there is no base
  std::map<std::string, std::string> backups;
};

BaseState StateOf(const TreeSnapshot& tree, const std::string& base) {
  BaseState state;
  const auto at = tree.find(base);
  if (at != tree.end()) state.bytes = at->second;
  for (const auto& [name, content] : tree) {
    if (IsBackupOf(name, base)) state.backups[name] = content;
  }
  return state;
}

// What the runs of one case should leave: the tree before the first repair,
// before the run that is cut off, and after it ran through.
struct Expectation {
  TreeSnapshot original, before, after;
  std::map<std::string, std::string> originalMeta, afterMeta;
  std::vector<std::string> bases;
  // The label of a base's bytes: "original" or "repair N".
  std::map<std::string, std::string> labels;
};

void LabelVersions(Expectation* e) {
  e->bases.clear();
  e->labels.clear();
  for (const auto& [name, content] : e->original) {
    if (IsBase(name)) e->bases.push_back(name);
  }
  for (const std::string& base : e->bases) {
    e->labels[e->original.at(base)] = "the original";
    // The backups after the run, oldest first, and then the base.
    for (const TreeSnapshot* tree : {&e->before, &e->after}) {
      const BaseState state = StateOf(*tree, base);
      std::vector<std::pair<int, std::string>> chain;
      for (const auto& [name, content] : state.backups) {
        const std::string rest = name.substr(base.size() + 4);
        chain.emplace_back(rest.empty() ? 0 : atoi(rest.c_str() + 1) + 1, content);
      }
      std::sort(chain.begin(), chain.end());
      for (std::size_t k = 0; k < chain.size(); ++k) {
        if (e->labels.count(chain[k].second) == 0) e->labels[chain[k].second] = "repair " + std::to_string(k);
      }
      if (e->labels.count(state.bytes) == 0) e->labels[state.bytes] = "repair " + std::to_string(chain.size());
    }
  }
}

std::string Label(const Expectation& e, const std::string& content) {
  if (content == "dir") return "a folder";
  const auto at = e.labels.find(content);
  if (at != e.labels.end()) return at->second;
  return std::to_string(content.size() >= 5 ? content.size() - 5 : 0) + " bytes of nothing known";
}

// How actual differs from expected, with every file's bytes named.
std::string Differences(const Expectation& e, const TreeSnapshot& actual, const TreeSnapshot& expected) {
  std::string text;
  for (const auto& [name, content] : actual) {
    const auto at = expected.find(name);
    if (at == expected.end()) {
      text += "\n    extra " + name + " (" + Label(e, content) + ")";
    } else if (at->second != content) {
      text += "\n    " + name + " is " + Label(e, content) + ", not " + Label(e, at->second);
    }
  }
  for (const auto& [name, content] : expected) {
    if (actual.count(name) == 0) text += "\n    missing " + name + " (" + Label(e, content) + ")";
  }
  return text;
}

// The entries of kvfix's (bases, backups, its temporary names) in a tree,
// with their bytes named: the state a finding starts from.
std::string Describe(const Expectation& e, const TreeSnapshot& tree) {
  std::string text;
  for (const auto& [name, content] : tree) {
    const bool known = e.before.count(name) != 0 && e.before.at(name) == content && e.after.count(name) != 0 &&
                       e.after.at(name) == content;
    if (known && content == "dir") continue;
    if (known && !IsBase(name)) continue;
    text += "\n    " + name + " (" + Label(e, content) + ")";
  }
  return text;
}

// The invariant of a crash state before the rerun: every base is as it was
// before the run (its backups too; a backup step that was cut off may have
// added one more name of those same bytes) or as after it; every other file
// that is not kvfix's is as before the run, and none is lost.
std::string CheckCrashTree(const Expectation& e, const TreeSnapshot& crash) {
  std::string text;
  for (const std::string& base : e.bases) {
    const BaseState now = StateOf(crash, base), pre = StateOf(e.before, base), post = StateOf(e.after, base);
    const bool asAfter = now.bytes == post.bytes && now.backups == post.backups;
    bool asBefore = now.bytes == pre.bytes;
    int extra = 0;
    for (const auto& [name, content] : now.backups) {
      const auto at = pre.backups.find(name);
      if (at == pre.backups.end()) {
        ++extra;
        asBefore = asBefore && content == pre.bytes;
      } else {
        asBefore = asBefore && at->second == content;
      }
    }
    asBefore = asBefore && extra <= 1 && now.backups.size() == pre.backups.size() + static_cast<std::size_t>(extra);
    if (!asAfter && !asBefore) {
      text += "\n    " + base + " is " + (now.bytes.empty() ? std::string("missing") : Label(e, now.bytes)) +
              " with backups";
      for (const auto& [name, content] : now.backups) text += " " + FileName(name) + " (" + Label(e, content) + ")";
    }
  }
  for (const auto& [name, content] : crash) {
    bool ofBase = false;
    for (const std::string& base : e.bases) ofBase = ofBase || name == base || IsBackupOf(name, base);
    if (ofBase || IsKvfixTemporary(name)) continue;
    const auto at = e.before.find(name);
    if (at == e.before.end()) {
      text += "\n    unknown " + name + " (" + Label(e, content) + ")";
    } else if (at->second != content) {
      text += "\n    " + name + " was changed";
    }
  }
  for (const auto& [name, content] : e.before) {
    bool ofBase = false;
    for (const std::string& base : e.bases) ofBase = ofBase || name == base || IsBackupOf(name, base);
    if (!ofBase && crash.count(name) == 0) text += "\n    " + name + " was lost";
  }
  return text;
}

TreeSnapshot TreeOf(const std::string& root) { return Snapshot(root); }

// The access rights and link counts of every file below root: a repaired
// base keeps the rights of the base, and no two names of kvfix's are left
// as one file.
std::map<std::string, std::string> MetaOf(const std::string& root) {
  std::map<std::string, std::string> meta;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "mode %04o, %lu link(s)", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned long>(st.st_nlink));
    meta[fs::relative(entry.path(), root).generic_string()] = text;
  }
  return meta;
}

std::string MetaDifferences(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected) {
  std::string text;
  for (const auto& [name, value] : actual) {
    const auto at = expected.find(name);
    if (at != expected.end() && at->second != value) text += "\n    " + name + ": " + value + ", not " + at->second;
  }
  return text;
}

// ---------------------------------------------------------------------------
// The cases.

struct Scenario {
  std::string name;
  bool mailbox = false;
  bool across = false;   // the current directory on another file system (a RAM disk)
  int priorRepairs = 0;  // repairs before the run that is cut off
  bool restore = false;  // the run that is cut off is a restore
  long long openFileLimit = -1;
};

const char* const kAttachDirs[] = {"D:\\Mail\\Attach", "E:\\Moved\\Attach", "F:\\Again\\Attach"};

std::vector<std::string> RepairArgs(const Scenario& s, const std::string& root, int n) {
  if (s.mailbox) return {"--no-progress", "-a", root + "/Box", "-p", kAttachDirs[n]};
  return {"--no-progress", "-f", root + "/mail/messages.kvb", "-p", kAttachDirs[n]};
}

std::vector<std::string> RestoreArgs(const Scenario& s, const std::string& root) {
  if (s.mailbox) return {"--restore", "-a", root + "/Box"};
  return {"--restore", "-f", root + "/mail/messages.kvb"};
}

std::vector<std::string> RunArgs(const Scenario& s, const std::string& root) {
  return s.restore ? RestoreArgs(s, root) : RepairArgs(s, root, s.priorRepairs);
}

int RepairsAfter(const Scenario& s) { return s.priorRepairs + (s.restore ? -1 : 1); }

RunResult RunKvfix(const Scenario& s, const std::vector<std::string>& args, const std::string& cwd) {
  Launch launch;
  launch.program = KVFIX_BINARY;
  launch.args = args;
  launch.cwd = cwd;
  launch.openFileLimit = s.openFileLimit;
  launch.hangSeconds = 120;
  return RunToEnd(launch);
}

std::string Ran(const RunResult& r) {
  return "status " + std::to_string(r.status) + (r.signal != 0 ? " signal " + std::to_string(r.signal) : "") +
         (r.hung ? " (hung)" : "") + ":\n" + r.out + r.err;
}

// A run that went through: its status and no hang.
bool WentThrough(const Scenario& s, const RunResult& r) {
  if (r.hung || r.signal != 0) return false;
  return s.mailbox ? r.status == 0 : r.status == 1;
}

// Makes the tree of the case below root: a base of about 1 MiB, or a
// mailbox of 24 bases in nested folders; a file that is not kvfix's; and
// the current directory of the runs on the same file system.
std::string MakeTree(const Scenario& s, const std::string& root) {
  std::error_code ec;
  if (!s.across) fs::create_directory(root + "/cwd", ec);
  if (ec || !WriteFileBytes(root + "/keep.txt", "Not kvfix's; never changed.\n")) return "Can't set up " + root;
  GenReport report;
  if (s.mailbox) {
    MailboxShape shape;
    shape.seed = 7;
    shape.folders = 22;
    shape.mails = 6;
    shape.depth = 3;
    if (!GenerateMailbox(root + "/Box", shape, &report)) return "Can't make " + report.failedPath;
    return "";
  }
  fs::create_directory(root + "/mail", ec);
  BaseShape shape;
  shape.seed = 5;
  shape.bytes = 1u << 20;
  shape.mix = AttachMix::kRewriteAll;
  if (ec || !GenerateBase(root + "/mail/messages.kvb", shape, &report)) return "Can't make " + report.failedPath;
  // Rights of the base's own, which its repair must keep.
  if (chmod((root + "/mail/messages.kvb").c_str(), 0640) != 0) return "Can't set the rights of the base";
  return "";
}

// The current directory of a run: below root, or a new folder elsewhere.
struct RunDir {
  std::string path;
  std::unique_ptr<ScratchDir> elsewhere;
};

RunDir CwdFor(const Scenario& s, const std::string& root) {
  RunDir dir;
  if (s.across) {
    dir.elsewhere = std::make_unique<ScratchDir>();
    dir.path = dir.elsewhere->path;
  } else {
    dir.path = root + "/cwd";
  }
  return dir;
}

// ---------------------------------------------------------------------------
// The recording of a run's block writes, and the crash states made of it.

struct LoggedRecord {
  BlockRecordKind kind;
  std::uint64_t offset;
  std::uint32_t length;
  std::size_t data;  // where the written bytes start in the log
};

struct Recording {
  std::string markImage;  // the device as it was at the mark
  std::string log;
  std::vector<LoggedRecord> records;
  int writes = 0, pieces = 0, flushes = 0;
  bool directIo = false;
  Expectation expect;
};

off_t ImageSize(const std::string& type) { return (type == "xfs" ? 320 : 64) << 20; }

constexpr std::uint32_t kPiece = 64 << 10;

std::string ReadLog(Recording* rec) {
  rec->records.clear();
  for (std::size_t at = 0; at < rec->log.size();) {
    if (rec->log.size() - at < sizeof(BlockRecord)) return "a cut record at the log's end";
    BlockRecord r;
    std::memcpy(&r, rec->log.data() + at, sizeof r);
    at += sizeof r;
    LoggedRecord logged{static_cast<BlockRecordKind>(r.kind), r.offset, r.length, at};
    if (logged.kind == BlockRecordKind::kWrite) {
      if (rec->log.size() - at < r.length) return "a cut write at the log's end";
      at += r.length;
      ++rec->writes;
      // A device may keep any of the pieces of a large write that no flush
      // has closed: each piece of 64 KiB is a write of its own.
      for (std::uint32_t done = 0; done < r.length; done += kPiece) {
        const std::uint32_t length = std::min(kPiece, r.length - done);
        rec->records.push_back({logged.kind, r.offset + done, length, logged.data + done});
        ++rec->pieces;
      }
      continue;
    } else if (logged.kind == BlockRecordKind::kZero) {
      ++rec->writes;
      ++rec->pieces;
    } else if (logged.kind == BlockRecordKind::kFlush) {
      ++rec->flushes;
    }
    rec->records.push_back(logged);
  }
  return "";
}

// Sets the case up on a new file system of type on the logged device, marks
// the log, runs kvfix and unmounts.
std::string Record(const Scenario& s, const std::string& type, const ScratchDir& work, Recording* rec) {
  const std::string image = work / "device.img", logfs = work / "logfs", root = work / "fs";
  std::error_code ec;
  fs::create_directory(logfs, ec);
  fs::create_directory(root, ec);
  rec->markImage = work / "mark.img";
  std::string error = MakeImage(image, ImageSize(type));
  if (!error.empty()) return error;
  LoggingServer server;
  error = StartLoggingServer(KVFIX_LOGFS_BINARY, image, work / "block.log", rec->markImage, logfs, &server);
  if (!error.empty()) return error;
  {
    LoopDevice loop;
    error = AttachLoop(logfs + "/image", true, &loop);
    if (!error.empty()) return error;
    rec->directIo = loop.directIo;
    error = MakeFileSystem(type, loop.device);
    if (!error.empty()) return error;
    Mounted mounted;
    error = MountDevice(loop.device, type, root, "", &mounted);
    if (!error.empty()) return error;
    loop.Release();
    error = MakeTree(s, root);
    if (!error.empty()) return error;
    rec->expect.original = TreeOf(root);
    rec->expect.originalMeta = MetaOf(root);
    for (int n = 0; n < s.priorRepairs; ++n) {
      RunDir cwd = CwdFor(s, root);
      const RunResult r = RunKvfix(s, RepairArgs(s, root, n), cwd.path);
      if (!WentThrough(s, r)) return "the repair before the run failed: " + Ran(r);
    }
    rec->expect.before = TreeOf(root);
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = rootFd >= 0 && syncfs(rootFd) == 0;
    if (rootFd >= 0) close(rootFd);
    if (!synced) return "Can't flush " + root;
    error = Tell(server, "mark");
    if (!error.empty()) return error;
    RunDir cwd = CwdFor(s, root);
    const RunResult r = RunKvfix(s, RunArgs(s, root), cwd.path);
    if (!WentThrough(s, r)) return "the run to be cut off failed: " + Ran(r);
    rec->expect.after = TreeOf(root);
    rec->expect.afterMeta = MetaOf(root);
    if (rec->expect.after == rec->expect.before) return "the run changed nothing";
    error = mounted.Unmount();
    if (!error.empty()) return error;
  }
  error = Tell(server, "stop");
  if (error.empty()) error = server.Stop();
  if (!error.empty()) return error;
  fs::remove(image, ec);
  rec->log = ReadFileBytes(work / "block.log");
  LabelVersions(&rec->expect);
  return ReadLog(rec);
}

struct CrashState {
  std::string label;
  std::vector<std::size_t> applied;  // indices of writes and zeroed ranges, in log order
};

// Every flush; for the writes between two flushes every prefix (at most
// 16 × scale of them, evenly spread) and 6 × scale random subsets.
std::vector<CrashState> CrashStates(const Recording& rec, int scale) {
  std::vector<CrashState> states;
  std::mt19937_64 rng(20270101);
  std::vector<std::size_t> done, pending;
  states.push_back({"at the mark (no write of the run)", {}});
  int flush = 0;
  auto close = [&](bool atFlush) {
    const std::size_t n = pending.size();
    const std::string where = "between flush " + std::to_string(flush) + " and " +
                              (atFlush ? "flush " + std::to_string(flush + 1) : std::string("the log's end"));
    if (n > 1) {
      const std::size_t bound = static_cast<std::size_t>(16 * scale);
      std::vector<std::size_t> lengths;
      for (std::size_t p = 1; p < n; ++p) lengths.push_back(p);
      if (lengths.size() > bound) {
        std::vector<std::size_t> spread;
        for (std::size_t k = 0; k < bound; ++k) spread.push_back(1 + k * (n - 2) / (bound - 1));
        lengths = spread;
      }
      lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
      for (const std::size_t p : lengths) {
        CrashState state{where + ": the first " + std::to_string(p) + " of " + std::to_string(n) + " writes", done};
        state.applied.insert(state.applied.end(), pending.begin(), pending.begin() + static_cast<long>(p));
        states.push_back(state);
      }
      for (int k = 0; k < 6 * scale; ++k) {
        CrashState state{where + ": writes", done};
        std::size_t taken = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if ((rng() & 1) == 0) continue;
          state.applied.push_back(pending[i]);
          state.label += " " + std::to_string(i + 1);
          ++taken;
        }
        if (taken == 0 || taken == n) continue;
        state.label += " of " + std::to_string(n);
        states.push_back(state);
      }
    }
    done.insert(done.end(), pending.begin(), pending.end());
    pending.clear();
    if (n > 0) {
      states.push_back({atFlush ? "at flush " + std::to_string(flush + 1) : std::string("at the log's end"), done});
    }
  };
  for (std::size_t i = 0; i < rec.records.size(); ++i) {
    const BlockRecordKind kind = rec.records[i].kind;
    if (kind == BlockRecordKind::kWrite || kind == BlockRecordKind::kZero) pending.push_back(i);
    if (kind == BlockRecordKind::kFlush) {
      close(true);
      ++flush;
    }
  }
  close(false);
  return states;
}

std::string MakeStateImage(const Recording& rec, const CrashState& state, const std::string& path) {
  std::string error = CopySparse(rec.markImage, path);
  if (!error.empty()) return error;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "Can't open " + path;
  for (const std::size_t i : state.applied) {
    const LoggedRecord& r = rec.records[i];
    const bool ok = r.kind == BlockRecordKind::kWrite
                        ? pwrite(fd, rec.log.data() + r.data, r.length, static_cast<off_t>(r.offset)) ==
                              static_cast<ssize_t>(r.length)
                        : fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.offset),
                                    static_cast<off_t>(r.length)) == 0;
    if (!ok) error = "Can't apply a write to " + path;
  }
  close(fd);
  return error;
}

// What the crash states held before the rerun: the tree as before the run,
// as after it, or something in between (a base as before or as after with
// names of kvfix's beside it, or some bases done and others not).
struct Tally {
  int asBefore = 0, asAfter = 0, between = 0;
  void Count(const Expectation& e, const TreeSnapshot& crash) {
    ++(crash == e.before ? asBefore : crash == e.after ? asAfter : between);
  }
  std::string Text() const {
    return std::to_string(asBefore) + " as before the run, " + std::to_string(between) + " in between, " +
           std::to_string(asAfter) + " as after it";
  }
};

// One crash state: mounted, checked, rerun, checked, restored, checked.
// Returns "" or the finding.
std::string CheckState(const Scenario& s, const std::string& type, const Recording& rec, const CrashState& state,
                       const ScratchDir& work, Tally* tally) {
  const Expectation& e = rec.expect;
  const std::string image = work / "state.img", root = work / "state";
  std::error_code ec;
  fs::create_directory(root, ec);
  std::string error = MakeStateImage(rec, state, image);
  if (!error.empty()) return "harness: " + error;
  LoopDevice loop;
  error = AttachLoop(image, false, &loop);
  if (!error.empty()) return "harness: " + error;
  Mounted mounted;
  error = MountDevice(loop.device, type, root, type == "xfs" ? "nouuid" : "", &mounted);
  loop.Release();
  if (!error.empty()) return "the file system does not mount: " + error;
  std::string finding;
  const TreeSnapshot crash = TreeOf(root);
  tally->Count(e, crash);
  if (getenv("KVFIX_POWER_VERBOSE") != nullptr) std::printf("%s:%s\n", state.label.c_str(), Describe(e, crash).c_str());
  const std::string broken = CheckCrashTree(e, crash);
  if (!broken.empty()) finding += "\n  after the power loss:" + broken;
  RunDir cwd = CwdFor(s, root);
  const RunResult rerun = RunKvfix(s, RunArgs(s, root), cwd.path);
  const TreeSnapshot afterRerun = TreeOf(root);
  std::string differs = Differences(e, afterRerun, e.after) + MetaDifferences(MetaOf(root), e.afterMeta);
  if (s.across) {
    for (const auto& [name, content] : TreeOf(cwd.path)) differs += "\n    extra " + name + " in the current directory";
  }
  if (!differs.empty() || rerun.hung || rerun.signal != 0) {
    finding += "\n  the tree after the power loss:" + Describe(e, crash) + "\n  after one rerun (" + Ran(rerun) +
               "  ), not the tree of an uninterrupted run:" + differs;
  } else {
    for (int n = 0; n < RepairsAfter(s); ++n) {
      const RunResult r = RunKvfix(s, RestoreArgs(s, root), cwd.path);
      if (r.hung || r.signal != 0) finding += "\n  restore " + std::to_string(n + 1) + " " + Ran(r);
    }
    const std::string restored =
        Differences(e, TreeOf(root), e.original) + MetaDifferences(MetaOf(root), e.originalMeta);
    if (!restored.empty()) {
      finding += "\n  " + std::to_string(RepairsAfter(s)) + " restores do not give back the original tree:" + restored;
    }
  }
  error = mounted.Unmount();
  fs::remove(image, ec);
  if (!error.empty()) finding += "\n  harness: " + error;
  return finding;
}

struct PowerCase {
  Scenario scenario;
  std::string type;
};

std::string CaseName(const testing::TestParamInfo<PowerCase>& info) {
  return info.param.type + "_" + info.param.scenario.name;
}

std::vector<PowerCase> PowerCases() {
  std::vector<Scenario> scenarios;
  scenarios.push_back({.name = "repair"});
  scenarios.push_back({.name = "second_repair", .priorRepairs = 1});
  scenarios.push_back({.name = "mailbox", .mailbox = true});
  scenarios.push_back({.name = "mailbox_32_files", .mailbox = true, .openFileLimit = 32});
  scenarios.push_back({.name = "restore", .priorRepairs = 1, .restore = true});
  scenarios.push_back({.name = "mailbox_restore", .mailbox = true, .priorRepairs = 1, .restore = true});
  scenarios.push_back({.name = "across_file_systems", .across = true});
  std::vector<PowerCase> cases;
  for (const char* type : {"ext4", "xfs"}) {
    for (const Scenario& s : scenarios) cases.push_back({s, type});
  }
  return cases;
}

class PowerLoss : public testing::TestWithParam<PowerCase> {};

TEST_P(PowerLoss, EveryStateEndsAsAnUninterruptedRunAfterOneRerun) {
  const std::string why = WhyNoMounts(true);
  if (!why.empty()) GTEST_SKIP() << why;
  const Scenario& s = GetParam().scenario;
  const std::string& type = GetParam().type;
  if (FindProgram("mkfs." + type).empty()) GTEST_SKIP() << "no mkfs." << type;
  UseRamDisk();
  const std::string own = EnterOwnMounts();
  if (!own.empty()) GTEST_SKIP() << own;
  const Clock::time_point start = Clock::now();
  ScratchDir work;
  ASSERT_FALSE(work.path.empty());
  Recording rec;
  const std::string error = Record(s, type, work, &rec);
  ASSERT_EQ(error, "");
  ASSERT_GT(rec.flushes, 0) << "no flush logged";
  const std::vector<CrashState> states = CrashStates(rec, Scale());
  int findings = 0;
  Tally tally;
  for (const CrashState& state : states) {
    const std::string finding = CheckState(s, type, rec, state, work, &tally);
    if (finding.empty()) continue;
    ++findings;
    if (findings <= 10) ADD_FAILURE() << type << ", " << s.name << ", " << state.label << ":" << finding;
  }
  std::printf(
      "%s %s: %d writes (%d pieces), %d flushes logged (loop direct I/O %s); %zu crash states (%s), "
      "%d findings, %.1f s\n",
      type.c_str(), s.name.c_str(), rec.writes, rec.pieces, rec.flushes, rec.directIo ? "on" : "off", states.size(),
      tally.Text().c_str(), findings, SecondsSince(start));
  EXPECT_EQ(findings, 0);
  // The log holds the run: some states have it done, some not.
  EXPECT_GT(tally.asAfter, 0) << "no crash state holds the run's result";
  EXPECT_GT(tally.asBefore + tally.between, 0) << "no crash state before the run's result";
}

INSTANTIATE_TEST_SUITE_P(Replay, PowerLoss, testing::ValuesIn(PowerCases()), CaseName);

// ---------------------------------------------------------------------------
// Random kills: a repair of a base on a loop-mounted ext4 killed with
// SIGKILL after a random (seeded) delay, from a current directory on the
// same file system or on another one; after one rerun the same tree as an
// uninterrupted run, and one restore gives back the original.

// A run from another file system than the base's, killed after its repair
// took the base's place and before it moved its "messages.tmp" into its
// private folder for removal, leaves that file (a complete copy of the
// repair, no second name of the base, locked by no one); the rerun, which
// finds nothing to change in the base, removes it. True when the current
// directory holds nothing but such a copy.
bool IsLeftCopyOfTheRepair(const Expectation& e, const TreeSnapshot& cwd) {
  if (cwd.size() != 1 || cwd.count("messages.tmp") == 0) return false;
  for (const std::string& base : e.bases) {
    if (cwd.at("messages.tmp") == e.after.at(base)) return true;
  }
  return false;
}

class RandomKills : public testing::TestWithParam<bool> {};

TEST_P(RandomKills, EndAsAnUninterruptedRunAfterOneRerun) {
  const std::string why = WhyNoMounts(false);
  if (!why.empty()) GTEST_SKIP() << why;
  const bool across = GetParam();
  UseRamDisk();
  const std::string own = EnterOwnMounts();
  if (!own.empty()) GTEST_SKIP() << own;
  const Clock::time_point start = Clock::now();
  ScratchDir work;
  ASSERT_FALSE(work.path.empty());
  const std::string root = work / "fs";
  std::error_code ec;
  fs::create_directory(root, ec);
  ASSERT_EQ(MakeImage(work / "kill.img", off_t{512} << 20), "");
  Mounted mounted;
  {
    LoopDevice loop;
    ASSERT_EQ(AttachLoop(work / "kill.img", false, &loop), "");
    ASSERT_EQ(MakeFileSystem("ext4", loop.device), "");
    ASSERT_EQ(MountDevice(loop.device, "ext4", root, "", &mounted), "");
  }
  GenReport report;
  BaseShape shape;
  shape.seed = 11;
  shape.bytes = 12u << 20;
  shape.mix = AttachMix::kRewriteAll;
  ASSERT_TRUE(GenerateBase(work / "model.kvb", shape, &report)) << report.failedPath;
  const std::string original = ReadFileBytes(work / "model.kvb");
  const Scenario s{.name = across ? "across" : "same", .across = across};

  // A run's folder below root: the base in mail/, the current directory in
  // cwd/ (or elsewhere, across file systems).
  auto prepare = [&](const std::string& dir) {
    fs::create_directories(dir + "/mail", ec);
    if (!across) fs::create_directory(dir + "/cwd", ec);
    return WriteFileBytes(dir + "/mail/messages.kvb", original) &&
           chmod((dir + "/mail/messages.kvb").c_str(), 0640) == 0;
  };
  Expectation e;
  long long wholeUs = 0;
  for (int run = 0; run < 2; ++run) {
    const std::string dir = root + "/reference" + std::to_string(run);
    ASSERT_TRUE(prepare(dir));
    e.original = TreeOf(dir);
    e.originalMeta = MetaOf(dir);
    RunDir cwd = CwdFor(s, dir);
    const Clock::time_point begin = Clock::now();
    const RunResult r = RunKvfix(s, RepairArgs(s, dir, 0), cwd.path);
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
    ASSERT_TRUE(WentThrough(s, r)) << Ran(r);
    if (run == 0 || us < wholeUs) wholeUs = us;
    e.after = TreeOf(dir);
    e.afterMeta = MetaOf(dir);
  }
  e.before = e.original;
  LabelVersions(&e);

  std::mt19937_64 rng(1234 + (across ? 1 : 0));
  const int wanted = 100 * Scale();
  int killed = 0, finished = 0, findings = 0, copiesLeft = 0, attempt = 0;
  for (; killed < wanted && attempt < 4 * wanted; ++attempt) {
    const std::string dir = root + "/run" + std::to_string(attempt);
    ASSERT_TRUE(prepare(dir));
    RunDir cwd = CwdFor(s, dir);
    const long long delayUs = static_cast<long long>(rng() % static_cast<std::uint64_t>(wholeUs * 11 / 10 + 1));
    Launch launch;
    launch.program = KVFIX_BINARY;
    launch.args = RepairArgs(s, dir, 0);
    launch.cwd = cwd.path;
    Process p = Start(launch);
    ASSERT_GT(p.pid, 0);
    usleep(static_cast<useconds_t>(delayUs));
    kill(p.pid, SIGKILL);
    const RunResult k = Finish(&p);
    if (k.signal == SIGKILL) {
      ++killed;
    } else {
      ++finished;
    }
    std::string finding;
    const TreeSnapshot crash = TreeOf(dir);
    const TreeSnapshot cwdAfterKill = across ? TreeOf(cwd.path) : TreeSnapshot();
    const std::string broken = CheckCrashTree(e, crash);
    if (!broken.empty()) finding += "\n  after the kill:" + broken;
    const RunResult rerun = RunKvfix(s, RepairArgs(s, dir, 0), cwd.path);
    std::string differs = Differences(e, TreeOf(dir), e.after) + MetaDifferences(MetaOf(dir), e.afterMeta);
    const TreeSnapshot cwdAfterRerun = across ? TreeOf(cwd.path) : TreeSnapshot();
    // Whatever the rerun leaves in the current directory is a finding.
    // Killed after the put-in-place with "messages.tmp" still there: the
    // rerun has that copy to remove.
    if (IsLeftCopyOfTheRepair(e, cwdAfterKill) && Differences(e, crash, e.after).empty()) ++copiesLeft;
    for (const auto& [name, content] : cwdAfterRerun) {
      differs += "\n    extra " + name + " (" + Label(e, content) + ") in the current directory";
    }
    if (!differs.empty()) {
      finding += "\n  the tree after the kill:" + Describe(e, crash);
      for (const auto& [name, content] : cwdAfterKill) {
        finding += "\n    " + name + " (" + Label(e, content) + ") in the current directory";
      }
      finding += "\n  after one rerun (" + Ran(rerun) + "  ), not the tree of an uninterrupted run:" + differs;
    } else {
      RunKvfix(s, RestoreArgs(s, dir), cwd.path);
      const std::string restored =
          Differences(e, TreeOf(dir), e.original) + MetaDifferences(MetaOf(dir), e.originalMeta);
      if (!restored.empty()) finding += "\n  the restore does not give back the original:" + restored;
    }
    if (!finding.empty()) {
      ++findings;
      if (findings <= 10) ADD_FAILURE() << "killed after " << delayUs << " us:" << finding;
    }
    fs::remove_all(dir, ec);
  }
  std::printf(
      "%s: %d kills, %d runs had finished (a whole repair %lld us); %d findings; %d kills came after the "
      "put-in-place and left a complete \"messages.tmp\" in the current directory, %.1f s\n",
      across ? "across file systems" : "same file system", killed, finished, wholeUs, findings, copiesLeft,
      SecondsSince(start));
  EXPECT_GE(killed, wanted);
  EXPECT_EQ(findings, 0);
}

std::string KillCaseName(const testing::TestParamInfo<bool>& param) {
  return param.param ? "across_file_systems" : "same_file_system";
}

INSTANTIATE_TEST_SUITE_P(Repair, RandomKills, testing::Values(false, true), KillCaseName);

// A repair from another file system killed just before it moves
// "messages.tmp" away, at that moment: one rerun removes the copy it left,
// with its line, and changes nothing else.
TEST(KilledRepair, BeforeTheCopysRemovalAcrossFileSystemsIsCleanedByTheRerun) {
  // The base's folder in the build tree (on a disk), the current directory
  // on a RAM disk.
  std::string pattern = (fs::current_path() / "kvfix-power-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string cwd = MakeDirElsewhere(dir);
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(a, ignored);
      if (!b.empty()) fs::remove_all(b, ignored);
    }
  } cleanup{dir, cwd};
  if (cwd.empty()) GTEST_SKIP() << "no RAM disk (/dev/shm) apart from the build tree's file system";
  GenReport report;
  BaseShape shape;
  shape.seed = 13;
  shape.mails = 40;
  shape.mix = AttachMix::kRewriteAll;
  fs::create_directory(dir + "/mail");
  ASSERT_TRUE(GenerateBase(dir + "/mail/messages.kvb", shape, &report)) << report.failedPath;
  Expectation e;
  e.original = TreeOf(dir);
  const Scenario s{.name = "across", .across = true};
  Launch launch;
  launch.program = KVFIX_BINARY;
  launch.args = RepairArgs(s, dir, 0);
  launch.cwd = cwd;
  launch.preload = KVFIX_POWER_KILL_SHIM;
  launch.env = {{"KVFIX_KILL_AT_REMOVAL", "1"}};
  const RunResult killed = RunToEnd(launch);
  ASSERT_EQ(killed.signal, SIGKILL) << Ran(killed);
  // Killed after the put-in-place: the base is repaired, the original its
  // backup, and "messages.tmp" still in the current directory.
  e.after = TreeOf(dir);
  e.before = e.original;
  LabelVersions(&e);
  ASSERT_EQ(StateOf(e.after, "mail/messages.kvb").backups.size(), 1u) << Describe(e, e.after);
  ASSERT_EQ(e.after.at("mail/messages.kvb.old"), e.original.at("mail/messages.kvb"));
  ASSERT_TRUE(IsLeftCopyOfTheRepair(e, TreeOf(cwd))) << "not killed at the moment of the finding";

  const RunResult rerun = RunKvfix(s, RepairArgs(s, dir, 0), cwd);
  EXPECT_EQ(rerun.status, 1) << Ran(rerun);
  EXPECT_EQ(TreeOf(dir), e.after) << "the rerun changed the repaired base";
  EXPECT_NE(rerun.out.find("Removed messages.tmp left by an interrupted run\n"), std::string::npos) << Ran(rerun);
  const TreeSnapshot left = TreeOf(cwd);
  EXPECT_TRUE(left.empty()) << "left in the current directory:" << Differences(e, left, {});
}

}  // namespace
