// Running the real kvfix binary in a scratch directory, for end-to-end tests.
#ifndef KVFIX_TESTS_SUPPORT_RUN_H_
#define KVFIX_TESTS_SUPPORT_RUN_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

struct RunOptions {
  std::string cwd;                                         // where the program starts
  std::vector<std::pair<std::string, std::string>> env;    // variables to set
  long long fileSizeLimit = -1;                            // bytes a written file may reach (POSIX only)
  int userId = -1;  // when >= 0 (POSIX only): the program runs as this user id, and group id, with no other groups
  std::string outFile;  // when set (POSIX only): standard output goes to this file (such as /dev/full), not the pipe
};

// The user id of "nobody", for runs in which permissions must hold although
// the tests run as the super-user.
inline constexpr int kNobodyId = 65534;

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The status by which the wrapper of KVFIX_WRAPPER (below) reports errors of
// its own, as with valgrind --error-exitcode=99.
inline constexpr int kWrapperErrorStatus = 99;

// Runs program with args (argv[0] excluded) and returns what it printed.
// When the environment variable KVFIX_WRAPPER holds a command line (for
// example "valgrind --error-exitcode=99 -q"), the program runs under it;
// should the wrapper end with kWrapperErrorStatus, its report is printed and
// the test program aborts (POSIX only).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

#ifndef _WIN32
// Reads two descriptors (pipes, or a terminal's master side) until both are
// at their end, appending what each gives to its text, and closes them.
void ReadBothToEnd(int first, std::string* firstText, int second, std::string* secondText);
#endif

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

// Returns a new empty folder on another file system than the folder near (a
// RAM disk), or an empty text when none is at hand. The caller removes it.
std::string MakeDirElsewhere(const std::string& near);

// True when path names anything, a dangling symbolic link included.
bool Exists(const std::string& path);

// Every entry below root, by its path relative to root (with "/"): "dir"
// for a folder, otherwise "file:" and the file's bytes.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot Snapshot(const std::string& root);

#ifndef _WIN32
// Hands the whole tree at path to nobody when running as the super-user, so
// that permissions hold for runs as nobody (RunOptions::userId); nothing
// otherwise. Returns false when an owner could not be changed.
bool HandOver(const std::string& path);

// Takes the write permission from every folder and file of the tree at path,
// path included.
void MakeReadOnly(const std::string& path);
#endif

// A file's handle as the copy pass keeps it of the base it read (none on
// Windows, where the base is reached by its name); a failure to keep it
// fails the calling test.
FileHandle HandleAsThePassKeepsIt(const std::string& path);

#ifndef _WIN32
// The access list of path in its attribute's bytes, "" when it has none.
std::string AccessListOf(const std::string& path);

// Runs setfacl with arguments on path; false when that fails.
bool SetAccessList(const std::string& arguments, const std::string& path);
#endif

// Splits a program's output into its lines, without their line ends.
std::vector<std::string> OutputLines(const std::string& out);

// The count of a run of a fault-injecting kvfix build, from its standard
// error when that holds nothing but the line "allocations: N"; -1 when it
// holds anything else (a sanitizer report, an abort message).
long AllocationsOf(const RunResult& r);

// The platform's path separator as a text, for expected output.
extern const std::string kSep;

// The system's text for "a file of that name exists", as a failed rename or
// link reports it.
std::string AlreadyExistsText();

// The scanner's diagnostic for an unknown option letter and for a missing
// argument, in the wording of the system library in use.
std::string UnknownOptionText(const std::string& program, char letter);
std::string MissingArgumentText(const std::string& program, char letter);

#endif  // KVFIX_TESTS_SUPPORT_RUN_H_
