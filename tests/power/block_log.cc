// The sparse copy of a device image.
#include "tests/power/block_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::string Failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string CopySparse(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failed("Can't open", from);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const std::string error = Failed("Can't create", to);
    close(in);
    return error;
  }
  std::string error;
  const off_t size = lseek(in, 0, SEEK_END);
  // The copy gets its full length before any data, so skipped holes and a hole at the end read as
  // zeros without being written.
  if (size < 0 || ftruncate(out, size) != 0) error = Failed("Can't size", to);
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; error.empty() && at < size;) {
    // For a 1 MiB file with data only at 8192 to 12287, the first pass finds data = 8192 and hole
    // = 12288 and copies 4096 bytes; the next finds no more data and ends the loop.
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole up to the end
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t done = data; error.empty() && done < hole;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<off_t>(hole - done, buffer.size()));
      const ssize_t got = pread(in, buffer.data(), piece, done);
      if (got <= 0) {
        error = Failed("Can't read", from);
      } else if (pwrite(out, buffer.data(), static_cast<std::size_t>(got), done) != got) {
        error = Failed("Can't write", to);
      } else {
        // A short read only advances by what came, and the next turn reads the rest of the
        // stretch.
        done += got;
      }
    }
    at = hole;
  }
  // The first failure is the one told; close adds its own only when all before it went well.
  if (close(out) != 0 && error.empty()) error = Failed("Can't close", to);
  close(in);
  return error;
}
