// Loop devices, mounts and the logging file server, for the power-loss test.
#include "tests/power/mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/launch.h"

namespace {

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The file a loop device is attached to, "" when it is free.
std::string BackingFile(const std::string& device) {
  // "/dev/loop7" becomes "loop7". The sysfs entry exists only while a file is attached, so a
  // failed open leaves the line empty, which callers take as free.
  const std::string name = device.substr(device.rfind('/') + 1);
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string file;
  std::getline(in, file);
  return file;
}

}  // namespace

std::string FindProgram(const std::string& program) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // The system folders come after those of PATH, so a program found through PATH wins, and mkfs is
  // still found where PATH lacks them.
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Returns the first thing missing, or "" when the mounts can be made; the FUSE checks run only
// when the caller asks for them.
std::string WhyNoMounts(bool fuse) {
  if (geteuid() != 0) return "needs the super-user (loop devices and mounts)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices (/dev/loop-control)";
  if (FindProgram("mkfs.ext4").empty()) return "no mkfs.ext4 (e2fsprogs)";
  if (fuse) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device (/dev/fuse)";
#ifndef KVFIX_LOGFS_BINARY
    return "built without libfuse3, so without the logging file server";
#endif
  }
  return "";
}

std::string EnterOwnMounts() {
  if (unshare(CLONE_NEWNS) != 0) return Failed("Can't make a mount namespace");
  // A new namespace may still pass mounts on to the one it was copied from. Making the whole tree
  // private stops that, so this has to come before the first mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("Can't make the mounts private");
  return "";
}

LoopDevice::~LoopDevice() { Release(); }

// AttachLoop sets autoclear, so the kernel detaches the device once its last user is gone. A
// mounted file system keeps it attached after this close.
void LoopDevice::Release() {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string AttachLoop(const std::string& file, bool directIo, LoopDevice* loop) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return Failed("Can't open /dev/loop-control");
  // The loop takes direct I/O from its file's open mode too.
  int backing = directIo ? open(file.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT) : -1;
  // Reached without direct I/O and also when the file refuses O_DIRECT, so a refusal doesn't end
  // the attempt.
  if (backing < 0) backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    const std::string error = Failed("Can't open " + file);
    close(control);
    return error;
  }
  std::string error = "no free loop device";
  // Other programs take loop devices too: a device taken between the
  // question and the configuration is asked for again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = Failed("Can't get a free loop device");
      break;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = Failed("Can't open " + device);
      usleep(20000);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.block_size = directIo ? 4096 : 0;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (directIo ? LO_FLAGS_DIRECT_IO : 0);
    // File, block size and flags are set in one call, so the device is never attached without
    // autoclear.
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop->fd = fd;
      loop->device = device;
      // The kernel may not grant direct I/O, so the result is read back from it; an unreadable
      // entry counts as off.
      std::ifstream dio("/sys/block/loop" + std::to_string(number) + "/loop/dio");
      int on = 0;
      dio >> on;
      loop->directIo = on == 1;
      error.clear();
      break;
    }
    error = Failed("Can't attach " + device + " to " + file);
    close(fd);
    if (errno != EBUSY) break;
  }
  // An attached loop device holds its own reference to the file, so this descriptor isn't needed
  // any more.
  close(backing);
  close(control);
  return error;
}

// Autoclear can finish a little after the last close or unmount, hence the polling: 500 turns of
// 10 ms, about 5 seconds.
bool WaitDetached(const std::string& device) {
  for (int i = 0; i < 500; ++i) {
    if (BackingFile(device).empty()) return true;
    usleep(10000);
  }
  return false;
}

Mounted::~Mounted() { (void)Unmount(); }

// Retries a busy mount for about 4 seconds, then waits for the loop device to detach. The
// LoopDevice must be released before this, or its open descriptor keeps the device attached and
// the wait runs out. An empty dir means nothing is mounted, so a second call does nothing.
std::string Mounted::Unmount() {
  if (dir.empty()) return "";
  std::string error;
  for (int i = 0; i < 200; ++i) {
    if (umount2(dir.c_str(), 0) == 0) {
      error.clear();
      break;
    }
    error = Failed("Can't unmount " + dir);
    if (errno != EBUSY) break;
    usleep(20000);
  }
  // The lazy detach takes the mount out of the tree, but the error stays, since the file system
  // may still be in use.
  if (!error.empty() && umount2(dir.c_str(), MNT_DETACH) == 0) error += " (detached)";
  dir.clear();
  if (!device.empty() && !WaitDetached(device) && error.empty()) error = device + " stays attached";
  device.clear();
  return error;
}

std::string MountDevice(const std::string& device, const std::string& type, const std::string& dir,
                        const std::string& options, Mounted* mounted) {
  if (mount(device.c_str(), dir.c_str(), type.c_str(), 0, options.c_str()) != 0) {
    return Failed("Can't mount " + device + " (" + type + ") on " + dir);
  }
  // Filled in only after the mount succeeded, so the destructor never unmounts what wasn't mounted
  // here.
  mounted->dir = dir;
  mounted->device = device;
  return "";
}

std::string MakeFileSystem(const std::string& type, const std::string& device) {
  Launch launch;
  if (type == "ext4") {
    // Everything of the file system is written now, nothing lazily after
    // the mount; and no discard, whose zeros the log need not carry.
    launch.program = FindProgram("mkfs.ext4");
    launch.args = {"-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", device};
  } else if (type == "xfs") {
    launch.program = FindProgram("mkfs.xfs");
    launch.args = {"-q", "-f", "-K", device};
  } else {
    return "unknown file system " + type;
  }
  if (launch.program.empty()) return "no mkfs." + type;
  const RunResult r = RunToEnd(launch);
  if (r.status != 0) return "mkfs." + type + " failed: " + r.out + r.err;
  return "";
}

LoggingServer::~LoggingServer() { (void)Stop(); }

// Unmounting is what makes the server leave its loop and exit; signals are for one that doesn't. A
// loop device still attached to the served image keeps the mount busy, so it has to go first.
std::string LoggingServer::Stop() {
  if (pid <= 0) return "";
  std::string error;
  if (!dir.empty()) {
    for (int i = 0; i < 200; ++i) {
      // EINVAL and ENOENT mean that nothing is mounted there, which is as good as unmounted.
      if (umount2(dir.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) break;
      if (errno != EBUSY) {
        error = Failed("Can't unmount " + dir);
        break;
      }
      usleep(20000);
    }
  }
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // With 20 ms a turn, SIGTERM goes out after about 2 seconds and SIGKILL after about 4.
    if (i == 100) kill(pid, SIGTERM);
    if (i == 200) {
      kill(pid, SIGKILL);
      if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
    }
    usleep(20000);
  }
  // If the loop already reaped the child, this returns -1 rather than 0, and status keeps the
  // value from the loop.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    // This is the raw wait status: an exit code of 1 shows as 256.
    error = "the logging server ended with status " + std::to_string(status);
  }
  pid = -1;
  dir.clear();
  return error;
}

std::string StartLoggingServer(const std::string& binary, const std::string& image, const std::string& log,
                               const std::string& snapshot, const std::string& dir, LoggingServer* server) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return Failed("Can't fork");
  if (pid == 0) {
    // The server goes with the test, and its mount with both.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call sends no signal any more; the changed parent pid
    // gives that away.
    if (getppid() != parent) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execl(binary.c_str(), binary.c_str(), image.c_str(), log.c_str(), snapshot.c_str(), dir.c_str(),
          static_cast<char*>(nullptr));
    // _exit leaves the test's copied stdio buffers and exit handlers alone. A failed exec shows up
    // in the parent as raw status 32512, which is 127 * 256.
    _exit(127);
  }
  // Set before the wait below, so that after a timeout the caller's LoggingServer can still stop
  // the child.
  server->pid = pid;
  server->dir = dir;
  const std::string served = dir + "/image";
  struct stat st {};
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped, and its pid could soon belong to another process, so Stop must not
      // signal it.
      server->pid = -1;
      return "the logging server ended at once with status " + std::to_string(status);
    }
    struct stat folder {};
    // The image name appears only once the server's file system is mounted over dir, so finding it
    // means requests are answered.
    if (stat(dir.c_str(), &folder) == 0 && stat(served.c_str(), &st) == 0) return "";
    usleep(10000);
  }
  return "the logging server did not come up on " + dir;
}

std::string Tell(const LoggingServer& server, const std::string& command) {
  const std::string path = server.dir + "/control";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failed("Can't open " + path);
  // The server takes each write as one whole command, so it goes out in a single call. A "mark"
  // that succeeds returns 4, its length, after the snapshot is made and the log opened.
  const ssize_t put = write(fd, command.data(), command.size());
  std::string error = put == static_cast<ssize_t>(command.size()) ? "" : Failed("Can't tell " + command);
  close(fd);
  return error;
}

std::string MakeImage(const std::string& path, off_t size) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("Can't create " + path);
  // Only the length is set, so the image starts as one hole that reads as zeros; O_TRUNC dropped
  // any former content.
  std::string error = ftruncate(fd, size) == 0 ? "" : Failed("Can't size " + path);
  close(fd);
  return error;
}
