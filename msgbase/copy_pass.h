// The copy pass: copies one message base into an output file, mail by mail,
// rewriting the attachment headers of every mail on the way.
//
// Calling sequence: the caller opens the base (OpenBaseIn), then
// CopyMessageBase, which asks for its output when it needs one; only a
// result of kOk lets the caller put the output in the place of the base.
//
// Error handling: the pass prints nothing. Its notes (the base's header
// size, a mail cut short, the bytes kept after the last mail) go to the
// talk as they happen, and every way out but an interruption and an output
// refused by its maker leaves its failure in the talk (msgbase/talk.h) for
// the caller to say. A result of kOk means the output is complete and
// flushed to disk: every readable mail, rewritten where needed, followed by
// any bytes that could not be read as mails, unchanged. Any other result
// means the base must be left alone.
//
// Threads: on a base larger than its block of mails, the pass writes its
// output from a thread of its own while it reads and rewrites the mails
// after those written; the thread has ended when the pass returns.
#ifndef KVFIX_MSGBASE_COPY_PASS_H_
#define KVFIX_MSGBASE_COPY_PASS_H_

#include <cstdint>
#include <cstdio>

#include "msgbase/rewrite.h"
#include "msgbase/talk.h"

// What the copy pass came to.
enum class CopyResult {
  kOk,
  kIoFailure,    // output not made, I/O error
  kNotABase,     // the input lacks the base signature, or ends inside its header block
  kOutOfMemory,  // a buffer could not be allocated
};

// One step of a pass, as a watch sees it: done is the input offset reached
// and total the size of the base (-1 when unknown). mail is false for the
// step before the first mail and true after each mail copied; changed tells
// whether that mail is written otherwise than it was read.
struct CopyPassStep {
  long long done;
  long long total;
  bool mail;
  bool changed;
};

// What watches one pass (a progress line, a dry run's counts): step is told
// of every step, value of every value that the rewriting changes (see
// RewriteObserver); either may be null.
struct PassWatch {
  void (*step)(void* context, const CopyPassStep& step) = nullptr;
  RewriteObserver value = nullptr;
  void* context = nullptr;
};

struct Folder;

// Opens the base basePath, reached as its last part in folder, for the
// pass; null when it cannot be opened, with its failure in talk
// (kTooManyOpenFiles, kInUse or kNotFound).
std::FILE* OpenBaseIn(const Folder* folder, const char* basePath, BaseTalk* talk);

// How CopyMessageBase gets its output: open is called once, at the first
// mail that the pass would write otherwise than it read it, and returns a
// new, empty stream that the pass then owns, or null after its own line.
// A null open: the pass writes nothing (a dry run). With atStart, open is
// called before the pass reads its first byte instead, and the output gets
// every base whole, changed or not (a copy of a base by paths).
struct PassOutput {
  std::FILE* (*open)(void* context) = nullptr;
  void* context = nullptr;
  bool atStart = false;
};

// The files of CopyMessageBase; the pass owns the input stream and closes it
// before it returns.
struct PassFiles {
  const char* inputPath;   // the base's path, for notes and failures
  std::FILE* input;        // the base, at its start
  const char* outputPath;  // the output's path, for notes and failures
  PassOutput output;
  long long* outputSize = nullptr;  // when not null: receives the bytes of the output, or in a pass
                                    // without output those it would have written
};

// The copy pass over a base that the caller opened; returns what it came to
// and sets *changed when some mail changes. Until the first
// mail that changes, the pass only reads; then it makes its output, carries
// over what came before that mail as it stands and copies the rest. A base
// in which nothing changes thus costs one read, and no output is made. A
// result of kOk with *changed means the output is complete and flushed to
// disk. Values are rewritten into attachDir. talk (may be null) hears the
// notes and receives the failure.
CopyResult CopyMessageBase(const PassFiles& files, AttachDir* attachDir, const PassWatch& watch, bool* changed,
                           BaseTalk* talk);

#endif  // KVFIX_MSGBASE_COPY_PASS_H_
