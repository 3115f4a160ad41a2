// Attachment header rewriting: points every "X-Content-File: " value of a
// mail text into a new attachment directory and refreshes the mail's size
// and CRC.
#ifndef KVFIX_MSGBASE_REWRITE_H_
#define KVFIX_MSGBASE_REWRITE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgbase/attach_dir.h"
#include "msgbase/message_base.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"

// Returns the offset of the first occurrence of pattern in the NUL-terminated
// text, or -1. The offset has 64 bits: a text may be longer than 2 GiB.
std::int64_t FindText(const char* text, const char* pattern);

// One "X-Content-File: " value that RewriteAttachmentHeaders carries into a
// new text in a changed form (values carried over as they stand, an encoded
// word without an end or one whose character set cannot hold the directory,
// are not reported):
// - oldValue, newValue: the whole value as it stands in the old text (up to
//   its "\r\n") and in the new one, an encoded value's words joined into
//   one and the rest after them included; the new one may equal the old one
//   byte for byte when the value already pointed into the attachment
//   directory;
// - the value as a mail client reads it: lead, the path (oldPath before,
//   newPath after) and trail. For an encoded value the lead is what stands
//   before its first "=?", the paths are the decoded bytes of the joined
//   words and the new path, and the trail is what follows the last joined
//   word; a plain value is its own path, with no lead and no trail;
// - charset: the character set of the paths of an encoded value, as its
//   first word spells it (empty for a plain value, whose bytes are in the
//   character set of plain values, as are lead and trail).
// No span is NUL-terminated.
struct ValueChange {
  std::string_view oldValue;
  std::string_view newValue;
  std::string_view lead;
  std::string_view oldPath;
  std::string_view newPath;
  std::string_view trail;
  std::string_view charset;
};

// Watches the rewriting: called once for every value changed.
using RewriteObserver = void (*)(void* context, const ValueChange& change);

// An observer of the rewriting and its context; a null observer watches
// nothing.
struct ValueWatch {
  RewriteObserver observer = nullptr;
  void* context = nullptr;
};

enum class RewriteOutcome {
  kUnchanged,    // no "X-Content-File:" before the text's first NUL
  kRewritten,    // *newText holds the new text; size and crc updated
  kOutOfMemory,  // an allocation failed; its failure is left in talk
};

// Rewrites the attachment headers of one mail into the directory dir.
//
// A plain value keeps its old text from its last backslash on, after the
// directory's plain bytes; its last backslash is the last backslash
// character by dir->plainSplit (name_split.h), and an encoded word's by the
// rule of its character set. An encoded value ("=?" charset "?B?" Base64 "?=",
// the Base64 text between its first "?B?" and its first "?=") takes in the
// encoded words that follow it, each after one or more blanks or tabs, in
// the same character set (ASCII letters in either case), with "?B?" and
// Base64 characters only; their decoded bytes are joined, the path's last
// backslash and name (its bytes as the word holds them) are put after the
// directory's bytes in the first word's character set and encoded once,
// and whatever follows the last joined word is kept. A first word whose
// character set is empty or holds a "?" takes in no other word. When that
// character set cannot hold the directory (or, for a record with a
// converter, none knows the set), the value is carried over as it
// stands, after the note kCharsetKept. On kRewritten, *newText owns the new
// NUL-terminated text; mail->info.size and the header's crc and size fields
// hold the new values. Otherwise *newText is left empty. watch is told of
// every value changed; talk of the notes, the debug note of the new size
// and CRC, and the failure of kOutOfMemory.
RewriteOutcome RewriteAttachmentHeaders(MailRecord* mail, AttachDir* dir, HeapPtr<char>* newText,
                                        const ValueWatch& watch = {}, BaseTalk* talk = nullptr);

// The same for a directory whose bytes are written as they stand into
// every value (SetPlainAttachDir).
RewriteOutcome RewriteAttachmentHeaders(MailRecord* mail, const char* attachDir, HeapPtr<char>* newText,
                                        const ValueWatch& watch = {}, BaseTalk* talk = nullptr);

// The file name of one attachment value, as the rewriting keeps it behind
// the new directory: what follows the path's last backslash (the whole path
// when it has none), decoded for an encoded value; and the character set of
// its bytes, as the encoded word spells it (empty for a plain value, whose
// bytes are in the character set of plain values, and for a word that
// names none). Neither is NUL-terminated.
struct AttachmentName {
  std::string_view name;
  std::string_view charset;
};

using AttachmentNameVisitor = void (*)(void* context, const AttachmentName& name);

// Hands the file name of every "X-Content-File: " value of the NUL-terminated
// mail text that RewriteAttachmentHeaders would point into a new directory to
// visit, in the order of the text, split as the rewriting splits it (plain
// values by plainSplit); an encoded word without an end, which the
// rewriting carries over as it stands, names none. Returns false, after the
// failure of the buffer that could not be had (left in talk), when memory
// ran out.
bool ForEachAttachmentName(const char* text, NameSplit plainSplit, AttachmentNameVisitor visit, void* context,
                           BaseTalk* talk = nullptr);

#endif  // KVFIX_MSGBASE_REWRITE_H_
