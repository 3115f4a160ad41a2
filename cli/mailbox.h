// Mailbox mode: the probe of a mailbox directory and the walk of its Inbox
// and Sent folder trees.
#ifndef KVFIX_CLI_MAILBOX_H_
#define KVFIX_CLI_MAILBOX_H_

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "platform/platform.h"

// Values of the probe result, added up for every folder that is missing.
inline constexpr int kNoMailboxDir = 1;
inline constexpr int kNoInbox = 2;
inline constexpr int kNoSent = 4;
inline constexpr int kNoAttach = 8;

// Returns the sum of the values of the folders that cannot be opened, after
// one line for each folder; 1 without a line when memory runs out.
int CheckMailbox(const char* mailboxDir);

// Hash of file identities, so that the walk looks a file up in constant
// time however many it has met.
struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    // Index numbers of one device are often dense; the multiplier spreads
    // the device over the high bits before the two are mixed.
    const std::uint64_t mixed = id.index ^ (id.device * 0x9E3779B97F4A7C15u);
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
  }
};
using FileIdSet = std::unordered_set<FileId, FileIdHash>;

// What a walk remembers across folders and across the Inbox and Sent walks:
// the folders it has already entered, so that links back up the tree cannot
// make it run for ever, and the bases it has repaired, so that none is
// repaired twice.
struct WalkMemory {
  FileIdSet walked;
  FileIdSet repaired;
};

// Codes of ProcessFolder.
inline constexpr int kWalkDone = 0;
inline constexpr int kWalkNoFolder = 1;      // the folder cannot be listed
inline constexpr int kWalkRepairFailed = 2;  // a repair failed; the rest of this folder is skipped
inline constexpr int kWalkNoMemory = 3;      // no memory for a backup name

// Walks a folder tree depth first and repairs every file named wantedName
// (letters A-Z matched in either case). Returns one of the codes above.
int ProcessFolder(const char* folderPath, const char* wantedName, const char* attachDir, WalkMemory* memory);

// Repairs every message base of a mailbox; attachDir may be null (no -p).
// Returns the process exit status (one of cli/exit_status.h).
int RunMailboxMode(const char* mailboxDir, const char* attachDir);

#endif  // KVFIX_CLI_MAILBOX_H_
