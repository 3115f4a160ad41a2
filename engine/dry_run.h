// The dry run's own part: its counts and its preview of the values a repair
// would change. Everything else of a dry run is the repair itself in its
// dry mode (engine/repair_step.h): the same checks, the same pass, with
// nothing written.
//
// Calling sequence: for every base, DryRunBaseReached when the repair takes
// it up, DryRunBeginBase before its copy pass, DryRunMail after each mail
// and DryRunValue for each changed value during it; DryRunBaseDone once
// the pass has run through. DryRunSummary ends the run.
#ifndef KVFIX_ENGINE_DRY_RUN_H_
#define KVFIX_ENGINE_DRY_RUN_H_

#include <string_view>

#include "engine/tally.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"

// Returns a value as a mail client reads it, for one line of a preview:
// lead, path and trail one after the other, bytes below 0x20 and 0x7F
// written as C escapes ("\n", "\r", "\t", "\xNN"), every other byte, a
// backslash included, as it is. The text is NUL-terminated, in heap memory
// of AllocBytes; null when none was had.
HeapPtr<char> PreviewText(std::string_view lead, std::string_view path, std::string_view trail);

// Counts a base that the repair takes up.
void DryRunBaseReached(RepairTally* tally);

// Starts the counts of a new pass.
void DryRunBeginBase(RepairTally* tally);

// Counts one mail of the pass under way.
void DryRunMail(RepairTally* tally, bool changed);

// Prints "Would rewrite: %s -> %s\n" for a value whose new form differs
// from the old one and counts it; a value that stays as it is is passed
// over.
void DryRunValue(RepairTally* tally, const ValueChange& change);

// Lets the counts of the pass that has run through join the totals.
void DryRunBaseDone(RepairTally* tally);

// Prints "Dry run: %d bases, %lld mails, %lld to rewrite, %lld values;
// nothing was written\n".
void DryRunSummary(const RepairTally& tally);

#endif  // KVFIX_ENGINE_DRY_RUN_H_
