// Scratch trees on POSIX.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/error.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvfix-test-XXXXXX").string();
  // mkdtemp fills in the X's of pattern in place, so path is set only once the folder exists. On
  // failure it stays empty, and the destructor then does nothing.
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  std::error_code ignored;
  // Permission tests may leave read-only folders behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // An entry is visited before increment opens it, so the rights added here let the walk go down
    // into a locked folder. Links are passed over because permissions would follow them and change
    // a folder outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  // The walk does not visit the root itself, and its entries cannot be removed while it is
  // read-only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const { return path + "/" + name; }

bool HandOver(const std::string& path) {
  if (!RunningAsRoot()) return true;
  if (chown(path.c_str(), kNobodyId, kNobodyId) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    // lchown changes a link itself, not the file it points to, which may lie outside the tree.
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
  // Equal st_dev values mean that both folders share a file system, so /dev/shm would not count as
  // elsewhere.
  if (stat("/dev/shm", &shm) != 0 || stat(near.c_str(), &here) != 0 || shm.st_dev == here.st_dev) return "";
  char name[] = "/dev/shm/kvfix-elsewhere-XXXXXX";
  return mkdtemp(name) != nullptr ? std::string(name) : std::string();
}

bool RunningAsRoot() { return geteuid() == 0; }

std::string AlreadyExistsText() { return ErrorText(EEXIST).text; }
