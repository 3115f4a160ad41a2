// The one tally of the repairs of a run: the bases taken up and what became
// of them, and the mails and values of their passes. A dry run's summary
// (engine/dry_run.h) and the --summary line of a real run
// (engine/repair_step.h) are both read from it.
#ifndef KVFIX_ENGINE_TALLY_H_
#define KVFIX_ENGINE_TALLY_H_

// The pending counts belong to the pass under way: in a dry run they join
// the totals when its pass has run through, in a real run its values join
// when its repair is put in place.
struct RepairTally {
  int bases = 0;               // the bases the repairs took up (dry run)
  int repaired = 0;            // real run: put in place
  int unchanged = 0;           // nothing to change
  int failed = 0;              // a step failed, or would
  int foldersCutShort = 0;     // folders whose walk stopped after a failed repair, or never began
  long long mails = 0;         // dry run: the mails of the passes that ran through
  long long mailsChanged = 0;  // dry run: those that would be written otherwise than read
  long long values = 0;        // values rewritten, or that would be
  long long pendingMails = 0;
  long long pendingChanged = 0;
  long long pendingValues = 0;
};

#endif  // KVFIX_ENGINE_TALLY_H_
