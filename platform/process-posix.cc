// The process of process.h on POSIX systems: the standard files and the
// open-file limit at start-up, the caught interruptions, and the caller's
// user and process number (posix-internal.h).
//
// Every function keeps errno's meaning: a failure returns the errno value of
// the call that failed, and the functions that return a pointer leave errno
// set. Descriptors are opened with O_CLOEXEC and closed on every path.
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "platform/posix-internal.h"

namespace {

Caller theCaller;

extern "C" void ForgetCaller() { theCaller.known = false; }

}  // namespace

const Caller& TheCaller() {
  static const bool forgetsOnFork = pthread_atfork(nullptr, nullptr, ForgetCaller) == 0;
  if (!theCaller.known || !forgetsOnFork) {
    theCaller.user = geteuid();
    theCaller.process = getpid();
    theCaller.known = true;
  }
  return theCaller;
}

uid_t CallerUser() { return TheCaller().user; }

void OpenNullOnClosedStandardFiles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since every lower one is open.
    int null = OpenRetrying("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

namespace {

// The signal of the first interruption, 0 before it.
volatile sig_atomic_t interruption = 0;

extern "C" void OnInterruption(int signalNumber) {
  if (interruption != 0) {
    // A second one: at once, by the signal's own action (it is delivered
    // when the handler returns).
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    return;
  }
  interruption = signalNumber;
}

// The signals that CatchInterruptions caught.
bool caught[NSIG] = {};

// Installs the handler for the caught signals: calls under way go on
// through a signal (SA_RESTART), the run asking for the flag between its
// steps, unless breakCalls, for a wait that only an interruption may end.
void InstallHandler(bool breakCalls) {
  struct sigaction action {};
  action.sa_handler = OnInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = breakCalls ? 0 : SA_RESTART;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    if (caught[signalNumber]) sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace

// Lets the caught signals break the calls under way, or not (again).
void LetInterruptionsBreakCalls(bool on) { InstallHandler(on); }

void CatchInterruptions() {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    caught[signalNumber] = sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler != SIG_IGN;
  }
  InstallHandler(false);
}

bool Interrupted() { return interruption != 0; }

void EndByInterruption() {
  const int signalNumber = interruption != 0 ? interruption : SIGTERM;
  std::fflush(stdout);
  std::fflush(stderr);
  signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

long long OpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1LL << 62;
  return static_cast<long long>(limit.rlim_cur);
}

// The arguments are the system's bytes, as the paths are.
bool TakeCommandLine(int* /* argc */, char*** /* argv */) { return true; }
