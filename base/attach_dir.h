// The new attachment directory as the rewriting writes it into values: one
// text for plain values, and for an encoded word the directory in the
// word's character set.
//
// The rewriting itself converts nothing: the directory's bytes in a
// character set come from the converter that the record's maker supplies
// (the platform's character-set service, set up in cli/), and are
// remembered for the last few character-set names, so that a run converts
// once per name and not once per value.
//
// Calling sequence: fill plain/plainLength (SetPlainAttachDir) and, when the
// directory has characters to convert, convert/context; then hand the
// record to every rewriting of the run. The record owns what it remembers.
//
// Error handling: AttachDirInCharset prints the line of a failed allocation
// itself and answers kNoMemory, like the rewriting's other buffers.
#ifndef KVFIX_BASE_ATTACH_DIR_H_
#define KVFIX_BASE_ATTACH_DIR_H_

#include <cstddef>

#include "platform/alloc.h"

// What a converter made of the directory for one character set.
enum class DirConversion {
  kConverted,       // *bytes holds the directory in that character set
  kCannotHold,      // the character set cannot hold the directory
  kUnknownCharset,  // no converter knows the name
  kNoMemory,
};

// Converts the directory into the character set charset (NUL-terminated,
// as a word spells it); on kConverted *bytes owns the NUL-terminated result
// and *length is its length.
using DirConverter = DirConversion (*)(void* context, const char* charset, HeapPtr<char>* bytes, std::size_t* length);

// How many character-set names a record remembers.
inline constexpr std::size_t kRememberedCharsets = 8;

// What a record remembers for one character-set name.
struct RememberedCharset {
  HeapPtr<char> name;  // NUL-terminated, as a word spelled it first; empty: the slot is free
  DirConversion answer = DirConversion::kUnknownCharset;  // kConverted, kCannotHold or kUnknownCharset
  HeapPtr<char> bytes;                                    // on kConverted
  std::size_t length = 0;
};

struct AttachDir {
  const char* plain = nullptr;  // the bytes of plain values (and of words in unknown character sets)
  std::size_t plainLength = 0;
  DirConverter convert = nullptr;  // null: every value gets plain
  void* context = nullptr;
  RememberedCharset remembered[kRememberedCharsets];
  std::size_t conversions = 0;  // made so far; the next one takes slot conversions % kRememberedCharsets
};

// Makes *dir write text (NUL-terminated) as it stands into every value.
void SetPlainAttachDir(AttachDir* dir, const char* text);

enum class DirLookup {
  kBytes,       // *bytes, *length: what to write
  kCannotHold,  // the word's character set cannot hold the directory
  kNoMemory,    // after its line
};

// The directory's bytes for an encoded word whose character set is the
// charsetLength bytes at charset, as the word spells it (ASCII letters in
// either case name the same set; a language after a '*' is not part of
// the name). An empty name, a record without converter and a set that no
// converter knows give the plain bytes. A conversion that would put a NUL
// into the value counts as one the set cannot hold. *bytes stays valid
// until the next lookup.
DirLookup AttachDirInCharset(AttachDir* dir, const char* charset, std::size_t charsetLength, const char** bytes,
                             std::size_t* length);

#endif  // KVFIX_BASE_ATTACH_DIR_H_
