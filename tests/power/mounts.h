// Loop devices, mounts and the logging file server for the power-loss
// test, each held by a holder that undoes it however the test ends.
// Everything is mounted in a mount namespace of the test's own (see
// EnterOwnMounts), so that a test that dies leaves no mount behind: the
// namespace goes with its last process, and the loop devices, which clear
// themselves when their last user goes, with it.
#ifndef KVFIX_TESTS_POWER_MOUNTS_H_
#define KVFIX_TESTS_POWER_MOUNTS_H_

#include <sys/types.h>

#include <string>
#include <vector>

// Why this machine cannot run the power-loss and kill rows ("" when it
// can): not the super-user, no loop devices, no mkfs.ext4; and with fuse
// set, no FUSE device or no logging server in this build.
std::string WhyNoMounts(bool fuse);

// Moves this process into a mount namespace of its own, whose mounts
// nobody else sees and which is not shared back; "" or what failed.
std::string EnterOwnMounts();

// The full path of program on PATH or in the system's sbin folders, ""
// when there is none.
std::string FindProgram(const std::string& program);

// A loop device over a file, held open until the file system on it is
// mounted: it clears itself when its last user closes it (after the
// unmount).
struct LoopDevice {
  int fd = -1;
  std::string device;  // "/dev/loopN"
  bool directIo = false;
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice();
  void Release();  // closes the holder's descriptor
};

// Attaches a free loop device to file, with direct I/O when asked for and
// the file allows it; "" or what failed.
std::string AttachLoop(const std::string& file, bool directIo, LoopDevice* loop);

// Waits until the loop device is detached from its file (at most a few
// seconds); false when it is still attached.
bool WaitDetached(const std::string& device);

// A mounted file system, unmounted by its holder.
struct Mounted {
  std::string dir;
  std::string device;  // the loop device, to wait for its detachment
  Mounted() = default;
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted();
  std::string Unmount();  // "" or what failed
};

// Mounts device (of the file system type) on dir; "" or what failed.
std::string MountDevice(const std::string& device, const std::string& type, const std::string& dir,
                        const std::string& options, Mounted* mounted);

// Makes a file system of type ("ext4" or "xfs") on device; "" or what
// failed (with the program's output).
std::string MakeFileSystem(const std::string& type, const std::string& device);

// The logging file server (logfs.cc) over an image, mounted on a folder:
// its "image" carries the loop device of the recording, its "control"
// takes "mark" and "stop".
struct LoggingServer {
  pid_t pid = -1;
  std::string dir;  // where it is mounted
  LoggingServer() = default;
  LoggingServer(const LoggingServer&) = delete;
  LoggingServer& operator=(const LoggingServer&) = delete;
  ~LoggingServer();
  std::string Stop();  // unmounts and waits for the server; "" or what failed
};

// Starts the server binary over image, logging to log, with its snapshot at
// the mark to snapshot, mounted on dir; "" or what failed.
std::string StartLoggingServer(const std::string& binary, const std::string& image, const std::string& log,
                               const std::string& snapshot, const std::string& dir, LoggingServer* server);

// Writes a command ("mark", "stop") to the server's control file; "" or
// what failed.
std::string Tell(const LoggingServer& server, const std::string& command);

// Makes a sparse file of size bytes at path; "" or what failed.
std::string MakeImage(const std::string& path, off_t size);

#endif  // KVFIX_TESTS_POWER_MOUNTS_H_
