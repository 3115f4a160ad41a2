// The probe of a mailbox directory and the walk of its two folder trees,
// Inbox and then Sent, for every mode that visits the bases of a mailbox.
#ifndef KVFIX_WALK_MAILBOX_PROBE_H_
#define KVFIX_WALK_MAILBOX_PROBE_H_

#include "walk/walk.h"

// Values of the probe result, added up for every folder that is missing.
inline constexpr int kNoMailboxDir = 1;
inline constexpr int kNoInbox = 2;
inline constexpr int kNoSent = 4;
inline constexpr int kNoAttach = 8;

// The folders without which a directory is no mailbox: the directory
// itself, its Inbox and its Sent. A missing Attach only takes the default
// attachment directory away.
inline constexpr int kNotAMailbox = kNoMailboxDir | kNoInbox | kNoSent;

// Returns the sum of the values of the folders that cannot be opened, after
// one line for each folder; 1 without a line when memory runs out.
int CheckMailbox(const char* mailboxDir);

// True when a probe result names a mailbox: its directory, Inbox and Sent
// all there.
inline bool IsMailbox(int probe) { return (probe & kNotAMailbox) == 0; }

// Walks the Inbox tree and then the Sent tree of a mailbox, whatever the
// first walk returned, handing every base to visitor. Returns false, with no
// line, when there is no memory for the trees' paths.
bool WalkMailboxTrees(const char* mailboxDir, const WalkVisitor& visitor, WalkMemory* memory);

#endif  // KVFIX_WALK_MAILBOX_PROBE_H_
