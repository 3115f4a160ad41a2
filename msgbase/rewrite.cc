#include "msgbase/rewrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "codec/base64.h"
#include "codec/crc32.h"
#include "msgbase/name_split.h"
#include "msgbase/offsets.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"

// The rewriting walks the mail text from header to header with a read
// position that never moves backwards. Every search it needs ("the next
// header", "the next CRLF", "the next =?" ...) is asked at non-decreasing
// positions, so each answer is remembered and reused until the read position
// passes it; the last backslash of a value is found once per line end. Each
// stretch of the text is therefore scanned a bounded number of times, however
// many headers share one line end, and the whole rewriting is linear in the
// sizes of the old and the new text.
//
// The walk runs twice: once to bound the length of the new text, so that its
// buffer is allocated once and never overrun, and once to build it.

namespace {

constexpr char kHeaderName[] = "X-Content-File:";
constexpr char kHeader[] = "X-Content-File: ";
constexpr std::size_t kHeaderLength = sizeof kHeader - 1;
constexpr char kLineEnd[] = "\r\n";
constexpr char kWordStart[] = "=?";
constexpr char kBase64Mark[] = "?B?";
constexpr std::size_t kBase64MarkLength = sizeof kBase64Mark - 1;
constexpr char kWordEnd[] = "?=";
constexpr std::size_t kWordEndLength = sizeof kWordEnd - 1;
// Bytes that Base64Decode adds to its working copy of the text.
constexpr std::size_t kWorkingCopyExtra = 5;

// Leaves the failure of a buffer of bytes bytes, named buffer, in talk.
void FailNoMemory(BaseTalk* talk, std::size_t bytes, const char* buffer) {
  LeaveFailure(talk, {.kind = BaseNoteKind::kNoMemory, .count = static_cast<long long>(bytes), .buffer = buffer});
}

// The first occurrence of pattern at or after the position last asked for.
struct NextMatch {
  const char* pattern;
  bool known;
  std::size_t at;  // position of the occurrence; the text length when there is none
};

// Returns the position of the first occurrence of m's pattern at or after
// from, or length when there is none. from must not be smaller than in the
// previous call: an occurrence found then that still lies at or after from is
// the answer again, since nothing matched between the two positions.
std::size_t FindFrom(NextMatch* m, const char* text, std::size_t length, std::size_t from) {
  if (!m->known || m->at < from) {
    m->at = static_cast<std::size_t>(MatchPosition(from, FindText(text + from, m->pattern), length));
    m->known = true;
  }
  return m->at;
}

// The last backslash before a line end, found once for every line end.
struct LastBackslash {
  bool known;
  std::size_t end;
  std::size_t at;  // its position; end when the scanned stretch holds none
};

// Returns the position of the last backslash character (by the rule of
// split) in [from, end), or end when there is none. For one end, from must
// not decrease between calls; every from is the start of a value, which
// starts a character in any scan from an earlier one, so the backslash found
// from the first from is the answer for every later one at or before it.
std::size_t FindLastBackslash(LastBackslash* c, NameSplit split, const char* text, std::size_t from, std::size_t end) {
  if (!c->known || c->end != end) {
    c->known = true;
    c->end = end;
    c->at = FindLastBackslashChar(split, text, from, end);
  }
  return c->at >= from ? c->at : end;
}

enum class ValueKind {
  kPlain,         // the directory part is replaced in the text itself
  kEncoded,       // a Base64 encoded word; its path is decoded, rewritten, encoded again
  kKept,          // an encoded word whose Base64 text has no end: carried over as it stands
  kNotInCharset,  // an encoded word whose character set cannot hold the directory: carried over
                  // as it stands, with a note
};

// One "X-Content-File: " header and how its value is handled.
struct HeaderValue {
  std::size_t copyFrom;  // the old text from here to start is carried over first
  std::size_t start;     // first character of the value
  std::size_t end;       // the value's "\r\n", or the end of the text
  ValueKind kind;
  std::size_t wordStart;      // kEncoded: the first "=?" of the value
  std::size_t base64Begin;    // kEncoded: the Base64 text, between the first "?B?"
  std::size_t base64End;      // and the first "?="
  std::size_t charsetBegin;   // kEncoded: the first word's character set, when
  std::size_t charsetLength;  // further words can join it (length 0: none can)
  std::size_t wordsEnd;       // kEncoded: just after the "?=" of the last joined word
  std::size_t joinedBase64;   // kEncoded: Base64 characters of the joined words
  NameSplit split;            // kEncoded: how the decoded path's name part is found
  const char* dir;            // kPlain, kEncoded: the directory's bytes for this value
  std::size_t dirLength;
};

// An encoded word that continues the first one of a value.
struct JoinedWord {
  std::size_t base64Begin;
  std::size_t base64End;
  std::size_t end;  // just after its "?="
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBase64Text(char c) { return Base64Value(c) >= 0 || c == Base64Padding; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns the length of the character set of the value's first encoded word,
// whose "?B?" stands at mark, and sets *begin to its start: the text between
// the last "=?" that ends at or before mark and mark. Returns 0 when there is
// no such "=?" or the text between is empty or holds a "?": then no further
// word joins the first. Only the character set itself is scanned, back to the
// first "?" before mark.
std::size_t FirstCharset(const char* text, std::size_t valueStart, std::size_t mark, std::size_t* begin) {
  *begin = mark;  // an empty name, when there is none
  for (std::size_t q = mark; q > valueStart; --q) {
    if (text[q - 1] != '?') continue;
    // The first "?" before mark: the end of the last "=?", or a "?" that any
    // "=?" further back would hold in its character set.
    const std::size_t at = q - 1;
    if (at == valueStart || text[at - 1] != '=') return 0;
    *begin = q;
    return mark - q;
  }
  return 0;
}

// Looks for an encoded word that joins the previous one at from: one or more
// blanks or tabs, "=?", the character set of charsetLength bytes at charset
// (ASCII letters in either case), "?B?", Base64 characters and padding, "?=",
// all before end. Fills *word and returns true when there is one.
bool NextJoinedWord(const char* text, std::size_t from, std::size_t end, const char* charset, std::size_t charsetLength,
                    JoinedWord* word) {
  std::size_t i = from;
  while (i < end && IsBlank(text[i])) ++i;
  if (i == from) return false;
  if (end - i < 2 + charsetLength + kBase64MarkLength || text[i] != '=' || text[i + 1] != '?') return false;
  i += 2;
  for (std::size_t k = 0; k < charsetLength; ++k) {
    if (AsciiLower(text[i + k]) != AsciiLower(charset[k])) return false;
  }
  i += charsetLength;
  if (std::memcmp(text + i, kBase64Mark, kBase64MarkLength) != 0) return false;
  i += kBase64MarkLength;
  word->base64Begin = i;
  while (i < end && IsBase64Text(text[i])) ++i;
  if (end - i < kWordEndLength || std::memcmp(text + i, kWordEnd, kWordEndLength) != 0) return false;
  word->base64End = i;
  word->end = i + kWordEndLength;
  return true;
}

// Finds the words that join the first encoded word of value and sets its
// wordsEnd and joinedBase64.
void JoinEncodedWords(const char* text, HeaderValue* value) {
  value->wordsEnd = value->base64End + kWordEndLength;
  value->joinedBase64 = 0;
  if (value->charsetLength == 0) return;
  JoinedWord word;
  while (NextJoinedWord(text, value->wordsEnd, value->end, text + value->charsetBegin, value->charsetLength, &word)) {
    value->joinedBase64 += word.base64End - word.base64Begin;
    value->wordsEnd = word.end;
  }
}

struct HeaderScan {
  AttachDir* dir;
  BaseTalk* talk;  // told of a lookup that found no memory
  bool noMemory;   // a lookup of the directory found no memory (its failure left in talk)
  const char* text;
  std::size_t length;  // up to the text's first NUL
  std::size_t read;    // the old text from here on is not yet carried over
  NextMatch header;
  NextMatch lineEnd;
  NextMatch wordStart;
  NextMatch base64Mark;
  NextMatch wordEnd;
  LastBackslash backslash;
};

void StartScan(HeaderScan* scan, AttachDir* dir, const char* text, std::size_t length, BaseTalk* talk) {
  *scan = HeaderScan{};
  scan->dir = dir;
  scan->talk = talk;
  scan->text = text;
  scan->length = length;
  scan->header.pattern = kHeader;
  scan->lineEnd.pattern = kLineEnd;
  scan->wordStart.pattern = kWordStart;
  scan->base64Mark.pattern = kBase64Mark;
  scan->wordEnd.pattern = kWordEnd;
}

// Finds the next header from the read position and moves the read position
// to where the carrying over of the old text resumes after its value: the
// value's last backslash (or its start) for a plain value, its end for an
// encoded one, its start for a kept one. Returns false when no header is
// left, or when the directory's bytes for a value found no memory
// (scan->noMemory is then set).
bool NextHeaderValue(HeaderScan* scan, HeaderValue* value) {
  const std::size_t header = FindFrom(&scan->header, scan->text, scan->length, scan->read);
  if (header == scan->length) return false;

  value->copyFrom = scan->read;
  value->start = header + kHeaderLength;
  // A value without a "\r\n" after it runs to the end of the text. A pattern
  // that starts inside the value also ends inside it: the value is followed
  // by '\r' or by the NUL, and neither stands in a pattern after its start.
  value->end = FindFrom(&scan->lineEnd, scan->text, scan->length, value->start);
  const std::size_t wordStart = FindFrom(&scan->wordStart, scan->text, scan->length, value->start);
  const std::size_t mark = FindFrom(&scan->base64Mark, scan->text, scan->length, value->start);
  if (wordStart < value->end && mark < value->end) {
    const std::size_t wordEnd = FindFrom(&scan->wordEnd, scan->text, scan->length, value->start);
    if (wordEnd < value->end && mark + kBase64MarkLength <= wordEnd) {
      value->kind = ValueKind::kEncoded;
      value->wordStart = wordStart;
      value->base64Begin = mark + kBase64MarkLength;
      value->base64End = wordEnd;
      value->charsetLength = FirstCharset(scan->text, value->start, mark, &value->charsetBegin);
      value->split = SplitOfCharset(scan->text + value->charsetBegin, value->charsetLength);
      JoinEncodedWords(scan->text, value);
      scan->read = value->end;
      switch (AttachDirInCharset(scan->dir, scan->text + value->charsetBegin, value->charsetLength, &value->dir,
                                 &value->dirLength, scan->talk)) {
        case DirLookup::kBytes: break;
        case DirLookup::kCannotHold:
          value->kind = ValueKind::kNotInCharset;
          scan->read = value->start;
          break;
        case DirLookup::kNoMemory: scan->noMemory = true; return false;
      }
    } else {
      value->kind = ValueKind::kKept;
      scan->read = value->start;
    }
  } else {
    value->kind = ValueKind::kPlain;
    value->dir = scan->dir->plain;
    value->dirLength = scan->dir->plainLength;
    const std::size_t backslash =
        FindLastBackslash(&scan->backslash, scan->dir->plainSplit, scan->text, value->start, value->end);
    scan->read = backslash < value->end ? backslash : value->start;
  }
  return true;
}

// Returns the most that an encoded value becomes: the old value through its
// "?B?", the Base64 text of the directory and the decoded name, "?=", and
// what follows the last joined word. The decoded name is at most three
// quarters of the Base64 texts it comes from.
std::uint64_t EncodedValueBound(const HeaderValue& value) {
  const std::uint64_t base64Length = value.base64End - value.base64Begin + value.joinedBase64;
  const std::uint64_t pathLength = value.dirLength + DecodedLimit(base64Length);
  return (value.base64Begin - value.start) + Base64TextLength(pathLength) + kWordEndLength +
         (value.end - value.wordsEnd);
}

// Returns the number of "X-Content-File: " in the text: every header that the
// rewriting handles is one of them.
std::uint64_t CountHeaders(const char* text) {
  std::uint64_t count = 0;
  for (std::int64_t at = FindText(text, kHeader); at >= 0; at = FindText(text, kHeader)) {
    ++count;
    text += at + static_cast<std::int64_t>(kHeaderLength);
  }
  return count;
}

// Returns a length that the new text cannot exceed, value by value, or
// false (after its failure) when the directory's bytes for a value found no
// memory.
bool NewTextBound(AttachDir* dir, const char* text, std::size_t length, std::uint64_t* bound, BaseTalk* talk) {
  HeaderScan scan;
  StartScan(&scan, dir, text, length, talk);
  HeaderValue value{};
  std::uint64_t total = 0;
  while (NextHeaderValue(&scan, &value)) {
    total += value.start - value.copyFrom;
    if (value.kind == ValueKind::kPlain) total += value.dirLength;
    if (value.kind == ValueKind::kEncoded) total += EncodedValueBound(value);
  }
  *bound = total + (length - scan.read);
  return !scan.noMemory;
}

// The new text being built, at a running position.
struct NewText {
  char* bytes;
  std::size_t used;
};

void Append(NewText* out, const char* bytes, std::size_t count) {
  std::memcpy(out->bytes + out->used, bytes, count);
  out->used += count;
}

// Decodes the NUL-terminated Base64 text into decoded after the *used bytes
// already there (capacity bytes in all) and adds the bytes written to *used.
// Returns false, after the failure of the working copy, when memory ran
// out.
bool DecodeWord(const char* base64, unsigned char* decoded, std::size_t capacity, std::size_t* used, BaseTalk* talk) {
  bool noMemory = false;
  const std::int64_t n = Base64Decode(base64, decoded + *used, static_cast<std::uint32_t>(capacity - *used), &noMemory);
  if (noMemory) {
    FailNoMemory(talk, std::strlen(base64) + kWorkingCopyExtra, "Base64 working copy");
    return false;
  }
  if (n > 0) *used += static_cast<std::size_t>(n);
  return true;
}

// The buffers of rewriting one encoded value, sized for a value of
// valueLength characters and a directory of dirLength.
struct EncodedBuffers {
  std::size_t valueLength;
  HeapPtr<char> valueCopy;         // one word's Base64 text, NUL-terminated for the decoder
  HeapPtr<unsigned char> decoded;  // the decoded path of the joined words, NUL-terminated
  HeapPtr<char> recoded;           // the Base64 text of the new path and its NUL
  std::size_t recodedSize;
  HeapPtr<char> prerecoded;  // the new path: the directory and the decoded name
};

// Takes the buffers of an encoded value. Returns false, after the failure
// of the first buffer that could not be had, when memory ran out.
bool TakeEncodedBuffers(EncodedBuffers* b, std::size_t valueLength, std::size_t dirLength, BaseTalk* talk) {
  b->valueLength = valueLength;
  b->valueCopy.reset(static_cast<char*>(AllocBytes(valueLength + 1)));
  if (!b->valueCopy) {
    FailNoMemory(talk, valueLength + 1, "value copy");
    return false;
  }
  const std::size_t decodedSize = DecodedNameSize(valueLength);
  const std::size_t prerecodedSize = PrerecodedNameSize(dirLength, valueLength);
  b->recodedSize = RecodedNameSize(dirLength, valueLength);
  b->decoded.reset(static_cast<unsigned char*>(AllocZeroed(decodedSize)));
  b->recoded.reset(static_cast<char*>(AllocZeroed(b->recodedSize)));
  b->prerecoded.reset(static_cast<char*>(AllocZeroed(prerecodedSize)));
  if (!b->decoded) {
    FailNoMemory(talk, decodedSize, "Base64DecodedFilename");
    return false;
  }
  if (!b->recoded) {
    FailNoMemory(talk, b->recodedSize, "Base64RecodedFilename");
    return false;
  }
  if (!b->prerecoded) {
    FailNoMemory(talk, prerecodedSize, "Base64PrerecodedFilename");
    return false;
  }
  return true;
}

// Decodes the Base64 text between begin and end through the value copy and
// appends its bytes to the decoded path, of *used bytes so far.
bool DecodeInto(EncodedBuffers* b, const char* text, std::size_t begin, std::size_t end, std::size_t* used,
                BaseTalk* talk) {
  std::memcpy(b->valueCopy.get(), text + begin, end - begin);
  b->valueCopy.get()[end - begin] = '\0';
  return DecodeWord(b->valueCopy.get(), b->decoded.get(), b->valueLength, used, talk);
}

// Decodes the first encoded word of value and the words joined to it into
// one path of *decodedLength bytes. The decoded bytes are at most three quarters of the Base64
// texts, which together are shorter than the value, so they fit and leave
// a NUL at the end. Returns false, after its failure, when memory ran out.
bool DecodeJoinedWords(EncodedBuffers* b, const char* text, const HeaderValue& value, std::size_t* decodedLength,
                       BaseTalk* talk) {
  *decodedLength = 0;
  if (!DecodeInto(b, text, value.base64Begin, value.base64End, decodedLength, talk)) return false;
  JoinedWord word;
  for (std::size_t from = value.base64End + kWordEndLength;
       from < value.wordsEnd &&
       NextJoinedWord(text, from, value.end, text + value.charsetBegin, value.charsetLength, &word);
       from = word.end) {
    if (!DecodeInto(b, text, word.base64Begin, word.base64End, decodedLength, talk)) return false;
  }
  return true;
}

// Returns the name part of the decoded path of decodedLength bytes: from its
// last backslash character by the rule of split (or from its start when it
// has none) to the first NUL after it; its bytes stay as the word holds them.
const char* DecodedNamePart(const EncodedBuffers& b, NameSplit split, std::size_t decodedLength) {
  const char* decoded = reinterpret_cast<const char*>(b.decoded.get());
  std::size_t nameStart = FindLastBackslashChar(split, decoded, 0, decodedLength);
  if (nameStart == decodedLength) nameStart = 0;
  return decoded + nameStart;
}

// Puts the directory and the name part of the decoded path into the new
// path and returns its length.
std::size_t BuildNewPath(EncodedBuffers* b, const HeaderValue& value, std::size_t decodedLength) {
  const char* dir = value.dir;
  const std::size_t dirLength = value.dirLength;
  const char* name = DecodedNamePart(*b, value.split, decodedLength);
  const std::size_t nameLength = std::strlen(name);
  std::memcpy(b->prerecoded.get(), dir, dirLength);
  std::memcpy(b->prerecoded.get() + dirLength, name, nameLength);
  return dirLength + nameLength;
}

// Appends the rewritten form of an encoded value: the old value through its
// "?B?", the Base64 text of the new path, "?=" and what follows the last
// joined word. Returns false, after the failure of the buffer that could
// not be had, when memory ran out.
bool AppendEncodedValue(NewText* out, const char* text, const HeaderValue& value, const ValueWatch& watch,
                        BaseTalk* talk) {
  EncodedBuffers b;
  if (!TakeEncodedBuffers(&b, value.end - value.start, value.dirLength, talk)) return false;
  std::size_t decodedLength;
  if (!DecodeJoinedWords(&b, text, value, &decodedLength, talk)) return false;
  const std::size_t pathLength = BuildNewPath(&b, value, decodedLength);
  const std::size_t newStart = out->used;

  // The Base64 text of the new path and its NUL always fit the buffer, which
  // holds one and a half times the new path's longest possible length.
  const std::size_t capacity = std::min<std::size_t>(b.recodedSize, UINT32_MAX);
  Base64Encode(reinterpret_cast<const unsigned char*>(b.prerecoded.get()), static_cast<std::uint32_t>(pathLength),
               b.recoded.get(), static_cast<std::uint32_t>(capacity));

  Append(out, text + value.start, value.base64Begin - value.start);
  Append(out, b.recoded.get(), std::strlen(b.recoded.get()));
  Append(out, kWordEnd, kWordEndLength);
  // What follows the last joined word stays as it stands: a trailer, a word
  // in another character set or encoding, the blanks before them.
  Append(out, text + value.wordsEnd, value.end - value.wordsEnd);
  if (watch.observer != nullptr) {
    const std::size_t newLength = out->used - newStart;
    ValueChange change{{text + value.start, value.end - value.start},
                       {out->bytes + newStart, newLength},
                       {text + value.start, value.wordStart - value.start},
                       {reinterpret_cast<const char*>(b.decoded.get()), decodedLength},
                       {b.prerecoded.get(), pathLength},
                       {text + value.wordsEnd, value.end - value.wordsEnd},
                       {text + value.charsetBegin, value.charsetLength}};
    watch.observer(watch.context, change);
  }
  return true;
}

// A plain value whose new form is not yet complete in the new text: its tail
// after its last backslash is carried over only with the next stretch.
struct PendingValue {
  bool waiting;
  std::size_t oldStart;
  std::size_t oldEnd;
  std::size_t newStart;
  std::size_t newLength;
};

// Reports the pending plain value to the observer once the new text holds
// all of it. A plain value reads as it stands: it is its own path.
void ReportWhenComplete(const ValueWatch& watch, PendingValue* pending, const char* text, const NewText& out) {
  if (!pending->waiting || out.used < pending->newStart + pending->newLength) return;
  pending->waiting = false;
  const std::string_view oldValue(text + pending->oldStart, pending->oldEnd - pending->oldStart);
  const std::string_view newValue(out.bytes + pending->newStart, pending->newLength);
  watch.observer(watch.context, {oldValue, newValue, {}, oldValue, newValue, {}, {}});
}

// Returns a buffer for the new text of text (length bytes up to its NUL)
// and its NUL, or an empty holder after its failure. A text
// longer than a mail's size field can describe is not built at all. The
// quick bound, from the number of headers alone, spares a walk over every
// value; the values are looked at one by one for the exact bound only when
// it does not fit the size field, or when the directory's bytes depend on
// each encoded word's character set.
HeapPtr<char> TakeNewTextBuffer(AttachDir* dir, const char* text, std::size_t length, BaseTalk* talk) {
  std::uint64_t bound = 0;
  bool exact = dir->convert != nullptr;
  if (!exact) {
    bound = QuickTextBound(length, CountHeaders(text), dir->plainLength);
    exact = !FitsSizeField(bound);
  }
  if (exact && !NewTextBound(dir, text, length, &bound, talk)) return nullptr;
  HeapPtr<char> buffer(FitsSizeField(bound) ? static_cast<char*>(AllocBytes(static_cast<std::size_t>(bound) + 1))
                                            : nullptr);
  if (!buffer) LeaveFailure(talk, {.kind = BaseNoteKind::kNoMemoryForNewText});
  return buffer;
}

// Tells that value stays as it stands: its word's character set cannot
// hold the directory.
void TellNotInCharset(const char* text, const HeaderValue& value, BaseTalk* talk) {
  BaseNote note{.kind = BaseNoteKind::kCharsetKept};
  note.charset = {text + value.charsetBegin, value.charsetLength};
  note.bytes = {text + value.start, value.end - value.start};
  Tell(talk, note);
}

// Builds the new text of text (length bytes up to its NUL) into out, value
// by value, and ends it with a NUL. Returns false, after the failure of the
// buffer that could not be had, when memory ran out.
bool BuildNewText(NewText* out, AttachDir* dir, const char* text, std::size_t length, const ValueWatch& watch,
                  BaseTalk* talk) {
  HeaderScan scan;
  StartScan(&scan, dir, text, length, talk);
  HeaderValue value{};
  PendingValue pending{};
  while (NextHeaderValue(&scan, &value)) {
    Append(out, text + value.copyFrom, value.start - value.copyFrom);
    if (watch.observer != nullptr) ReportWhenComplete(watch, &pending, text, *out);
    const std::size_t newStart = out->used;
    if (value.kind == ValueKind::kPlain) Append(out, value.dir, value.dirLength);
    if (value.kind == ValueKind::kEncoded && !AppendEncodedValue(out, text, value, watch, talk)) return false;
    if (value.kind == ValueKind::kNotInCharset) TellNotInCharset(text, value, talk);
    // An encoded value is reported whole where it is built; a kept one, or
    // one whose name the directory's character set cannot hold, is carried
    // over as it stands.
    if (watch.observer != nullptr && value.kind == ValueKind::kPlain) {
      // What of the old value follows the part just written is carried over
      // unchanged: a plain value's tail from its last backslash on.
      pending = PendingValue{true, value.start, value.end, newStart, out->used - newStart + (value.end - scan.read)};
      ReportWhenComplete(watch, &pending, text, *out);
    }
  }
  if (scan.noMemory) return false;
  Append(out, text + scan.read, length - scan.read);
  if (watch.observer != nullptr) ReportWhenComplete(watch, &pending, text, *out);
  // None of the pieces holds a NUL, so the new text's length is the running
  // position. Its NUL is written last: the buffer is not zero-filled, since
  // every byte before the NUL has just been written and none after it is read.
  out->bytes[out->used] = '\0';
  return true;
}

// Puts the size and CRC of the new text into the mail's record and header,
// with their debug note.
void StoreSizeAndCrc(MailRecord* mail, const char* newText, std::uint32_t newSize, BaseTalk* talk) {
  const std::uint32_t oldSize = mail->info.size;
  mail->info.size = newSize;
  const std::uint32_t newCrc = Crc32String(CrcInitial, newText);
  if (TellsDebug(talk)) {
    Tell(talk, {.kind = BaseNoteKind::kSizeAndCrc,
                .count = newSize,
                .size = oldSize,
                .stored = ReadUInt32LE(mail->header + MailHeader::kCrc),
                .computed = newCrc});
  }
  WriteUInt32LE(mail->header + MailHeader::kCrc, newCrc);
  WriteUInt32LE(mail->header + MailHeader::kTextSize, newSize);
}

}  // namespace

RewriteOutcome RewriteAttachmentHeaders(MailRecord* mail, AttachDir* dir, HeapPtr<char>* newText,
                                        const ValueWatch& watch, BaseTalk* talk) {
  newText->reset();
  const char* text = mail->text;
  if (FindText(text, kHeaderName) < 0) return RewriteOutcome::kUnchanged;
  const std::size_t length = std::strlen(text);
  HeapPtr<char> buffer = TakeNewTextBuffer(dir, text, length, talk);
  if (!buffer) return RewriteOutcome::kOutOfMemory;
  NewText out{buffer.get(), 0};
  if (!BuildNewText(&out, dir, text, length, watch, talk)) return RewriteOutcome::kOutOfMemory;
  StoreSizeAndCrc(mail, buffer.get(), static_cast<std::uint32_t>(out.used), talk);
  *newText = std::move(buffer);
  return RewriteOutcome::kRewritten;
}

RewriteOutcome RewriteAttachmentHeaders(MailRecord* mail, const char* attachDir, HeapPtr<char>* newText,
                                        const ValueWatch& watch, BaseTalk* talk) {
  AttachDir dir;
  SetPlainAttachDir(&dir, attachDir);
  return RewriteAttachmentHeaders(mail, &dir, newText, watch, talk);
}

namespace {

// Hands the file name of one value to visit: its name part without the
// backslash in front. Returns false, after its failure, when memory ran out.
bool VisitName(const char* text, const HeaderScan& scan, const HeaderValue& value, AttachmentNameVisitor visit,
               void* context, BaseTalk* talk) {
  if (value.kind == ValueKind::kPlain) {
    const std::size_t from = scan.read < value.end && text[scan.read] == '\\' ? scan.read + 1 : scan.read;
    visit(context, {{text + from, value.end - from}, {}});
    return true;
  }
  EncodedBuffers b;
  std::size_t decodedLength;
  if (!TakeEncodedBuffers(&b, value.end - value.start, 0, talk) ||
      !DecodeJoinedWords(&b, text, value, &decodedLength, talk)) {
    return false;
  }
  const char* name = DecodedNamePart(b, value.split, decodedLength);
  if (*name == '\\') ++name;
  visit(context, {{name, std::strlen(name)}, {text + value.charsetBegin, value.charsetLength}});
  return true;
}

}  // namespace

bool ForEachAttachmentName(const char* text, NameSplit plainSplit, AttachmentNameVisitor visit, void* context,
                           BaseTalk* talk) {
  if (FindText(text, kHeaderName) < 0) return true;
  // Only the names are looked at: no directory is written.
  AttachDir none;
  SetPlainAttachDir(&none, "");
  none.plainSplit = plainSplit;
  HeaderScan scan;
  StartScan(&scan, &none, text, std::strlen(text), talk);
  HeaderValue value{};
  while (NextHeaderValue(&scan, &value)) {
    if (value.kind != ValueKind::kKept && !VisitName(text, scan, value, visit, context, talk)) return false;
  }
  return true;
}
