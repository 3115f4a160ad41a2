// The message base file format ("messages.kvb") and its record reader.
//
// A base is a header block (BaseHeader) followed by mails, each a 48-byte
// MailHeader and its text. All integers are little-endian. The reader works
// on a binary input stream owned by the copy pass and keeps no state.
#ifndef KVFIX_MSGBASE_MESSAGE_BASE_H_
#define KVFIX_MSGBASE_MESSAGE_BASE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "msgbase/talk.h"

inline constexpr unsigned char BaseSignature[4] = {0x20, 0x06, 0x79, 0x19};
inline constexpr unsigned char MailSignature[5] = {0x21, 0x09, 0x70, 0x19, 0x30};

// The base header block at offset 0: signature, then its own length.
struct BaseHeader {
  unsigned char signature[4];
  std::int32_t headerSize;  // length of the whole block; the first mail starts here
};

// Byte offsets inside the 48-byte header before every mail text, which
// starts with MailSignature.
struct MailHeader {
  static constexpr int kSize = 48;
  static constexpr int kCrc = 8;          // unsigned 32-bit
  static constexpr int kReceived = 12;    // unsigned 32-bit
  static constexpr int kId = 16;          // unsigned 16-bit
  static constexpr int kFlags = 20;       // 8 bits
  static constexpr int kColorGroup = 28;  // unsigned 32-bit
  static constexpr int kPriority = 32;    // signed 32-bit
  static constexpr int kTextSize = 36;    // unsigned 32-bit
};

// The decoded fields of a mail header.
struct MailInfo {
  std::int32_t id;
  std::uint32_t size;
  std::uint32_t received;
  std::uint32_t colorGroup;
  std::int32_t deleted;
  std::int32_t read;
  std::int32_t answered;
  std::int32_t parked;
  std::int32_t hasAttachments;
  std::int32_t hasDeletedAttachments;
  std::int32_t flagged;
  std::int32_t forwarded;
  std::int32_t highPriority;
  std::int32_t lowPriority;

  bool operator==(const MailInfo&) const = default;
};

// One mail in memory: its decoded fields, its raw header bytes and its text
// (info.size bytes and a terminating NUL). Owns header and text; all three
// blocks come from AllocBytes/AllocZeroed and go back with FreeMailRecord.
struct MailRecord {
  MailInfo info;
  unsigned char* header;
  char* text;
};

// True when count equals expectedCount and every byte matches.
bool MatchBytes(const unsigned char* bytes, std::int64_t count, const unsigned char* expected,
                std::int64_t expectedCount);

// Returns the little-endian 32-bit value at bytes.
std::uint32_t ReadUInt32LE(const unsigned char* bytes);

// Stores value little-endian at bytes.
void WriteUInt32LE(unsigned char* bytes, std::uint32_t value);

// True when the stream starts with BaseSignature. Seeks to 0, reads up to 4
// bytes and leaves the stream after them.
bool IsMessageBase(std::FILE* stream);

// How reading one mail ended.
enum class RecordEnd {
  kMail,       // a complete mail was read
  kEnd,        // clean end of the base; kEndOfFile told
  kCorrupt,    // unknown header, short header or mail text cut short; its note told
  kReadError,  // the stream reported an error
  kNoMemory,   // a reader buffer could not be had; its failure left in talk
};

// Reads the next mail: its 48 header bytes, their decoded fields and its
// text. When talk wants them, the header bytes and the fields are told too
// (kHeaderBytes, kMailInfo). Returns the record, or null; *why (when not
// null) tells the caller how the read ended.
MailRecord* ReadMailRecord(std::FILE* stream, RecordEnd* why = nullptr, BaseTalk* talk = nullptr);

// The steps of ReadMailRecord, for a reader of its own (the copy pass reads
// its mails in place from a buffer of many of them):
// CheckMailHeaderLength takes the n header bytes read at a mail's start
// (n > 0), tells them as a debug note, and answers kCorrupt after kShortHeader
// when they are fewer than 48; DecodeMailHeader checks the mail signature
// (kCorrupt after kUnknownHeader) and decodes the fields into *info, which it
// tells as a debug note; TellShortText tells kShortText of a mail text of
// size bytes of which only got exist.
RecordEnd CheckMailHeaderLength(const unsigned char* bytes, std::size_t n, BaseTalk* talk);
RecordEnd DecodeMailHeader(const unsigned char* bytes, MailInfo* info, BaseTalk* talk);
void TellShortText(BaseTalk* talk, std::uint32_t size, std::uint64_t got);

// The largest mail text that is read without first comparing its size with
// what is left of the file.
inline constexpr std::uint32_t kUncheckedText = 1 << 20;

// Releases a record's header bytes, its text and the record; null is ignored.
void FreeMailRecord(MailRecord* record);

// Holds a record until it is handed over or released with FreeMailRecord.
struct MailRecordFreer {
  void operator()(MailRecord* record) const { FreeMailRecord(record); }
};
using MailRecordPtr = std::unique_ptr<MailRecord, MailRecordFreer>;

#endif  // KVFIX_MSGBASE_MESSAGE_BASE_H_
