// The parts of scratch trees that both halves share.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/xattr.h>
#endif

#include "platform/file.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

const std::string kSep(1, kPathSeparator);

bool Exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status looks at the link and not at its target, which is how a dangling link counts as
  // existing. Any error makes the answer false.
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found && !ignored;
}

TreeSnapshot Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  // The map sorts by name, so two snapshots compare equal whatever order the folders were listed
  // in.
  TreeSnapshot tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    tree[name] = entry.is_directory() ? std::string("dir") : "file:" + ReadFileBytes(entry.path().string());
  }
  return tree;
}

FileHandle HandleAsThePassKeepsIt(const std::string& path) {
  std::FILE* stream = OpenForReading(path.c_str());
  FileHandle kept = kNoFile;
  if (stream != nullptr) {
    EXPECT_EQ(KeepStreamHandle(stream, &kept), 0);
    // The stream is closed before returning, so the caller gets only the kept handle, or kNoFile
    // when the file could not be opened.
    std::fclose(stream);
  }
  return kept;
}

#ifndef _WIN32
std::string AccessListOf(const std::string& path) {
  char bytes[4096];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  // The length is passed along because the attribute is binary and may hold zero bytes. A failed
  // read also gives "".
  return n < 0 ? std::string() : std::string(bytes, static_cast<std::size_t>(n));
}

bool SetAccessList(const std::string& arguments, const std::string& path) {
  return std::system(("setfacl " + arguments + " '" + path + "' 2>/dev/null").c_str()) == 0;
}
#endif
