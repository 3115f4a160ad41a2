// The copy pass: copies one message base into an output file, mail by mail,
// rewriting the attachment headers of every mail on the way.
//
// Calling sequence: RepairMessageBase(base, "messages.tmp", attachDir); only a
// result of 0 lets the caller put the output in the place of the base.
//
// Error handling: every way out prints its own line first. A result of 0
// means the output is complete and flushed to disk: every readable mail,
// rewritten where needed, followed by any bytes that could not be read as
// mails, unchanged. Any other result means the base must be left alone.
#ifndef KVFIX_BASE_COPY_PASS_H_
#define KVFIX_BASE_COPY_PASS_H_

#include <cstdint>

// Result codes of RepairMessageBase.
inline constexpr int kRepairOk = 0;
inline constexpr int kRepairIoFailure = 1;    // input not opened, output not made, I/O error
inline constexpr int kRepairNotABase = 2;     // the input lacks the base signature
inline constexpr int kRepairOutOfMemory = 4;  // a buffer could not be allocated

// Copies inputPath into a new file outputPath; returns one of the codes above.
// With a null outputPath the pass reads, checks and rewrites everything as
// usual but writes no file and makes or removes none (a dry run).
int RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir);

// One step of a pass, as the observer below sees it: done is the input
// offset reached and total the size of the base (-1 when unknown). mail is
// false for the step before the first mail and true after each mail copied;
// changed tells whether that mail is written otherwise than it was read.
struct CopyPassStep {
  long long done;
  long long total;
  bool mail;
  bool changed;
};

// Watches every later pass (for a progress line and a dry run's counts);
// null, the default, for none.
using CopyPassObserver = void (*)(void* context, const CopyPassStep& step);
void SetCopyPassObserver(CopyPassObserver observer, void* context);

struct Folder;

// The files of RepairMessageBaseIn: the base, reached through the open
// folder that holds it, and the output, a name in the current directory.
struct RepairFiles {
  const Folder* folder;    // the folder that holds the base
  const char* inputPath;   // the base's path, for lines; its last part names the base in folder
  const char* outputPath;  // the output's path, relative to the current directory
  std::intptr_t output;    // on result 0: the output, still open (the caller closes it); else -1
  std::intptr_t base;      // on result 0: the base as it was read, still open (the caller closes it),
                           // in a dry run and where the system keeps none (KeepStreamHandle) -1;
                           // else -1
};

// Like RepairMessageBase, but opens the base through files->folder and
// keeps the output open for the replacement step, which then handles it
// through that open file and not by its name.
int RepairMessageBaseIn(RepairFiles* files, const char* attachDir);

#endif  // KVFIX_BASE_COPY_PASS_H_
