// The stage that the tests of the platform layer share: a scratch folder
// per test (and one on a second file system), stand-ins on Windows for
// the POSIX calls of the tests, and small readers of files and folders.
#ifndef KVFIX_PLATFORM_PLATFORM_TEST_H_
#define KVFIX_PLATFORM_PLATFORM_TEST_H_

#include "platform/claim.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/alloc.h"
#ifdef _WIN32
#include <winerror.h>
#endif

#ifdef _WIN32
// --- Windows stand-ins for the POSIX calls of these tests ----------------------
//
// Windows files carry no permission bits, and symbolic links need rights that
// test runs lack (Wine reports them made without making them): the checks that
// need either are skipped there.
constexpr bool kHasModeBits = false;
constexpr bool kHasSymlinks = false;

// The codes of this layer for the failures under test.
constexpr int kNoEntry = ERROR_FILE_NOT_FOUND;
constexpr int kIsDirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
constexpr int kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

// "The name is taken": a new file gets the first, a new link the second.
inline bool IsAlreadyExists(int error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

inline char* mkdtemp(char* pattern) {
  std::string text(pattern);
  std::size_t x = text.rfind("XXXXXX");
  if (x == std::string::npos) return nullptr;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::snprintf(pattern + x, 7, "%06u", (static_cast<unsigned>(std::rand()) + ++counter) % 1000000u);
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

inline int mkdir(const char* path, unsigned /* mode */) { return _mkdir(path); }

inline int link(const char* existing, const char* name) {
  std::error_code error;
  std::filesystem::create_hard_link(existing, name, error);
  return error ? -1 : 0;
}

inline int symlink(const char* /* target */, const char* /* name */) {
  errno = ENOSYS;
  return -1;
}

#else
constexpr bool kHasModeBits = true;
constexpr bool kHasSymlinks = true;

constexpr int kNoEntry = ENOENT;
constexpr int kIsDirectory = EISDIR;
constexpr int kNoMemory = ENOMEM;

inline bool IsAlreadyExists(int error) { return error == EEXIST; }

#endif

// Creates a new empty directory under parent; "" when that fails.
inline std::string MakeScratchDir(const std::string& parent) {
  std::string name = parent + "/kvfix-platform-XXXXXX";
  return mkdtemp(name.data()) == nullptr ? std::string() : name;
}

inline std::string TempRoot() {
#ifdef _WIN32
  std::string root = std::filesystem::temp_directory_path().string();
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root;
#else
  const char* root = std::getenv("TMPDIR");
  return root != nullptr && root[0] != '\0' ? root : "/tmp";
#endif
}

inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// True when both paths exist and name the same file (links followed).
inline bool SameFile(const std::string& a, const std::string& b) {
  FileId first;
  FileId second;
  return GetFileId(a.c_str(), &first) == 0 && GetFileId(b.c_str(), &second) == 0 && first == second;
}

// Deterministic bytes of every value, n of them.
inline std::string PatternBytes(std::size_t n, std::uint32_t seed) {
  std::string data(n, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// The names in dir (without "." and ".."), sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFFu;
}

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir(TempRoot());
    ASSERT_FALSE(dir_.empty()) << "mkdtemp: " << std::strerror(errno);
  }
  void TearDown() override {
    SetAllocFailAt(0);
    RemoveTree(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Scratch directories on two file systems: /dev/shm (memory) and the temp dir.
// Under Wine, /dev/shm is reached through the drive of the Unix root when the
// current directory lies on it, and the temp dir is on drive C:.
class CrossDeviceTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    struct stat shm;
    struct stat tmp;
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
      GTEST_SKIP() << "/dev/shm and " << dir_ << " are not on different file systems";
    }
    other_ = MakeScratchDir("/dev/shm");
    if (other_.empty()) GTEST_SKIP() << "cannot make a directory in /dev/shm";
  }
  void TearDown() override {
    RemoveTree(other_);
    PlatformTest::TearDown();
  }
  std::string Other(const std::string& name) const { return other_ + "/" + name; }

  std::string other_;
};

#endif  // KVFIX_PLATFORM_PLATFORM_TEST_H_
