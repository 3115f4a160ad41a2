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

// True when the bytes, in the character set charset (NUL-terminated; ""
// for plain values), read as the ASCII characters they are: every byte is
// below 0x80 and the set is none of the seven-bit ones that shift into
// other characters (ISO-2022, HZ, UTF-7).
bool ReadsAsAscii(const char* charset, const char* bytes, std::size_t length);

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

// Writes the name of the character set of plain values, NUL-terminated,
// into name (capacity bytes): on Windows "cp" and the ANSI code page
// ("cp932"); on POSIX the codeset of the environment's locale (LC_CTYPE,
// "SHIFT_JIS" for ja_JP.SJIS), "" for plain ASCII (the C locale) or when
// it does not fit.
void PlainValueCharset(char* name, std::size_t capacity);

// The bytes of an attachment's file name as the attachment folder's
// listing names it on this machine, for the names of a value in charset
// (NUL-terminated as the word spells it; "" for a plain value): on Windows
// UTF-8 (the listing's form), from the ANSI code page for a plain name; on
// POSIX the locale's character set, a plain name as it stands (the C
// locale: raw bytes; an encoded name there goes into UTF-8). kCannotHold
// when the bytes are no text of that set or the target lacks a character,
// kUnknownCharset for a name without converter; *out receives a
// NUL-terminated heap copy and *outLength its length, except where the
// bytes stand as they are: then *out is left empty (and nothing is
// allocated), *outLength is length.
CharsetResult NameAsListed(const char* charset, const char* bytes, std::size_t length, HeapPtr<char>* out,
                           std::size_t* outLength);

// The bytes of a value in charset ("" for plain values and the text around
// encoded words) as a line for a console shows them: on Windows UTF-8,
// converted from that character set (the ANSI code page for ""), which the
// console output turns into UTF-16; kUnknownCharset on POSIX, where a
// terminal reads the bytes as they stand, and for a set without converter;
// kCannotHold when the bytes are no text of that set.
CharsetResult ValueTextForConsole(const char* charset, const char* bytes, std::size_t length, HeapPtr<char>* out,
                                  std::size_t* outLength);

#endif  // KVFIX_PLATFORM_CHARSET_H_
