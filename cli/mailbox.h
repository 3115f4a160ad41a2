// Mailbox mode: the probe of a mailbox directory and the walk of its Inbox
// and Sent folder trees.
#ifndef KVFIX_CLI_MAILBOX_H_
#define KVFIX_CLI_MAILBOX_H_

#include "cli/walk.h"

// Values of the probe result, added up for every folder that is missing.
inline constexpr int kNoMailboxDir = 1;
inline constexpr int kNoInbox = 2;
inline constexpr int kNoSent = 4;
inline constexpr int kNoAttach = 8;

// Returns the sum of the values of the folders that cannot be opened, after
// one line for each folder; 1 without a line when memory runs out.
int CheckMailbox(const char* mailboxDir);

struct RepairRun;

// Repairs every message base of a mailbox; attachDir may be null (no -p).
// Returns the process exit status (one of cli/exit_status.h).
int RunMailboxMode(RepairRun* run, const char* mailboxDir, const char* attachDir);

// Walks the Inbox tree and then the Sent tree of a mailbox, whatever the
// first walk returned, handing every base to visitor. Returns false, with no
// line, when there is no memory for the trees' paths.
bool WalkMailboxTrees(const char* mailboxDir, const WalkVisitor& visitor, WalkMemory* memory);

#endif  // KVFIX_CLI_MAILBOX_H_
