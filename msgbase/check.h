// The check of one message base: every mail read once, in order, with the
// record reader; each mail's stored CRC held against the CRC of its text,
// each attachment value's file name handed to the caller, and the bytes the
// reader could not read as mails reported. Nothing is written anywhere.
//
// Calling sequence: CheckMessageBase once per base, adding into the same
// BaseCheckCounts for a whole run.
//
// Error handling: every problem is told as a note as it is found
// (kCrcMismatch, kUnreadableTail, and the reader's notes of a mail cut
// short), and a base that could not be read leaves its failure in the talk
// (kNotFound, kNotABase, kCantRead, or the reader's and the rewriting's
// kNoMemory) for the caller to say after the check returns.
#ifndef KVFIX_MSGBASE_CHECK_H_
#define KVFIX_MSGBASE_CHECK_H_

#include <cstddef>

#include "msgbase/name_split.h"
#include "msgbase/rewrite.h"
#include "msgbase/talk.h"

struct Folder;

// What checks have found, added up over the bases of a run.
struct BaseCheckCounts {
  long long mails = 0;
  long long links = 0;  // attachment values whose file name was handed over
  long long crcMismatches = 0;
  int unreadableTails = 0;
};

// How the check of one base ended.
enum class BaseCheckResult {
  kRead,     // read to its end; an unreadable tail is one of its findings
  kNotRead,  // it could not be opened, or it is no message base
  kFailed,   // reading it failed part way (a read error, no memory)
};

// Receives the file name of one attachment value of mail number mail (1 for
// the first mail of the base), with the character set of its bytes.
using CheckLinkWatch = void (*)(void* context, long long mail, const AttachmentName& name);

// Checks the base at path: reached through folder when it is not null (the
// last part of path names the base there), otherwise by path. watch may be
// null. The names of plain values are split by plainSplit, as the rewriting
// splits them. talk hears the notes and receives the failure.
BaseCheckResult CheckMessageBase(const Folder* folder, const char* path, CheckLinkWatch watch, void* context,
                                 BaseCheckCounts* counts, NameSplit plainSplit = NameSplit::kBytes,
                                 BaseTalk* talk = nullptr);

#endif  // KVFIX_MSGBASE_CHECK_H_
