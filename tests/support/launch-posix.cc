// Starting programs on POSIX: fork, the launch's state set up in the child,
// exec; pipes and a pseudo-terminal read by the parent until their end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "tests/support/launch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A copy of a program in a folder of its own that any user can enter, for
// runs under another user id. The folder is removed with the holder.
struct ReachableCopy {
  std::string dir;
  std::string program;
  ~ReachableCopy() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Makes *copy of program; false when that fails.
bool MakeReachableCopy(const std::string& program, ReachableCopy* copy) {
  std::string pattern = (fs::temp_directory_path() / "kvfix-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  copy->dir = pattern;
  constexpr fs::perms kReachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
  const fs::path target = fs::path(copy->dir) / fs::path(program).filename();
  std::error_code error;
  fs::permissions(copy->dir, kReachable, error);
  if (error || !fs::copy_file(program, target, error) || error) return false;
  fs::permissions(target, kReachable, error);
  if (error) return false;
  copy->program = target.string();
  return true;
}

// The reachable copy of program, made on first use and kept until the test
// program ends; "" when it cannot be made.
std::string ReachableProgram(const std::string& program) {
  static std::mutex guard;
  static std::map<std::string, ReachableCopy> copies;
  std::lock_guard<std::mutex> lock(guard);
  auto [at, made] = copies.try_emplace(program);
  if (made && !MakeReachableCopy(program, &at->second)) at->second.program.clear();
  return at->second.program;
}

std::vector<std::string> WrapperOf(const Launch& l) {
  if (!l.wrapper.empty()) return l.wrapper;
  std::vector<std::string> words;
  if (const char* line = std::getenv("KVFIX_WRAPPER"); line != nullptr) {
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

void SetLimit(int resource, long long bytes) {
  if (bytes < 0) return;
  const struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  setrlimit(resource, &limit);
}

// The descriptor a file stream writes to, opened in the child before it
// drops its user; -1 when it cannot be opened.
int OpenOutput(const Output& o) {
  return open(o.path.empty() ? "/dev/null" : o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

bool SameFile(const Launch& l) {
  return l.out.sink == Sink::kFile && l.err.sink == Sink::kFile && l.out.path == l.err.path;
}

// The descriptors the child's standard output and error take, and the
// parent's read ends.
struct Streams {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int master = -1, slave = -1;
};

bool MakeStreams(const Launch& l, Streams* s) {
  if (l.out.sink == Sink::kPipe && pipe(s->outPipe) != 0) return false;
  if (l.err.sink == Sink::kPipe && pipe(s->errPipe) != 0) return false;
  const bool terminal = l.out.sink == Sink::kTerminal || l.err.sink == Sink::kTerminal;
  return !terminal || openpty(&s->master, &s->slave, nullptr, nullptr, nullptr) == 0;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// The child's descriptor for one stream; -1 when it cannot be had.
int ChildEnd(const Output& o, const Streams& s, bool isErr, int outFd) {
  switch (o.sink) {
    case Sink::kPipe: return isErr ? s.errPipe[1] : s.outPipe[1];
    case Sink::kTerminal: return s.slave;
    case Sink::kFile: return outFd;
  }
  return -1;
}

// In the child: everything of the launch, then the program. Never returns.
[[noreturn]] void BecomeTheProgram(const Launch& l, const Streams& s, bool wrapped, std::vector<char*>& argv) {
  int outFile = l.out.sink == Sink::kFile ? OpenOutput(l.out) : -1;
  int errFile = l.err.sink == Sink::kFile ? (SameFile(l) ? outFile : OpenOutput(l.err)) : -1;
  const int out = ChildEnd(l.out, s, false, outFile);
  const int err = ChildEnd(l.err, s, true, errFile);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) _exit(127);
  SetLimit(RLIMIT_FSIZE, l.fileSizeLimit);
  SetLimit(RLIMIT_NOFILE, l.openFileLimit);
  // A wrapper writes files of its own before the program starts, which the
  // limit's signal would end; the program alone meets it at its default.
  signal(SIGXFSZ, wrapped ? SIG_IGN : SIG_DFL);
  if (l.userId >= 0 && !BecomeUser(l.userId)) _exit(127);
  if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(127);
  for (const auto& [name, value] : l.env) setenv(name.c_str(), value.c_str(), 1);
  if (!l.preload.empty()) {
    setenv("LD_PRELOAD", l.preload.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  }
  if (dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(127);
  for (int fd : {in, out, err, s.outPipe[0], s.outPipe[1], s.errPipe[0], s.errPipe[1], s.master, s.slave}) {
    if (fd > 2) close(fd);
  }
  for (int fd : l.closed) close(fd);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Reads every descriptor of fds until each is at its end, appending what it
// gives to its text, and closes them. Past deadline (when set), pid is
// killed and *hung set; the reading goes on to the end that follows.
void ReadToEnd(std::vector<std::pair<int, std::string*>> fds, pid_t pid, const Clock::time_point* deadline,
               bool* hung) {
  std::vector<struct pollfd> polled;
  for (const auto& [fd, text] : fds) polled.push_back({fd, POLLIN, 0});
  std::size_t open = fds.size();
  char buf[65536];
  while (open > 0) {
    int timeout = -1;
    if (deadline != nullptr && !*hung) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    const int ready = poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      *hung = true;
      kill(pid, SIGKILL);
      continue;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = read(polled[i].fd, buf, sizeof buf);
      if (n > 0) {
        fds[i].second->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The end, or an error that ends it; a terminal whose other side is
        // closed reports EIO.
        close(polled[i].fd);
        polled[i].fd = -1;
        --open;
      }
    }
  }
  for (const struct pollfd& p : polled) {
    if (p.fd >= 0) close(p.fd);
  }
}

}  // namespace

struct ProcessState {
  int out = -1, err = -1, terminal = -1;  // the parent's read ends
  std::vector<std::string> wrapper;
  std::string program;
  int hangSeconds = 0;
  Clock::time_point started;
};

namespace {

// Kills and reaps a process never finished (a test that stopped early).
void EndUnfinished(Process* p) {
  if (p->state != nullptr) {
    CloseAll({p->state->out, p->state->err, p->state->terminal});
    p->state.reset();
  }
  if (p->pid > 0) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, nullptr, 0);
  }
  p->pid = -1;
}

}  // namespace

Process::Process() = default;
Process::Process(Process&& other) noexcept : pid(other.pid), state(std::move(other.state)) { other.pid = -1; }
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    EndUnfinished(this);
    pid = other.pid;
    state = std::move(other.state);
    other.pid = -1;
  }
  return *this;
}
Process::~Process() { EndUnfinished(this); }

bool BecomeUser(int userId, int groupId) {
  const auto group = static_cast<gid_t>(groupId >= 0 ? groupId : userId);
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(static_cast<uid_t>(userId)) == 0;
}

Process Start(const Launch& l) {
  Process p;
  p.state = std::make_unique<ProcessState>();
  ProcessState& st = *p.state;
  st.wrapper = WrapperOf(l);
  st.program = l.program;
  st.hangSeconds = l.hangSeconds;
  const std::string program = l.userId >= 0 ? ReachableProgram(l.program) : l.program;
  if (program.empty()) {
    std::fprintf(stderr, "cannot copy %s for a run as user %d\n", l.program.c_str(), l.userId);
    return p;
  }
  std::vector<std::string> argvText = st.wrapper;
  argvText.push_back(program);
  argvText.insert(argvText.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  Streams s;
  if (!MakeStreams(l, &s)) {
    CloseAll({s.outPipe[0], s.outPipe[1], s.errPipe[0], s.errPipe[1], s.master, s.slave});
    return p;
  }
  st.started = Clock::now();
  p.pid = fork();
  if (p.pid == 0) BecomeTheProgram(l, s, !st.wrapper.empty(), argv);
  CloseAll({s.outPipe[1], s.errPipe[1], s.slave});
  st.out = s.outPipe[0];
  st.err = s.errPipe[0];
  st.terminal = s.master;
  if (p.pid < 0) {
    CloseAll({st.out, st.err, st.terminal});
    st.out = st.err = st.terminal = -1;
  }
  return p;
}

RunResult Finish(Process* p) {
  RunResult r;
  if (p->state == nullptr || p->pid <= 0) return r;
  ProcessState& st = *p->state;
  const Clock::time_point deadline = st.started + std::chrono::seconds(st.hangSeconds);
  const Clock::time_point* limit = st.hangSeconds > 0 ? &deadline : nullptr;
  std::vector<std::pair<int, std::string*>> fds;
  if (st.out >= 0) fds.emplace_back(st.out, &r.out);
  if (st.err >= 0) fds.emplace_back(st.err, &r.err);
  if (st.terminal >= 0) fds.emplace_back(st.terminal, &r.terminal);
  st.out = st.err = st.terminal = -1;
  ReadToEnd(std::move(fds), p->pid, limit, &r.hung);

  int status = 0;
  pid_t got;
  for (;;) {
    got = waitpid(p->pid, &status, limit != nullptr && !r.hung ? WNOHANG : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) break;
    if (Clock::now() > deadline) {
      r.hung = true;
      kill(p->pid, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  if (got == p->pid) {
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  p->pid = -1;
  // The wrapper's own error status: whatever the test expects, the run has
  // failed, so the whole test program fails with the wrapper's report.
  if (!st.wrapper.empty() && r.status == kWrapperErrorStatus) {
    std::fprintf(stderr, "%s reported errors in %s (status %d):\n%s", st.wrapper[0].c_str(), st.program.c_str(),
                 kWrapperErrorStatus, r.err.c_str());
    std::abort();
  }
  p->state.reset();
  return r;
}

std::string UnknownOptionText(const std::string& program, char letter) {
  return program + ": invalid option -- '" + letter + "'\n";
}

std::string MissingArgumentText(const std::string& program, char letter) {
  return program + ": option requires an argument -- '" + letter + "'\n";
}
