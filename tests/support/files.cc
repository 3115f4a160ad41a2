/*
 * Helpers with which tests inspect the file system and program runs. A directory tree becomes a
 * map from relative name to content, so whole trees can be compared. Program output is split or
 * parsed as text, and access lists, outside Windows, are compared as raw attribute bytes.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/xattr.h>
#endif

#include "platform/file.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/run.h"

const std::string kSep(1, kPathSeparator);

bool Exists(const std::string& path) {
  // Links are not followed, so a dangling link still exists.
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
         !ignored;
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // An unterminated last line counts too: "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TreeSnapshot Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  TreeSnapshot tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // The prefix keeps a file containing "dir" ("file:dir") apart from a directory.
    tree[name] = entry.is_directory() ? std::string("dir") : "file:" + ReadFileBytes(entry.path().string());
  }
  return tree;
}

long AllocationsOf(const RunResult& r) {
  // The whole error text must match: after optional warning lines comes the count, and anything
  // else yields -1.
  static const std::regex kCount("(?:Warning: [^\n]*\n)*allocations: ([0-9]+)\n");
  std::smatch m;
  return std::regex_match(r.err, m, kCount) ? std::stol(m[1]) : -1;
}

FileHandle HandleAsThePassKeepsIt(const std::string& path) {
  std::FILE* stream = OpenForReading(path.c_str());
  FileHandle kept = kNoFile;
  if (stream != nullptr) {
    EXPECT_EQ(KeepStreamHandle(stream, &kept), 0);
    std::fclose(stream);
  }
  return kept;
}

#ifndef _WIN32
std::string AccessListOf(const std::string& path) {
  char bytes[4096];
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  // A missing attribute and one over 4096 bytes both give an empty text.
  return n < 0 ? std::string() : std::string(bytes, static_cast<std::size_t>(n));
}

bool SetAccessList(const std::string& arguments, const std::string& path) {
  return std::system(("setfacl " + arguments + " '" + path + "' 2>/dev/null").c_str()) == 0;
}
#endif
