#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/error.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

namespace {

// A copy of a program in a scratch folder of its own that any user can enter,
// for runs under another user id: the build tree may lie under a folder that
// only its owner can enter (a home folder, a mktemp -d directory). The folder
// is removed with the holder.
struct ReachableCopy {
  std::string dir;
  std::string program;
  ReachableCopy() = default;
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  ~ReachableCopy() {
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Fills *copy with a copy of program that every user may run; returns false
// when the copy cannot be made.
bool MakeReachableCopy(const std::string& program, ReachableCopy* copy) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvfix-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  copy->dir = pattern;
  namespace fs = std::filesystem;
  const fs::path target = fs::path(copy->dir) / fs::path(program).filename();
  std::error_code error;
  fs::permissions(copy->dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, error);
  if (error) return false;
  if (!fs::copy_file(program, target, error) || error) return false;
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, error);
  if (error) return false;
  copy->program = target.string();
  return true;
}

}  // namespace

void ReadBothToEnd(int first, std::string* firstText, int second, std::string* secondText) {
  struct pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* sinks[2] = {firstText, secondText};
  int open = 2;
  char buf[65536];
  while (open > 0 && poll(fds, 2, -1) >= 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The end, or an error that ends it; a terminal whose other side is
        // closed reports EIO.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  // A run under another user starts a copy that this user can reach.
  ReachableCopy reachable;
  if (options.userId >= 0) {
    if (!MakeReachableCopy(program, &reachable)) {
      std::fprintf(stderr, "cannot copy %s for a run as user %d\n", program.c_str(), options.userId);
      return result;
    }
  }
  const std::string& started = options.userId >= 0 ? reachable.program : program;
  // Pipes, not files: a file-size limit of the child must not cut what it
  // prints.
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return result;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }

  // KVFIX_WRAPPER, when set, is a command line (words split at blanks) put
  // in front of the program, such as a memory checker.
  std::vector<std::string> argvText;
  const char* wrapper = std::getenv("KVFIX_WRAPPER");
  if (wrapper != nullptr) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argvText.push_back(word);
  }
  const bool wrapped = !argvText.empty();
  argvText.push_back(started);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.userId >= 0) {
      const auto id = static_cast<uid_t>(options.userId);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(127);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (options.fileSizeLimit >= 0) {
      struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);
    }
    if (options.outFile.empty()) {
      dup2(outPipe[1], 1);
    } else {
      const int out = open(options.outFile.c_str(), O_WRONLY);
      if (out < 0 || dup2(out, 1) != 1) _exit(127);
      if (out != 1) close(out);
    }
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ReadBothToEnd(outPipe[0], &result.out, errPipe[0], &result.err);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // The wrapper's own error status: whatever the test expects, the run has
  // failed, so the whole test program fails with the wrapper's report.
  if (wrapped && result.status == kWrapperErrorStatus) {
    std::fprintf(stderr, "%s reported errors in %s (status %d):\n%s", argvText[0].c_str(), program.c_str(),
                 kWrapperErrorStatus, result.err.c_str());
    std::abort();
  }
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvfix-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  std::error_code ignored;
  // Permission tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const { return path + "/" + name; }

bool HandOver(const std::string& path) {
  if (!RunningAsRoot()) return true;
  if (chown(path.c_str(), kNobodyId, kNobodyId) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (lchown(entry.path().c_str(), kNobodyId, kNobodyId) != 0) return false;
  }
  return true;
}

void MakeReadOnly(const std::string& path) {
  namespace fs = std::filesystem;
  constexpr fs::perms kWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    fs::permissions(entry.path(), kWrite, fs::perm_options::remove);
  }
  fs::permissions(path, kWrite, fs::perm_options::remove);
}

std::string MakeDirElsewhere(const std::string& near) {
  struct stat shm, here;
  if (stat("/dev/shm", &shm) != 0 || stat(near.c_str(), &here) != 0 || shm.st_dev == here.st_dev) return "";
  char name[] = "/dev/shm/kvfix-elsewhere-XXXXXX";
  return mkdtemp(name) != nullptr ? std::string(name) : std::string();
}

bool RunningAsRoot() { return geteuid() == 0; }

std::string AlreadyExistsText() { return ErrorText(EEXIST).text; }

std::string UnknownOptionText(const std::string& program, char letter) {
  return program + ": invalid option -- '" + letter + "'\n";
}

std::string MissingArgumentText(const std::string& program, char letter) {
  return program + ": option requires an argument -- '" + letter + "'\n";
}
