// The dry run: a run that reads every base as a repair would, shows what
// the repair would change and where it would be refused, and writes nothing.
//
// Calling sequence: for every base, DryRunBeginBase before its copy pass,
// DryRunMail after each mail and DryRunValue for each changed value during
// it; after a pass that returned 0, DryRunCheckReplacement in place of the
// replacement step. DryRunSummary ends the run.
#ifndef KVFIX_CLI_DRY_RUN_H_
#define KVFIX_CLI_DRY_RUN_H_

#include <cstddef>
#include <string>

// Returns a value as a mail client reads it, for one line of a preview:
// every encoded word ("=?charset?B?text?=") decoded to its bytes, the rest
// as it stands; bytes below 0x20 and 0x7F written as C escapes ("\n", "\r",
// "\t", "\xNN"), every other byte, a backslash included, as it is. May throw
// std::bad_alloc.
std::string PreviewText(const char* value, std::size_t length);

// What a dry run has counted: the bases whose pass ran through, their
// mails, the mails that would be written otherwise than read, and the
// values that would change. The pending counts belong to the pass under
// way and join the totals when its base passes the replacement checks.
struct DryRunTally {
  int bases = 0;
  long long mails = 0;
  long long mailsChanged = 0;
  long long values = 0;
  long long pendingMails = 0;
  long long pendingChanged = 0;
  long long pendingValues = 0;
};

// Starts the counts of a new base.
void DryRunBeginBase(DryRunTally* tally);

// Counts one mail of the pass under way.
void DryRunMail(DryRunTally* tally, bool changed);

// Prints "Would rewrite: %s -> %s\n" for a value whose new form differs
// from the old one and counts it; a value that stays as it is is passed
// over.
void DryRunValue(DryRunTally* tally, const char* oldValue, std::size_t oldLength, const char* newValue,
                 std::size_t newLength);

// In place of the replacement step for basePath, whose pass returned 0 and
// wrote to tempName: prints "Would fail: %s\n" with the first reason for
// which the real run would refuse this base (the base is the temporary
// output, the temporary output cannot be made, the backup name is taken,
// the base's folder cannot be written) and returns false, or returns true.
// Either way the base's counts join the totals.
bool DryRunCheckReplacement(DryRunTally* tally, const char* basePath, const char* backupName, const char* tempName);

// Prints "Dry run: %d bases, %lld mails, %lld to rewrite, %lld values;
// nothing was written\n".
void DryRunSummary(const DryRunTally& tally);

#endif  // KVFIX_CLI_DRY_RUN_H_
