#include "engine/attach_warnings.h"

#include <cstring>
#include <string_view>

#include "engine/dry_run.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "report/report.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for "D:" and whatever follows.
bool StartsWithDrive(const char* path) { return IsAsciiLetter(path[0]) && path[1] == ':'; }

// True for "\\server\share" and whatever follows: two backslashes, a server
// name, a backslash and a share name, neither empty.
bool IsSharePath(const char* path) {
  if (path[0] != '\\' || path[1] != '\\') return false;
  const char* server = path + 2;
  const char* end = std::strchr(server, '\\');
  return end != nullptr && end != server && end[1] != '\0' && end[1] != '\\';
}

// True on Windows, where the user types the paths into cmd.exe or
// PowerShell: the platform whose separator is the client's backslash.
bool OnWindows() { return kPathSeparator == '\\'; }

// True for a byte that no Windows path holds: a control byte, 0x7F, or
// one of " < > | * ?.
bool IsIllegalPathByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || std::strchr("\"<>|*?", c) != nullptr;
}

// The first illegal byte of text (after a leading "\\?\", whose ? is
// the system's own), or null.
const char* FirstIllegalByte(std::string_view text) {
  std::size_t at = text.substr(0, 4) == "\\\\?\\" ? 4 : 0;
  for (; at < text.size(); ++at) {
    if (IsIllegalPathByte(text[at])) return text.data() + at;
  }
  return nullptr;
}

// Says how a quote came into a -p on Windows: cmd.exe and PowerShell hand
// a quoted argument on as it was typed, and the system's splitting of the
// command line reads a backslash before a quote as a quote character, so
// "D:\Mail Box\Attach\" arrives as D:\Mail Box\Attach". The folder
// before the quote, without the backslashes at its end, is how to type it,
// where that is a usable path itself.
void ExplainQuote(const char* attachDir, const char* quote) {
  std::string_view folder(attachDir, static_cast<std::size_t>(quote - attachDir));
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  if (folder.empty() || FirstIllegalByte(folder) != nullptr) folder = "D:\\Mail Box\\Attach";
  ReportErr(
      "cmd.exe and PowerShell pass a backslash before a closing quote on as a quote%s: end the folder without a "
      "backslash, -p \"%.*s\"\n",
      quote[1] != '\0' ? ", and the rest of the command line after it became part of -p" : "",
      static_cast<int>(folder.size()), folder.data());
}

}  // namespace

AttachDirCheck RefuseIllegalAttachDir(const char* attachDir) {
  const std::size_t length = std::strlen(attachDir);
  if (FirstIllegalByte({attachDir, length}) == nullptr) return AttachDirCheck::kUsable;
  HeapPtr<char> shown = PreviewText("", {attachDir, length}, "");
  if (!shown) return AttachDirCheck::kNoMemory;
  ReportErr("Illegal file name: %s\n", shown.get());
  const char* quote = std::strchr(attachDir, '"');
  if (OnWindows() && quote != nullptr) ExplainQuote(attachDir, quote);
  return AttachDirCheck::kRefused;
}

void WarnAboutAttachDir(const char* attachDir) {
  if (StartsWithDrive(attachDir) && attachDir[2] != '\\' && OnWindows()) {
    // In cmd.exe and PowerShell alike; a backslash before the closing
    // quote would make the quote part of the text.
    ReportErr(
        "Warning: -p %s has no backslash after its drive; attachment paths will be written as %s\\NAME. "
        "Give the whole folder, in double quotes for cmd.exe and PowerShell and with no backslash before the "
        "closing one: -p \"D:\\Mail\\Box\\Attach\"\n",
        attachDir, attachDir);
  } else if (StartsWithDrive(attachDir) && attachDir[2] != '\\') {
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
  if (length > 0 && attachDir[length - 1] == '\\' && OnWindows()) {
    std::size_t folder = length;
    while (folder > 0 && attachDir[folder - 1] == '\\') --folder;
    ReportErr(
        "Warning: -p %s ends in a backslash; attachment paths will be written as %s\\NAME, with two "
        "backslashes before the name. Give it without, in cmd.exe and PowerShell -p \"%.*s\" (a backslash "
        "before the closing quote would be read as a quote)\n",
        attachDir, attachDir, static_cast<int>(folder), attachDir);
  } else if (length > 0 && attachDir[length - 1] == '\\') {
    ReportErr(
        "Warning: -p %s ends in a backslash; attachment paths will be written as %s\\NAME, with two "
        "backslashes before the name\n",
        attachDir, attachDir);
  }
}

void WarnAboutDefaultAttachDir(const char* attachDir) {
  if (kPathSeparator == '\\') return;
  ReportErr(
      "Warning: the default attachment directory %s is made from this machine's path to the mailbox; "
      "attachment paths will be written as %s\\NAME, which the mail client finds only where it sees the "
      "mailbox under that path. Give -p with the attachment directory as the mail client sees it\n",
      attachDir, attachDir);
}
