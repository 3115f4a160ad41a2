// Character sets of the attachment directory: which characters a text of
// the command line holds, and its bytes in the character sets that mail
// values are written in.
//
// Calling sequence: SettleArgumentText once for the text, after the
// options; then PlainValueBytes for the plain values and BytesInCharset for
// each character set an encoded word names.
//
// The characters of a text are known when its bytes are valid in the
// character set of the command line: on POSIX the locale's (LC_CTYPE, taken
// from the environment), unless that is plain ASCII (the C locale); on
// Windows UTF-8, in which the program receives its wide command line. The
// bytes of a text whose characters are not known are only ever used as they
// stand.
//
// A conversion never puts a replacement or a look-alike ("best fit")
// character in place of one that the target cannot hold: it answers
// kCannotHold instead.
//
// Error handling: results are CharsetResult; kNoMemory when a buffer (or
// the system's converter) could not be had. Nothing here prints.
#ifndef KVFIX_PLATFORM_CHARSET_H_
#define KVFIX_PLATFORM_CHARSET_H_

#include <cstddef>

#include "platform/alloc.h"

enum class CharsetResult {
  kConverted,       // *out holds the bytes
  kCannotHold,      // the target cannot hold every character of the text
  kUnknownCharset,  // the platform has no converter for the target's name
  kNoMemory,
};

// A text of the command line and what is known of its characters.
struct ArgumentText {
  const char* bytes = nullptr;  // as given, NUL-terminated
  std::size_t length = 0;
  bool known = false;     // its bytes are valid in charset (and charset is not plain ASCII)
  char charset[64] = {};  // the command line's character set, as the system names it
};

// Fills *text for bytes (NUL-terminated, as the command line gave them).
// Returns kConverted, or kNoMemory when the check of its bytes found no
// memory (*text then holds them as not known).
CharsetResult SettleArgumentText(const char* bytes, ArgumentText* text);

// True when every byte of text is below 0x80.
bool IsAsciiText(const char* bytes, std::size_t length);

// The bytes of a plain value: on POSIX the text as given; on Windows the
// text in the ANSI code page, kCannotHold when that cannot hold it or the
// text is no UTF-8 (which, from the UTF-16 command line, means a lone
// surrogate). *out receives a NUL-terminated heap copy and *outLength its
// length.
CharsetResult PlainValueBytes(const ArgumentText& text, HeapPtr<char>* out, std::size_t* outLength);

// The code page of plain values: the ANSI code page on Windows, 0 on POSIX.
unsigned PlainValueCodePage();

// The bytes of the text (its characters known) in the character set named
// charset (NUL-terminated, ASCII letters in either case): iconv on POSIX, a
// table of names and code pages on Windows. kUnknownCharset for a name the
// platform has no converter for (or one that holds anything but letters,
// digits and "-_.:+"). *out receives a NUL-terminated heap copy and
// *outLength its length.
CharsetResult BytesInCharset(const ArgumentText& text, const char* charset, HeapPtr<char>* out, std::size_t* outLength);

#endif  // KVFIX_PLATFORM_CHARSET_H_
