// The progress line: one line on standard error, while a large base is
// copied, that shows how far the copy pass has come.
//
// Calling sequence: ProgressBegin when a pass starts its mails, then
// ProgressAdvance after each mail, ProgressHide before any other line is
// written while the line may stand, and ProgressPassEnd when the pass is over
// (whatever its result). Times are milliseconds of a steady clock, passed in
// so that the drawing can be tested without waiting.
//
// The line of a single base is erased when its pass ends. The mailbox's
// line goes on from base to base: it stays where it stands when a pass ends,
// and the next pass redraws it on the same 100 ms clock, so that a mailbox
// of many small bases draws it about ten times a second, not twice a base.
// Text on standard output erases it first (unless that output cannot reach
// a terminal), and so does any other text on standard error (a wait); the
// next pass draws it again at once. ProgressEnd erases it when the mailbox
// is done.
//
// The line is drawn on standard error through the tool's reporting, with a
// carriage return and blanks only, no terminal control sequences, so that
// any terminal or console shows it.
#ifndef KVFIX_ENGINE_PROGRESS_H_
#define KVFIX_ENGINE_PROGRESS_H_

#include <cstddef>

// Bases of at least this many bytes get a progress line.
inline constexpr long long kProgressMinBytes = 64LL << 20;

// Redraws of the line are at least this many milliseconds apart.
inline constexpr long long kProgressRedrawMs = 100;

// The progress of a whole mailbox, in mailbox mode: its bases and bytes,
// and how far the repair has come. They are told when the bases passed
// reach kProgressMinBytes: those passed, and what a listing walk finds in
// the rest of the mailbox (cli/repair_mode.cc);
// from then on the line of every pass shows the mailbox's progress instead
// of its base's.
struct MailboxProgress {
  bool active = false;       // a line is wanted and the mailbox holds kProgressMinBytes or more
  int bases = 0;             // the bases of the mailbox: those passed and those listed
  long long total = 0;       // their bytes
  int current = 0;           // the base under way, from 1
  long long doneBefore = 0;  // bytes of the bases whose pass has ended
  long long startMs = 0;     // when the repair of the mailbox began (the rate counts from there)
};

// The state of the line of one pass.
struct ProgressLine {
  bool active = false;                       // the base is large enough and a line is wanted
  long long total = 0;                       // size of the base in bytes
  long long startMs = 0;                     // when the pass began its mails
  long long lastDrawMs = 0;                  // when the line was last drawn
  bool drawnOnce = false;                    // the line has been drawn in this pass
  std::size_t shown = 0;                     // characters of the line now on the screen (0: none)
  const MailboxProgress* mailbox = nullptr;  // the mailbox's progress, when it is shown instead
  bool outputApart = false;                  // standard output cannot reach a terminal: its text leaves the line be
};

// The text of the line, NUL-terminated, in a fixed buffer: drawing it takes
// no memory from the heap.
struct ProgressText {
  char text[96];
};

// Returns the text of the line: percentage, MiB done and total, MiB/s, for
// example " 45%  1843 / 4096 MiB  52.3 MiB/s". done is clamped to total; the
// rate is 0 until some time has passed.
ProgressText FormatProgress(long long done, long long total, long long elapsedMs);

// Returns the text of the mailbox's line, doneInBase bytes into the base
// under way: "base %d of %d", MiB done and total, and the time left at the
// rate so far, for example "base 3 of 12  1843 / 4096 MiB  2:31 left" ("--:--
// left" until some time has passed and some bytes are done).
ProgressText FormatMailboxProgress(const MailboxProgress& mailbox, long long doneInBase, long long nowMs);

// True when the line may be drawn at nowMs: never drawn yet in this pass, or
// last drawn kProgressRedrawMs or more before.
bool RedrawDue(const ProgressLine& line, long long nowMs);

// Starts the line of a pass over a base of total bytes (-1: unknown). It is
// active only when wanted and the base holds kProgressMinBytes or more, or
// the line's mailbox progress is active; then it is drawn at once, unless
// the mailbox's line still stands from an earlier pass and no redraw is due.
void ProgressBegin(ProgressLine* line, bool wanted, long long total, long long nowMs);

// Redraws the line for done bytes when a redraw is due. Once done reaches
// the total the pass is over (ProgressPassEnd).
void ProgressAdvance(ProgressLine* line, long long done, long long nowMs);

// Erases the line from the screen, if it stands there; a later
// ProgressAdvance draws it again.
void ProgressHide(ProgressLine* line);

// Ends the line's pass: the line of a single base is erased and ended; the
// mailbox's line stays standing for the next pass.
void ProgressPassEnd(ProgressLine* line);

// Erases the line and ends it.
void ProgressEnd(ProgressLine* line);

// Milliseconds of the steady clock.
long long SteadyMs();

#endif  // KVFIX_ENGINE_PROGRESS_H_
