// Starting programs for tests: the one place where a test says how a
// process begins (its arguments, environment, directory, user, limits and
// where its output goes) and learns how it ended.
//
// A launch is a plain record. Start makes the process, Finish collects what
// it printed and how it ended, and Run is the two in one:
//
//   Launch l{.program = KVFIX_BINARY, .args = {"-f", "b.kvb"}, .cwd = dir};
//   RunResult r = RunToEnd(l);   // or: Process p = Start(l);
//                                //     ... kill(p.pid, SIGKILL) ...
//                                //     RunResult r = Finish(&p);
//
// Both halves (launch-posix.cc, launch-win32.cc) take texts in UTF-8. Fields
// marked POSIX only are ignored on Windows, where output goes to pipes only
// (read back from temporary files, line ends as the program meant them).
#ifndef KVFIX_TESTS_SUPPORT_LAUNCH_H_
#define KVFIX_TESTS_SUPPORT_LAUNCH_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

// Where a standard stream of the program goes.
enum class Sink {
  kPipe,      // read by Finish into RunResult::out or ::err
  kFile,      // the file at the stream's path, made anew (POSIX only)
  kTerminal,  // a new pseudo-terminal, read by Finish into RunResult::terminal (POSIX only)
};

struct Output {
  Sink sink = Sink::kPipe;
  std::string path;  // for kFile; "" is the null device
};

// The user id of "nobody", for runs in which permissions must hold although
// the tests run as the super-user.
inline constexpr int kNobodyId = 65534;

struct Launch {
  std::string program;
  std::vector<std::string> args;                         // argv[0] excluded
  std::string cwd;                                       // where the program starts ("": here)
  std::vector<std::pair<std::string, std::string>> env;  // variables set for it
  // POSIX only: when >= 0, the program runs as this user id, and the group
  // of that number, with no other groups; a copy of it that any user may
  // run is started, since the build tree may lie below a private folder.
  int userId = -1;
  std::vector<int> closed;  // POSIX only: standard descriptors closed when it starts
  // POSIX only: RLIMIT_FSIZE, with SIGXFSZ at its default action (ignored
  // under a wrapper, whose own files would otherwise end it).
  long long fileSizeLimit = -1;
  long long openFileLimit = -1;  // POSIX only: RLIMIT_NOFILE, soft and hard alike
  Output out;                    // standard output; standard input is the null device
  // Standard error. Two streams that go to one terminal, or to the file of
  // one path, share it as one descriptor (as "2>&1" does).
  Output err;
  // POSIX only: a library loaded in front of all others (LD_PRELOAD), such
  // as a shim that injects a process-wide fault. A sanitizer runtime must
  // otherwise come first, so that check is turned off with it.
  std::string preload;
  // POSIX only: a command line put in front of the program, such as a
  // memory checker. When empty, the environment variable KVFIX_WRAPPER of
  // the test program (words split at blanks) is taken; should the wrapper
  // end with kWrapperErrorStatus, its report is printed and the test program
  // aborts, whatever the test expects.
  std::vector<std::string> wrapper;
  // When > 0, a run still going after so many seconds is killed and counts
  // as hung; otherwise Finish waits as long as it takes.
  int hangSeconds = 0;
};

// The status by which a wrapper reports errors of its own, as with
// valgrind --error-exitcode=99.
inline constexpr int kWrapperErrorStatus = 99;

struct RunResult {
  int status = -1;       // exit status, or -1 when the program did not exit normally
  int signal = 0;        // POSIX only: the signal that ended it
  bool hung = false;     // killed after Launch::hangSeconds
  std::string out;       // standard output, when it went to a pipe
  std::string err;       // standard error, when it went to a pipe
  std::string terminal;  // what reached the terminal, when a stream went to one
};

struct ProcessState;  // the streams and files a started process holds

// A started program. Move-only; Finish ends what it holds.
struct Process {
#ifndef _WIN32
  pid_t pid = -1;  // for kill(2); -1 when the program could not be started
#endif
  std::unique_ptr<ProcessState> state;
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();
};

// Starts launch.program. A program that cannot be started ends with status
// 127 (POSIX) or -1 (Windows) at Finish.
Process Start(const Launch& launch);

// Reads the process's pipes and terminal to their end, waits for it and
// returns how it ended.
RunResult Finish(Process* process);

// Start and Finish in one.
RunResult RunToEnd(const Launch& launch);

#ifndef _WIN32
// Drops this process to userId with the primary group groupId (-1: the
// group of the same number) and no other groups; false when that fails.
bool BecomeUser(int userId, int groupId = -1);
#endif

// Splits a program's output into its lines, without their line ends.
std::vector<std::string> OutputLines(const std::string& out);

// Counts the erasures of a progress line in what a terminal got: a carriage
// return, blanks only, and a carriage return.
int ProgressErasures(const std::string& terminal);

// The count of a run of a fault-injecting kvfix build, from its standard
// error when that holds nothing but the line "allocations: N"; -1 when it
// holds anything else (a sanitizer report, an abort message).
long AllocationsOf(const RunResult& r);

// The scanner's diagnostic for an unknown option letter and for a missing
// argument, in the wording of the system library in use.
std::string UnknownOptionText(const std::string& program, char letter);
std::string MissingArgumentText(const std::string& program, char letter);

#ifdef KVFIX_BINARY
// kvfix itself (the binary the test target names), run in cwd with args;
// the rest of the launch comes from options.
inline RunResult Kvfix(const std::string& cwd, const std::vector<std::string>& args, Launch options = {}) {
  options.program = KVFIX_BINARY;
  options.args = args;
  options.cwd = cwd;
  return RunToEnd(options);
}
#endif

#endif  // KVFIX_TESTS_SUPPORT_LAUNCH_H_
