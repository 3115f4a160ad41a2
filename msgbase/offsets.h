// Offsets, lengths and buffer sizes of the record reader, the copy pass and
// the rewriting.
//
// A mail text may hold up to 4 GiB - 1 bytes, and a base any number of mails,
// so every position in a text, every length and every buffer size is held in
// 64 bits (std::uint64_t, std::int64_t, or std::size_t, which has 64 bits on
// every target): none of them wraps at 2^31 or 2^32. The functions below are
// the arithmetic that the operations share; each is exact for all arguments
// of its types.
#ifndef KVFIX_MSGBASE_OFFSETS_H_
#define KVFIX_MSGBASE_OFFSETS_H_

#include <cstdint>

#include "msgbase/message_base.h"

// Bytes of the buffer for a mail text of size bytes and its NUL.
constexpr std::uint64_t TextBufferSize(std::uint32_t size) { return std::uint64_t{size} + 1; }

// Offset in a base of the mail header after the mail whose header starts at
// recordStart and whose text has size bytes.
constexpr std::int64_t NextRecordStart(std::int64_t recordStart, std::uint32_t size) {
  return recordStart + MailHeader::kSize + std::int64_t{size};
}

// Position in a text of length bytes of what a FindText started at from
// found: from + hit, or length when hit is -1 (nothing found).
constexpr std::uint64_t MatchPosition(std::uint64_t from, std::int64_t hit, std::uint64_t length) {
  return hit < 0 ? length : from + static_cast<std::uint64_t>(hit);
}

// Characters of the Base64 text of bytes bytes, padding included.
constexpr std::uint64_t Base64TextLength(std::uint64_t bytes) { return 4 * ((bytes + 2) / 3); }

// The most bytes that chars Base64 characters decode to.
constexpr std::uint64_t DecodedLimit(std::uint64_t chars) { return chars * 3 / 4; }

// Sizes of the three file-name buffers of an encoded value of valueLength
// bytes, for an attachment directory of dirLength bytes.
constexpr std::uint64_t DecodedNameSize(std::uint64_t valueLength) { return valueLength + 1; }
constexpr std::uint64_t PrerecodedNameSize(std::uint64_t dirLength, std::uint64_t valueLength) {
  return dirLength + valueLength + 1;
}
constexpr std::uint64_t RecodedNameSize(std::uint64_t dirLength, std::uint64_t valueLength) {
  return PrerecodedNameSize(dirLength, valueLength) * 3 / 2;
}

// The most that one "X-Content-File: " value grows by when it is rewritten
// for an attachment directory of dirLength bytes. A plain value grows by at
// most dirLength. An encoded value whose Base64 texts hold L characters in
// all loses them and its words' marks, at least L + 2 bytes, and gains the
// Base64 text of at most dirLength + 3L/4 bytes and a "?=", at most
// 4 (dirLength + 3L/4 + 2) / 3 + 2 bytes: a growth of (4 dirLength + 8) / 3
// at most, never less than dirLength.
constexpr std::uint64_t ValueGrowthLimit(std::uint64_t dirLength) { return (4 * dirLength + 8) / 3; }

// A length that the new text of a text of length bytes, which holds headers
// "X-Content-File: ", cannot exceed.
constexpr std::uint64_t QuickTextBound(std::uint64_t length, std::uint64_t headers, std::uint64_t dirLength) {
  return length + headers * ValueGrowthLimit(dirLength);
}

// True when a mail's 32-bit size field can hold a text of length bytes.
constexpr bool FitsSizeField(std::uint64_t length) { return length <= UINT32_MAX; }

#endif  // KVFIX_MSGBASE_OFFSETS_H_
