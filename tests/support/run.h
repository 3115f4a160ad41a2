// Running the real kvfix binary in a scratch directory, for end-to-end tests.
#ifndef KVFIX_TESTS_SUPPORT_RUN_H_
#define KVFIX_TESTS_SUPPORT_RUN_H_

#include <string>
#include <utility>
#include <vector>

struct RunOptions {
  std::string cwd;                                         // where the program starts
  std::vector<std::pair<std::string, std::string>> env;    // variables to set
  long long fileSizeLimit = -1;                            // bytes a written file may reach (POSIX only)
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] excluded) and returns what it printed.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// A directory of its own for one test, removed with everything in it when the
// holder goes out of scope.
struct ScratchDir {
  std::string path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Returns path joined with name by the platform's separator.
  std::string operator/(const std::string& name) const;
};

// True when running with the rights of the super-user (permission checks do
// not hold then).
bool RunningAsRoot();

#endif  // KVFIX_TESTS_SUPPORT_RUN_H_
