#include <filesystem>

#include "platform/platform.h"
#include "tests/support/run.h"

const std::string kSep(1, kPathSeparator);

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
         !ignored;
}
