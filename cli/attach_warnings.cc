/*
 * Judges an attachment directory by its text alone, without asking the file system, and prints
 * what it finds to standard error. The drive and share tests exclude each other, while the
 * trailing backslash is tested separately, so "Mail\" draws two warnings and "D:\Mail\" one.
 * Nothing is returned, so a caller cannot act on the outcome.
 */
#include "cli/attach_warnings.h"

#include <cstring>

#include "platform/file.h"
#include "report/report.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for "D:" and whatever follows.
bool StartsWithDrive(const char* path) { return IsAsciiLetter(path[0]) && path[1] == ':'; }

// True for "\\server\share" and whatever follows: two backslashes, a server
// name, a backslash and a share name, neither empty.
bool IsSharePath(const char* path) {
  // An empty path stops at its terminator, before path[1] is read.
  if (path[0] != '\\' || path[1] != '\\') return false;
  const char* server = path + 2;
  const char* end = std::strchr(server, '\\');
  // For "\\srv\box", end is the backslash after "srv" and end[1] is 'b'; "\\srv" leaves end null,
  // and "\\\box" makes end equal server.
  return end != nullptr && end != server && end[1] != '\0' && end[1] != '\\';
}

}  // namespace

void WarnAboutAttachDir(const char* attachDir) {
  // A bare "D:" warns too, since attachDir[2] is then the terminator.
  if (StartsWithDrive(attachDir) && attachDir[2] != '\\') {
    ReportErr(
        "Warning: -p %s has no backslash after its drive; attachment paths will be written as %s\\NAME. "
        "A path like D:\\Mail\\Box\\Attach loses its backslashes unquoted in a POSIX shell: "
        "quote it, -p 'D:\\Mail\\Box\\Attach'\n",
        attachDir, attachDir);
  } else if (!StartsWithDrive(attachDir) && !IsSharePath(attachDir)) {
    ReportErr(
        "Warning: -p %s names no drive (D:\\...) and no share (\\\\server\\share); attachment paths will be "
        "written as %s\\NAME\n",
        attachDir, attachDir);
  }
  const std::size_t length = std::strlen(attachDir);
  // The length test keeps an empty directory from indexing before its start.
  if (length > 0 && attachDir[length - 1] == '\\') {
    ReportErr(
        "Warning: -p %s ends in a backslash; attachment paths will be written as %s\\NAME, with two "
        "backslashes before the name\n",
        attachDir, attachDir);
  }
}

void WarnAboutDefaultAttachDir(const char* attachDir) {
  // Where the separator is a backslash, the local path already has the Windows form.
  if (kPathSeparator == '\\') return;
  ReportErr(
      "Warning: the default attachment directory %s is made from this machine's path to the mailbox; "
      "attachment paths will be written as %s\\NAME, which the mail client finds only where it sees the "
      "mailbox under that path. Give -p with the attachment directory as the mail client sees it\n",
      attachDir, attachDir);
}
