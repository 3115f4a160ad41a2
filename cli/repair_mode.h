// The repair mode, kvfix's own: the repair in place of the one base of -f,
// into the attachment directory of -p, or of every base of a mailbox (-a),
// into -p or the mailbox's own Attach folder. Each base goes through the
// engine's repair of one base (engine/repair_step.h); this mode chooses the
// bases, settles the attachment directory, and in mailbox mode gives the
// progress line the mailbox's total and makes the put-in-places durable in
// batches.
//
// Exit status (cli/exit_status.h): single-file mode 1 when the base was
// repaired or needs nothing, 0 when not; mailbox mode 0 after "Done.", 1
// when it stopped before its first base.
#ifndef KVFIX_CLI_REPAIR_MODE_H_
#define KVFIX_CLI_REPAIR_MODE_H_

// What the command line gave the repair.
struct RepairOptions {
  const char* basePath = nullptr;    // -f
  const char* mailboxDir = nullptr;  // -a
  const char* attachDir = nullptr;   // -p; may be null with -a
  bool dryRun = false;               // -n
  bool progress = true;              // false after --no-progress
  bool summary = false;              // --summary
};

// Runs the repair of options.mailboxDir when it is set, else of
// options.basePath (then options.attachDir is set); returns its exit
// status.
int RunRepairMode(const RepairOptions& options);

#endif  // KVFIX_CLI_REPAIR_MODE_H_
