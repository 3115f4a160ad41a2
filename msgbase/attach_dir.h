// The new attachment directory as the rewriting writes it into values: one
// text for plain values, and for an encoded word the directory in the
// word's character set.
//
// The rewriting itself converts nothing: the directory's bytes in a
// character set come from the converter that the record's maker supplies
// (the platform's character-set service, set up in cli/), and are
// remembered for every character-set name, keyed by the name in small
// letters, so that a run converts once per name and not once per value,
// and a lookup costs the same however many names a run meets.
//
// Calling sequence: fill plain/plainLength (SetPlainAttachDir) and, when the
// directory has characters to convert, convert/context; then hand the
// record to every rewriting of the run. The record owns what it remembers.
//
// Error handling: AttachDirInCharset leaves the failure of an allocation in
// its talk (kNoMemoryForCharset) and answers kNoMemory, like the rewriting's
// other buffers.
#ifndef KVFIX_MSGBASE_ATTACH_DIR_H_
#define KVFIX_MSGBASE_ATTACH_DIR_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "msgbase/name_split.h"
#include "msgbase/talk.h"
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

// What a record remembers for one character-set name.
struct RememberedCharset {
  DirConversion answer = DirConversion::kUnknownCharset;  // kConverted, kCannotHold or kUnknownCharset
  HeapPtr<char> bytes;                                    // on kConverted
  std::size_t length = 0;
};

// Hashes names for lookups by std::string_view, without a copy.
struct CharsetNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct AttachDir {
  const char* plain = nullptr;  // the bytes of plain values (and of words without a character-set name)
  std::size_t plainLength = 0;
  // How plain values are split into directory and name: by the rule of the
  // character set they are written in (SplitOfCharset).
  NameSplit plainSplit = NameSplit::kBytes;
  DirConverter convert = nullptr;  // null: every value gets plain
  void* context = nullptr;
  // Every name asked for, in small letters without its language, and its answer.
  std::unordered_map<std::string, RememberedCharset, CharsetNameHash, std::equal_to<>> remembered;
  std::string key;                          // the name last looked up, in small letters (its room is kept)
  const RememberedCharset* last = nullptr;  // its answer
};

// Makes *dir write text (NUL-terminated) as it stands into every value.
// plainSplit is left as it is.
void SetPlainAttachDir(AttachDir* dir, const char* text);

enum class DirLookup {
  kBytes,       // *bytes, *length: what to write
  kCannotHold,  // the word's character set cannot hold the directory
  kNoMemory,    // its failure left in talk
};

// The directory's bytes for an encoded word whose character set is the
// charsetLength bytes at charset, as the word spells it (ASCII letters in
// either case name the same set; a language after a '*' is not part of
// the name). An empty name and a record without converter give the plain
// bytes. A set that no converter knows, like one that cannot hold the
// directory, gives kCannotHold: its bytes are never guessed. A conversion
// that would put a NUL into the value counts as one the set cannot hold.
// *bytes stays valid until the record is destroyed.
DirLookup AttachDirInCharset(AttachDir* dir, const char* charset, std::size_t charsetLength, const char** bytes,
                             std::size_t* length, BaseTalk* talk = nullptr);

#endif  // KVFIX_MSGBASE_ATTACH_DIR_H_
