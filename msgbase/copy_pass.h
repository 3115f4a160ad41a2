// The copy pass: copies one message base into an output file, mail by mail,
// rewriting the attachment headers of every mail on the way.
//
// Calling sequence: the caller opens the base (OpenBaseIn), then
// CopyMessageBase, which asks for its output when it needs one; only a
// result of 0 lets the caller put the output in the place of the base.
//
// Error handling: every way out prints its own line first. A result of 0
// means the output is complete and flushed to disk: every readable mail,
// rewritten where needed, followed by any bytes that could not be read as
// mails, unchanged. Any other result means the base must be left alone.
//
// Threads: on a base larger than its block of mails, the pass writes its
// output from a thread of its own while it reads and rewrites the mails
// after those written; the thread has ended when the pass returns.
#ifndef KVFIX_MSGBASE_COPY_PASS_H_
#define KVFIX_MSGBASE_COPY_PASS_H_

#include <cstdint>
#include <cstdio>

#include "msgbase/rewrite.h"

// Result codes of RepairMessageBase.
inline constexpr int kRepairOk = 0;
inline constexpr int kRepairIoFailure = 1;    // input not opened, output not made, I/O error
inline constexpr int kRepairNotABase = 2;     // the input lacks the base signature, or ends inside its
                                              // header block
inline constexpr int kRepairOutOfMemory = 4;  // a buffer could not be allocated

// Test entry point (tests, the fuzz target): the whole pass by paths.
// Copies inputPath into outputPath, a new file (the call fails when any file
// of that name exists), writing attachDir as it stands into every value;
// returns one of the codes above. The run itself reaches its bases through
// their folder (OpenBaseIn, CopyMessageBase).
int RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir);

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
// pass; null after "File %s not found\n" when it cannot be opened.
std::FILE* OpenBaseIn(const Folder* folder, const char* basePath);

// How CopyMessageBase gets its output: open is called once, at the first
// mail that the pass would write otherwise than it read it, and returns a
// new, empty stream that the pass then owns, or null after its own line.
// A null open: the pass writes nothing (a dry run).
struct PassOutput {
  std::FILE* (*open)(void* context) = nullptr;
  void* context = nullptr;
};

// The files of CopyMessageBase; the pass owns the input stream and closes it
// before it returns.
struct PassFiles {
  const char* inputPath;   // the base's path, for lines
  std::FILE* input;        // the base, at its start
  const char* outputPath;  // the output's path, for lines
  PassOutput output;
  long long* outputSize = nullptr;  // when not null: receives the bytes of the output, or in a pass
                                    // without output those it would have written
};

// The copy pass over a base that the caller opened; returns one of the
// codes above and sets *changed when some mail changes. Until the first
// mail that changes, the pass only reads; then it makes its output, carries
// over what came before that mail as it stands and copies the rest. A base
// in which nothing changes thus costs one read, and no output is made. A
// result of 0 with *changed means the output is complete and flushed to
// disk. Values are rewritten into attachDir.
int CopyMessageBase(const PassFiles& files, AttachDir* attachDir, const PassWatch& watch, bool* changed);

#endif  // KVFIX_MSGBASE_COPY_PASS_H_
