// The probe of a mailbox directory and the walk of its two trees.
#include "walk/mailbox_probe.h"

#include <cstdio>
#include <cstring>

#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "report/report.h"

namespace {

// Fills path with mailboxDir, the separator and name.
void JoinPath(char* path, const char* mailboxDir, char separator, const char* name) {
  // Nothing here checks the room: path must hold mailboxDir, one separator, name and the NUL.
  std::sprintf(path, "%s%c%s", mailboxDir, separator, name);
}

// Returns true when a folder can be opened for listing; a failed close is
// reported and otherwise ignored.
bool CanList(const char* path) {
  DirListing* listing = OpenDirListing(path);
  if (listing == nullptr) return false;
  if (CloseDirListing(listing) != 0) ReportOut("Unable to close directory\n");
  return true;
}

}  // namespace

int CheckMailbox(const char* mailboxDir) {
  // The longest name probed, "Attach", needs 1 + 6 + 1 = 8 bytes beyond mailboxDir, so 32 leaves
  // room.
  HeapPtr<char> path(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 32)));
  if (!path) return kNoMailboxDir;

  // No newline yet: the outcome of the first probe finishes this line.
  ReportOut("Check mailbox '%s': ", mailboxDir);
  int result = 0;
  if (CanList(mailboxDir)) {
    ReportOut("directory exist\n");
  } else {
    ReportOut("can't open mailbox directory\n");
    result += kNoMailboxDir;
  }
  struct Probe {
    const char* name;
    int value;
    const char* present;
    const char* missing;
  };
  const Probe probes[] = {
      {"Inbox", kNoInbox, "\\\\Inbox directory exist.\n", "Can't open \\\\Inbox directory\n"},
      {"Sent", kNoSent, "\\\\Sent directory exist.\n", "Can't open \\\\Sent directory\n"},
      {"Attach", kNoAttach, "\\\\Attach directory exist.\n", "Can't open \\\\Attach directory. Ignored.\n"},
  };
  // The subfolders are tried even when the directory itself failed. Each value is its own bit and
  // is added at most once, so the sum works as a mask: Sent and Attach missing give 4 + 8 = 12,
  // which IsMailbox refuses (12 & 7 = 4), while Attach alone gives 8 and passes.
  for (const Probe& probe : probes) {
    JoinPath(path.get(), mailboxDir, kPathSeparator, probe.name);
    if (CanList(path.get())) {
      ReportOut("%s", probe.present);
    } else {
      ReportOut("%s", probe.missing);
      result += probe.value;
    }
  }
  return result;
}

bool WalkMailboxTrees(const char* mailboxDir, const WalkVisitor& visitor, WalkMemory* memory) {
  // "Inbox" is the longer name: 1 + 5 + 1 = 7 of the 8 extra bytes.
  HeapPtr<char> folder(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 8)));
  if (!folder) return false;
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Inbox");
  WalkTree(folder.get(), "messages.kvb", visitor, memory);
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Sent");
  // Sharing memory makes this walk skip folders already entered under Inbox.
  WalkTree(folder.get(), "messages.kvb", visitor, memory);
  return true;
}
