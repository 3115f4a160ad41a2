// Where the name part of an attachment path begins: at its last backslash
// character. In the double-byte character sets of Windows whose second
// bytes include 0x5C (Shift_JIS, GBK, GB18030, Big5), a 0x5C that follows
// a lead byte is the second half of a character (the 0x95 0x5C of "表" in
// Shift_JIS) and no backslash; in every other character set, and in UTF-8,
// every 0x5C byte is one.
//
// One splitter serves the rewriting, the dry run's preview and the check:
// plain values are split by the rule of the character set they are written
// in (the ANSI code page on Windows, the locale's on POSIX), an encoded
// word by the rule of the character set it names.
//
// A lead byte takes the byte after it into its character, whatever that
// byte is (as the system's CharNext does), and in GB18030 a lead byte
// followed by a digit, a lead-range byte and a digit makes one character of
// four bytes.
#ifndef KVFIX_MSGBASE_NAME_SPLIT_H_
#define KVFIX_MSGBASE_NAME_SPLIT_H_

#include <cstddef>

enum class NameSplit {
  kBytes,     // every 0x5C byte is a backslash
  kShiftJis,  // Shift_JIS, cp932, windows-31j
  kGbk,       // GBK, cp936 (and GB2312, which mail often writes for GBK)
  kGb18030,   // GB18030, with its four-byte characters
  kBig5,      // Big5, cp950, Big5-HKSCS
};

// The rule of the character set named by the length bytes at name (ASCII
// letters in either case; a language after a '*' is not part of the name).
// Unknown names, single-byte sets and UTF-8 split by bytes.
NameSplit SplitOfCharset(const char* name, std::size_t length);

// Returns the position of the last byte c in [from, end) of bytes, or end
// when there is none.
std::size_t FindLastByte(const char* bytes, std::size_t from, std::size_t end, char c);

// Returns the position of the last backslash character in [from, end) of
// bytes, or end when there is none. from must be the start of a character
// (a value's start, after its blank, always is). Linear in end - from.
std::size_t FindLastBackslashChar(NameSplit split, const char* bytes, std::size_t from, std::size_t end);

#endif  // KVFIX_MSGBASE_NAME_SPLIT_H_
