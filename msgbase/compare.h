// The comparison of a base with the backup it was repaired from: is the base
// that backup's repair and nothing more?
//
// A repair changes a base in three places only: each rewritten mail's size
// and CRC fields, and the values of its "X-Content-File: " lines, each up to
// its "\r\n" (a rewritten text also ends at its first NUL). Everything else
// is carried over byte for byte: the header block, the number and order of
// the mails, every other byte of their headers and texts, and the bytes
// after the last mail that the reader could not read. Any other difference
// means the base was changed after its repair (by the mail client), and it
// must not be thrown away.
#ifndef KVFIX_MSGBASE_COMPARE_H_
#define KVFIX_MSGBASE_COMPARE_H_

#include <cstdio>

#include "msgbase/message_base.h"

// True when the mail repaired is what a repair may have made of the mail
// backup: equal headers apart from the size and CRC fields, and equal texts
// apart from the values of their "X-Content-File: " lines.
bool MailIsRepairOf(const MailRecord& repaired, const MailRecord& backup);

enum class RepairMatch {
  kRepairOf,   // the base is the backup's repair and nothing more
  kChanged,    // the base differs otherwise (or either file is no message base)
  kReadError,  // either file could not be read
  kNoMemory,   // a buffer could not be had
};

// Compares the base, read from its start, with its backup, mail by mail.
// Tells nothing: the reader is given no talk.
RepairMatch CompareWithBackup(std::FILE* base, std::FILE* backup);

// True when the base, read from its start, is a repair of its backup cut
// short: a copy of a repair that was being written when its run ended. Its
// bytes up to its end are those of the backup's header block, then mail
// after mail a repair of the backup's mail, and then at most the start of
// one more mail; the backup goes on past that end. An empty file is none.
// Tells nothing.
bool IsCutShortRepairOf(std::FILE* base, std::FILE* backup);

#endif  // KVFIX_MSGBASE_COMPARE_H_
