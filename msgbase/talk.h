// How the message base layer speaks to its caller. The layer prints
// nothing itself: what it has to say comes back as notes, a code with the
// facts that its line needs (offsets, sizes, an error code, names), and the
// caller turns each into its text.
//
// Two kinds of notes: those told while an operation runs (a base's header
// size, a mail cut short, a CRC mismatch, a value kept, and the debug dumps
// when the caller asks for them), handed to talk->note in the order they
// happen; and the failure that ends an operation (a buffer that could not
// be had, a file that could not be read), which the operation leaves in
// talk->failure for its caller to say after it returns. Nothing of the
// layer is told between a failure and the return of the operation, but for
// one case: when a second failure follows the first on the way out (a
// buffer missing, then the write of the mails before it failing), the
// first is told as a note when the second is left, so that both are said
// in the order they came.
//
// The operations on a whole base (OpenBaseIn, CopyMessageBase,
// CheckMessageBase) clear talk->failure first; the others (the reader, the
// rewriting, the lookup of the directory in a character set) set it only
// when they fail. A null talk, or one without a note function, hears
// nothing.
#ifndef KVFIX_MSGBASE_TALK_H_
#define KVFIX_MSGBASE_TALK_H_

#include <cstdint>
#include <string_view>

struct MailInfo;

enum class BaseNoteKind {
  kNone,
  // Told while an operation runs.
  kIsBase,          // the input starts with the base signature
  kHeaderSize,      // count: the length that the header block claims
  kEndOfFile,       // the base ends where a mail would start
  kShortHeader,     // count: bytes of a mail header, fewer than 48
  kUnknownHeader,   // a mail header without the mail signature
  kShortText,       // size: bytes of a mail text as its header claims; count: the bytes there are
  kKeptTail,        // count: bytes after the last readable mail, kept as they stand
  kUnreadableTail,  // count: bytes that are no mail; offset: where they start (also the failure of a
                    // base that ends inside its header block)
  kCrcMismatch,     // count: the mail's number; offset: its header's; stored, computed: the CRCs
  kCharsetKept,     // charset: a word's character set, which cannot hold the directory; bytes: its value
  // Told only when talk->debug is set.
  kHeaderBytes,  // bytes: the bytes read at a mail's start
  kMailInfo,     // info: the decoded fields of a mail header
  kSizeAndCrc,   // size, count: a rewritten mail's old and new size; stored, computed: its old and new CRC
  // Left in talk->failure.
  kNotFound,            // path: a base that could not be opened
  kCantCreate,          // path: an output that could not be created
  kCantRead,            // path: a base that could not be read
  kCantWrite,           // path: an output that could not be written; error: the error code
  kTooManyOpenFiles,    // path: a base that could not be opened for want of handles
  kInUse,               // path: a base that another program holds
  kNotABase,            // the input lacks the base signature
  kNoMemory,            // count: bytes of the buffer buffer that could not be had
  kNoMemoryWide,        // size: bytes of the buffer buffer that could not be had (a mail text)
  kNoMemoryForCharset,  // charset: the directory in that character set could not be had
  kNoMemoryForNewText,  // the buffer of a mail's new text could not be had
};

// One note: its kind and the facts that kind names (see above); the other
// fields are not looked at. The views point into the layer's buffers and
// last only as long as the call that hands the note over.
struct BaseNote {
  BaseNoteKind kind = BaseNoteKind::kNone;
  long long count = 0;
  long long offset = 0;
  std::uint64_t size = 0;
  std::uint32_t stored = 0;
  std::uint32_t computed = 0;
  int error = 0;
  const char* path = nullptr;
  const char* buffer = nullptr;
  std::string_view charset = {};
  std::string_view bytes = {};
  const MailInfo* info = nullptr;
};

// What the caller hands the layer: the note function and its context, and
// the room for the failure of an operation (kNone while none failed).
struct BaseTalk {
  void (*note)(void* context, const BaseNote& note) = nullptr;
  void* context = nullptr;
  bool debug = false;  // the debug notes are wanted (they cost a decoding)
  BaseNote failure;
};

// Hands note to talk's note function (nothing for a null talk or function).
void Tell(BaseTalk* talk, const BaseNote& note);

// True when talk wants the debug notes.
bool TellsDebug(const BaseTalk* talk);

// Leaves note in talk->failure (nothing for a null talk), after telling the
// failure already there, if any.
void LeaveFailure(BaseTalk* talk, const BaseNote& note);

#endif  // KVFIX_MSGBASE_TALK_H_
