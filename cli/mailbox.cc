// The mailbox branch of the entry point and the probe.
#include "cli/mailbox.h"

#include <cstdio>
#include <cstring>

#include "cli/repair_step.h"
#include "platform/alloc.h"

namespace {

// Fills path with mailboxDir, the separator and name.
void JoinPath(char* path, const char* mailboxDir, char separator, const char* name) {
  std::sprintf(path, "%s%c%s", mailboxDir, separator, name);
}

// Returns true when a folder can be opened for listing; a failed close is
// reported and otherwise ignored.
bool CanList(const char* path) {
  DirListing* listing = OpenDirListing(path);
  if (listing == nullptr) return false;
  if (CloseDirListing(listing) != 0) std::printf("Unable to close directory\n");
  return true;
}

}  // namespace

int CheckMailbox(const char* mailboxDir) {
  HeapPtr<char> path(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 32)));
  if (!path) return kNoMailboxDir;

  std::printf("Check mailbox '%s': ", mailboxDir);
  int result = 0;
  if (CanList(mailboxDir)) {
    std::printf("directory exist\n");
  } else {
    std::printf("can't open mailbox directory\n");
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
  for (const Probe& probe : probes) {
    JoinPath(path.get(), mailboxDir, kPathSeparator, probe.name);
    if (CanList(path.get())) {
      std::printf("%s", probe.present);
    } else {
      std::printf("%s", probe.missing);
      result += probe.value;
    }
  }
  return result;
}

int RunMailboxMode(const char* mailboxDir, const char* attachDir) {
  const int probe = CheckMailbox(mailboxDir);
  if (RefuseCurrentDirectory()) return 1;
  HeapPtr<char> defaultAttachDir;
  if (attachDir == nullptr) {
    if (probe & kNoAttach) {
      std::printf("You must specify -p option, because i can't find directory : %s\\Attach\n", mailboxDir);
      return 0;
    }
    std::printf("Stop me faster, or I will run with default path to attach directory: %s\\Attach\n", mailboxDir);
    // The default is written into mail texts, so it keeps the backslash on
    // every platform.
    defaultAttachDir.reset(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 8)));
    if (!defaultAttachDir) return 1;
    JoinPath(defaultAttachDir.get(), mailboxDir, '\\', "Attach");
    attachDir = defaultAttachDir.get();
  }
  if (probe % 8 != 0) {
    std::printf("This directory doesn't like as mailbox.\n");
    return 1;
  }

  HeapPtr<char> folder(static_cast<char*>(AllocBytes(std::strlen(mailboxDir) + 8)));
  if (!folder) return 1;
  WalkMemory memory;
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Inbox");
  ProcessFolder(folder.get(), "messages.kvb", attachDir, &memory);
  JoinPath(folder.get(), mailboxDir, kPathSeparator, "Sent");
  ProcessFolder(folder.get(), "messages.kvb", attachDir, &memory);
  std::printf("Done.\n");
  return 0;
}
