// The replacement of one base as one transaction: the one owner of the
// names that the replacement of this run makes beside the base, of the
// order of its steps, and of their undoing.
//
// States, and the steps between them (a step that fails leaves nothing of
// its own behind, and the transaction where it was):
//
//            BeginTransaction
//                  |
//                  v
//   open --PrepareTransaction--> prepared --CommitTransaction--> committed
//    |     (the repair beside        |        (backup, put in place,    |
//    |      the base under a name    |         the copy's name removed, |
//    |      of this run, with the    |         the folder flushed)      |
//    |      base's attributes; the   |                                  |
//    |      copy's own name gone)    |                                  |
//    +-------------------------------+---RollbackTransaction--> rolled back
//                                                                       |
//                       RollbackTransaction after a commit: nothing ----+
//
// - open: the copy is written (and flushed) under its own name in the
//   current directory; nothing beside the base is made yet.
// - prepared: the repair is complete beside the base under a name that
//   this run made and holds ("<base>.kvfix.tmp" or the next free one; on
//   Windows, where open files cannot be linked, no name is made yet and
//   only the attributes are carried). The base is still what it was, and
//   it has no new backup. This is the state in which several bases could
//   wait for one sync of their file system before each is committed.
// - committed: the repair is the base, the base that was read its backup
//   (made here, or the one an interrupted run's backup step left in
//   place), and every name the transaction made is gone or is the base.
// - rolled back: every name the transaction made is removed again, in the
//   reverse order of the steps (the copy's own name comes back first, then
//   the name beside goes, then the backup this run made); a removal that
//   fails is said ("Can't remove %s%s: %s\n", "Can't restore %s: %s\n").
//   The base is as it was and the copy under its own name.
//
// The holder rolls back when it goes out of scope uncommitted, so that no
// way out of a repair leaves a name of the transaction behind; after the
// commit, that does nothing. Every line is one of engine/step_texts.h.
#ifndef KVFIX_ENGINE_TRANSACTION_H_
#define KVFIX_ENGINE_TRANSACTION_H_

#include "engine/replace.h"
#include "platform/file.h"

// A name beside the base: the base's name and the suffix of its candidate.
struct BesideName {
  char name[kBesideNameRoom];
  int candidate = 0;  // the next one to try
  BesideSuffix suffix;
  bool link = false;  // the name is a link of the copy itself, not a copy of its bytes
  // A copy of its bytes, held locked while this run may still need the
  // name: a later run tells it from an interrupted run's by that lock.
  FileHandle kept = kNoFile;
  BesideName() = default;
  BesideName(const BesideName&) = delete;
  BesideName& operator=(const BesideName&) = delete;
  ~BesideName() { CloseFile(kept); }
};

enum class TxState { kOpen, kPrepared, kCommitted, kRolledBack };

struct Transaction {
  const ReplaceFiles* files = nullptr;
  TxState state = TxState::kOpen;
  // The names made so far, each undone by a rollback.
  BesideName beside;             // the repair beside the base ...
  bool besideMade = false;       // ... made by this transaction and not yet the base
  bool copyNameRemoved = false;  // the copy's own name was removed, and comes back in a rollback
  bool backupMade = false;       // the backup name was made by this transaction
  bool renamed = false;          // the copy was renamed onto the base by its own name (Windows)
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
};

// Starts the transaction of files (which must outlive it): open.
void BeginTransaction(Transaction* tx, const ReplaceFiles& files);

// open -> prepared. Returns false after the line of the step that failed,
// rolled back; *changed is set when messages.tmp no longer named the copy.
bool PrepareTransaction(Transaction* tx, bool* changed);

// prepared -> committed. Returns false after the line of the step that
// failed, rolled back; *changed is set when the base's name no longer
// named the base that was read (or messages.tmp the copy, on Windows).
bool CommitTransaction(Transaction* tx, bool* changed);

// Undoes every step made so far (see above), any state but committed;
// after a commit or a rollback, nothing.
void RollbackTransaction(Transaction* tx);

#endif  // KVFIX_ENGINE_TRANSACTION_H_
