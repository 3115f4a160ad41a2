// The restore mode (--restore): undoes the last repair of one base (-f) or
// of every base of a mailbox (-a) by putting its latest backup back.
//
// The latest backup of a base is its highest numbered "<base>.old.N", or
// "<base>.old" when it has no numbered one. It is put back only when the
// base is still that backup's repair and nothing more (msgbase/compare.h): a
// base that the mail client has changed since is left as it is, with
// "%s changed since it was repaired, not restored\n". The backup then takes
// the base's name in one atomic rename inside their folder, after checking
// that both names still name the files compared; the repaired base goes.
// With -n nothing is renamed: "Would restore %s from %s\n".
//
// Exit status as for a repair: single-file mode 1 when the base was (or,
// with -n, would be) restored, 0 when not; mailbox mode "Done." and 0.
// With --summary a real run ends with "Summary: %d restored, %d unchanged,
// %d failed\n": the bases put back, those left as they are (changed since
// their repair, or without a backup), and those a step failed for.
#ifndef KVFIX_CLI_RESTORE_MODE_H_
#define KVFIX_CLI_RESTORE_MODE_H_

struct RestoreOptions {
  const char* basePath = nullptr;    // -f
  const char* mailboxDir = nullptr;  // -a
  bool dryRun = false;               // -n
  bool summary = false;              // --summary: a last line with the counts of a real run
};

// Runs the restore of options.mailboxDir when it is set, else of
// options.basePath; returns its exit status.
int RunRestoreMode(const RestoreOptions& options);

#endif  // KVFIX_CLI_RESTORE_MODE_H_
