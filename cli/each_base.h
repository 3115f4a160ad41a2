// The one "for each base of -f or -a" of the three modes: the choice
// between the one base of -f and the bases of a mailbox (-a), made once; the
// folder of the one base, opened with the lines of a base not found; and the
// walk of a mailbox's Inbox and Sent trees, which hands every base to the
// mode once, passing over a base that the mode met before through a link or
// a second listing of its folder.
#ifndef KVFIX_CLI_EACH_BASE_H_
#define KVFIX_CLI_EACH_BASE_H_

#include "platform/folder.h"
#include "walk/walk.h"

// The two halves of a mode (context: the mode's own run).
struct ModeHalves {
  int (*oneBase)(void* mode, const char* basePath);
  int (*mailbox)(void* mode, const char* mailboxDir);
};

// Runs the mailbox half of a mode when mailboxDir is set (-a), else its
// one-base half on basePath (-f); returns the half's exit status.
int RunOnBasesOf(const char* basePath, const char* mailboxDir, const ModeHalves& halves, void* mode);

// Opens the folder that holds the base at basePath; null after "Can't alloc
// memory for the folder of %s\n" or "File %s not found\n".
Folder* OpenFolderOfBase(const char* basePath);

// True, after "This directory doesn't like as mailbox.\n", when the probe
// (walk/mailbox_probe.h) found no mailbox.
bool RefuseNoMailbox(int probe);

// What a mode's visit of one base of a mailbox came to.
struct BaseVisited {
  WalkCode code;  // what the walk does next: WalkCode::kDone goes on
  bool remember;  // the base is passed over when it is met again
};

// The mailbox half of a mode, as the walk of its bases calls it.
struct MailboxBases {
  // Handles the base of entry (context: mode).
  BaseVisited (*visit)(void* mode, const WalkEntry& entry, WalkMemory* memory);
  void* mode;
  // The mode's word in "Already %s, skipped: %s\n", the line of a base it
  // remembered and meets again.
  const char* doneWord;
  // The mode's words for a visit that failed, in the walk's line (walk/walk.h);
  // null for a mode whose visits never fail.
  const char* failedVisit = nullptr;
};

// Walks the Inbox and then the Sent tree of mailboxDir and hands every base
// to bases.visit, except one that a visit remembered, met again (the same
// file through a link, or listed again), which gets its "Already" line.
// memory is the walk's. Returns false, with no line, when there is no
// memory for the trees' paths.
bool ForEachMailboxBase(const char* mailboxDir, const MailboxBases& bases, WalkMemory* memory);

#endif  // KVFIX_CLI_EACH_BASE_H_
