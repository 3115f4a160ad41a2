// The attachment directory of a run, settled once before the first base:
// which characters it holds, its bytes for plain values, and the converter
// that gives its bytes in the character set of each encoded word.
//
// Calling sequence: SettleAttachDir once the directory is known (after the
// options; in mailbox mode after the probe, for the default); then hand
// &settled->dir to every repair of the run. The record stays where it was
// settled (the converter refers to it) and lives for the whole run.
//
// Error handling: a directory that plain values cannot hold is refused
// with its line; a lack of memory prints nothing, as for an option's text.
#ifndef KVFIX_ENGINE_RUN_ATTACH_DIR_H_
#define KVFIX_ENGINE_RUN_ATTACH_DIR_H_

#include "msgbase/attach_dir.h"
#include "platform/alloc.h"
#include "platform/charset.h"

struct RunAttachDir {
  ArgumentText text;    // the directory as given, and what is known of its characters
  HeapPtr<char> plain;  // its bytes for plain values
  AttachDir dir;        // what the rewriting writes
  RunAttachDir() = default;
  RunAttachDir(const RunAttachDir&) = delete;
  RunAttachDir& operator=(const RunAttachDir&) = delete;
};

enum class SettleOutcome {
  kReady,
  kRefused,   // "Attachment directory %s can't be written in code page %u\n" was printed
  kNoMemory,  // nothing was printed
};

// Settles given (NUL-terminated; it must outlive the run) into *settled.
// A directory of ASCII characters only is written as it stands into every
// value.
SettleOutcome SettleAttachDir(const char* given, RunAttachDir* settled);

#endif  // KVFIX_ENGINE_RUN_ATTACH_DIR_H_
