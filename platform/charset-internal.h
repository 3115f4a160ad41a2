// What both halves of the character-set service share (charset-common.cc).
#ifndef KVFIX_PLATFORM_CHARSET_INTERNAL_H_
#define KVFIX_PLATFORM_CHARSET_INTERNAL_H_

#include <cstddef>

#include "platform/charset.h"

// True when name is a character-set name that may be handed to a
// converter: not empty, at most 63 bytes, and only ASCII letters, digits
// and "-_.:+" (so that no option of the converter, such as iconv's "//"
// suffixes, can be given through a mail).
bool IsPlainCharsetName(const char* name);

// True when a and b are equal with the ASCII letters of either in either
// case.
bool SameAsciiName(const char* a, const char* b);

// Puts a NUL-terminated heap copy of length bytes into *out. Returns
// kConverted, or kNoMemory.
CharsetResult CopyBytes(const char* bytes, std::size_t length, HeapPtr<char>* out, std::size_t* outLength);

#endif  // KVFIX_PLATFORM_CHARSET_INTERNAL_H_
