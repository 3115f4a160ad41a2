// Scratch trees for tests: a folder of its own for each test, what is in
// it, who owns it, and the system's texts for what happens there. The
// builders of the bytes put into them are in fixture.h; starting programs
// in them is launch.h's.
#ifndef KVFIX_TESTS_SUPPORT_SCRATCH_H_
#define KVFIX_TESTS_SUPPORT_SCRATCH_H_

#include <map>
#include <string>

#include "platform/file.h"

// A folder of its own for one test, with a name no other test program has,
// removed with everything in it when the holder goes out of scope; so tests
// run side by side.
struct ScratchDir {
  std::string path;  // "" when none could be made
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Returns path joined with name by the platform's separator.
  std::string operator/(const std::string& name) const;
};

// The platform's path separator as a text, for expected output.
extern const std::string kSep;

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

#ifdef _WIN32
// Writes bytes to the file at systemPath, a path in the system's own form
// (such as one behind \\?\), replacing a file there when replace is set and
// making only a new one otherwise; false when that fails.
bool WriteSystemFile(const std::wstring& systemPath, const std::string& bytes, bool replace);

// The bytes of the file at systemPath; "<missing>" when it cannot be opened.
std::string ReadSystemFile(const std::wstring& systemPath);
#endif

#ifndef _WIN32
// Hands the whole tree at path to nobody (kNobodyId of launch.h) when
// running as the super-user, so that permissions hold for runs as nobody;
// nothing otherwise. Returns false when an owner could not be changed.
bool HandOver(const std::string& path);

// Takes the write permission from every folder and file of the tree at path,
// path included.
void MakeReadOnly(const std::string& path);

// The access list of path in its attribute's bytes, "" when it has none.
std::string AccessListOf(const std::string& path);

// Runs setfacl with arguments on path; false when that fails.
bool SetAccessList(const std::string& arguments, const std::string& path);
#endif

// A file's handle as the copy pass keeps it of the base it read (none on
// Windows, where the base is reached by its name); a failure to keep it
// fails the calling test.
FileHandle HandleAsThePassKeepsIt(const std::string& path);

// The system's text for "a file of that name exists", as a failed rename or
// link reports it.
std::string AlreadyExistsText();

#ifdef _WIN32
// The UTF-16 of a UTF-8 text ("" when it is no UTF-8), and back.
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& wide);

// The folder for temporary files, with its separator at the end.
std::string TempDirectory();
#endif

#endif  // KVFIX_TESTS_SUPPORT_SCRATCH_H_
