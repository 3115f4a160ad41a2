// A file server (FUSE) that serves one device image and logs what is done
// to it, for the power-loss test: a loop device over its "image" carries a
// file system whose block writes and flushes all pass through here, in the
// order the device handed them on.
//
//   kvfix_logfs IMAGE LOG SNAPSHOT MOUNTPOINT
//
// serves IMAGE (a file of a fixed size) as MOUNTPOINT/image, and
// MOUNTPOINT/control, to which the test writes commands:
//   mark  copies IMAGE as it is now to SNAPSHOT (holes kept), and from then
//         on appends every write, zeroed range and flush to LOG
//         (block_log.h)
//   stop  ends the log: what follows is no longer logged
// The server runs single-threaded, so the log has the order in which the
// device's requests came. Before the mark a write of zeros becomes a hole,
// so that the image and its copies stay small.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/power/block_log.h"

namespace {

struct Server {
  int image = -1;
  off_t size = 0;
  std::string imagePath, logPath, snapshotPath;
  std::FILE* log = nullptr;
  bool logging = false;
};

Server server;

constexpr const char kImage[] = "/image";
constexpr const char kControl[] = "/control";

bool Log(BlockRecordKind kind, off_t offset, std::size_t length, const char* data) {
  if (!server.logging) return true;
  BlockRecord record;
  record.kind = static_cast<std::uint32_t>(kind);
  record.length = static_cast<std::uint32_t>(length);
  record.offset = static_cast<std::uint64_t>(offset);
  if (std::fwrite(&record, sizeof record, 1, server.log) != 1) return false;
  return data == nullptr || length == 0 || std::fwrite(data, 1, length, server.log) == length;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kImage) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = server.size;
  } else if (std::strcmp(path, kControl) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  for (const char* name : {".", "..", kImage + 1, kControl + 1}) fill(buffer, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int Open(const char* path, fuse_file_info*) {
  return std::strcmp(path, kImage) == 0 || std::strcmp(path, kControl) == 0 ? 0 : -ENOENT;
}

int Read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return 0;
  const ssize_t got = pread(server.image, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

bool AllZero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

int Command(const char* data, std::size_t size) {
  const std::string command(data, size);
  if (command.rfind("mark", 0) == 0) {
    if (fsync(server.image) != 0) return -errno;
    if (!CopySparse(server.imagePath, server.snapshotPath).empty()) return -EIO;
    server.log = std::fopen(server.logPath.c_str(), "wbe");
    if (server.log == nullptr) return -errno;
    server.logging = true;
  } else if (command.rfind("stop", 0) == 0) {
    server.logging = false;
    if (server.log != nullptr && std::fclose(server.log) != 0) return -EIO;
    server.log = nullptr;
  } else {
    return -EINVAL;
  }
  return static_cast<int>(size);
}

int Write(const char* path, const char* data, std::size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kControl) == 0) return Command(data, size);
  if (std::strcmp(path, kImage) != 0) return -ENOENT;
  if (offset < 0 || offset + static_cast<off_t>(size) > server.size) return -ENOSPC;
  if (!server.logging && AllZero(data, size)) {
    if (fallocate(server.image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(size)) != 0)
      return -errno;
    return static_cast<int>(size);
  }
  if (!Log(BlockRecordKind::kWrite, offset, size, data)) return -EIO;
  const ssize_t put = pwrite(server.image, data, size, offset);
  return put < 0 ? -errno : static_cast<int>(put);
}

int Fsync(const char* path, int, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return 0;
  if (!Log(BlockRecordKind::kFlush, 0, 0, nullptr)) return -EIO;
  if (server.log != nullptr && std::fflush(server.log) != 0) return -EIO;
  return fsync(server.image) != 0 ? -errno : 0;
}

int Flush(const char* path, fuse_file_info*) {
  if (std::strcmp(path, kImage) == 0 && !Log(BlockRecordKind::kClose, 0, 0, nullptr)) return -EIO;
  return 0;
}

int Fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
  if (std::strcmp(path, kImage) != 0) return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return -EOPNOTSUPP;
  if (!Log(BlockRecordKind::kZero, offset, static_cast<std::size_t>(length), nullptr)) return -EIO;
  return fallocate(server.image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0 ? -errno : 0;
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  if (std::strcmp(path, kControl) == 0) return 0;
  return size == server.size ? 0 : -EPERM;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kvfix_logfs IMAGE LOG SNAPSHOT MOUNTPOINT\n");
    return 2;
  }
  server.imagePath = argv[1];
  server.logPath = argv[2];
  server.snapshotPath = argv[3];
  server.image = open(argv[1], O_RDWR | O_CLOEXEC);
  if (server.image < 0) {
    std::perror(argv[1]);
    return 1;
  }
  server.size = lseek(server.image, 0, SEEK_END);
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.flush = Flush;
  ops.fallocate = Fallocate;
  ops.truncate = Truncate;
  char foreground[] = "-f", single[] = "-s", options[] = "-o", names[] = "fsname=kvfix_logfs,subtype=kvfix_logfs";
  char* args[] = {argv[0], foreground, single, options, names, argv[4], nullptr};
  const int status = fuse_main(6, args, &ops, nullptr);
  if (server.log != nullptr) std::fclose(server.log);
  return status;
}
