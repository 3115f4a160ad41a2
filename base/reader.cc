// The record reader: signature check, one mail header and text at a time,
// decoding of the header fields and the debug dumps.
#include <cinttypes>
#include <cstdio>

#include "base/message_base.h"
#include "base/offsets.h"
#include "platform/alloc.h"
#include "platform/platform.h"

// Nonzero lets HexDump print and makes ReadMailRecord call DumpMailInfo, which does not test the
// flag itself.
int debugMode = 0;

// The counts are compared before any byte, so a short read fails here and neither array is read
// past its end. Two empty ranges match.
bool MatchBytes(const unsigned char* bytes, std::int64_t count, const unsigned char* expected,
                std::int64_t expectedCount) {
  if (count != expectedCount) return false;
  for (std::int64_t i = 0; i < count; ++i) {
    if (bytes[i] != expected[i]) return false;
  }
  return true;
}

// Each byte is widened to 32 bits before its shift, so a high byte of 0x80 or more never lands in
// the sign bit of an int. The bytes FC FF FF FF give 0xFFFFFFFC on a host of either byte order.
std::uint32_t ReadUInt32LE(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The inverse of ReadUInt32LE: 0x01020304 is stored as 04 03 02 01.
void WriteUInt32LE(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
}

void HexDump(const unsigned char* bytes, std::int32_t count) {
  if (!debugMode) return;
  for (std::int32_t i = 0; i < count; ++i) std::printf("%02x ", bytes[i]);
  std::printf("\n");
}

// Rewinds first, so the answer does not depend on where the stream stood. A match leaves it at
// offset 4, where CopyHeaderBlock goes on to read the header length. False also covers a failed
// seek or read; CheckSignature asks ferror to tell a read error from a wrong signature.
bool IsMessageBase(std::FILE* stream) {
  if (SeekStream(stream, 0) != 0) return false;
  unsigned char bytes[4];
  std::size_t n = std::fread(bytes, 1, sizeof bytes, stream);
  return MatchBytes(bytes, static_cast<std::int64_t>(n), BaseSignature, 4);
}

// The caller must supply at least five readable bytes, since no length is passed in.
bool IsMailHeader(const unsigned char* bytes) { return MatchBytes(bytes, 5, MailSignature, 5); }

// Overwrites all eight fields, one per bit: 0x12 sets read and hasAttachments and clears the other
// six.
void DecodeMailFlags(MailRecord* record, unsigned char flags) {
  MailInfo& info = record->info;
  info.deleted = (flags & 0x01) != 0;
  info.read = (flags & 0x02) != 0;
  info.answered = (flags & 0x04) != 0;
  info.parked = (flags & 0x08) != 0;
  info.hasAttachments = (flags & 0x10) != 0;
  info.hasDeletedAttachments = (flags & 0x20) != 0;
  info.flagged = (flags & 0x40) != 0;
  info.forwarded = (flags & 0x80) != 0;
}

// Only sets the two priority fields and never clears them, so it relies on a zeroed record.
// 0xFFFFFFFC is -4 when read as signed, which is also how it is returned; values other than 5 and
// -4 leave both fields as they were.
std::int32_t DecodePriority(MailRecord* record, const unsigned char* bytes) {
  std::uint32_t value = ReadUInt32LE(bytes);
  if (value == 5u) record->info.highPriority = 1;
  if (value == 0xFFFFFFFCu) record->info.lowPriority = 1;
  return static_cast<std::int32_t>(value);
}

namespace {

// Parses a header into a new record; *noMemory tells a failed allocation
// from an unknown signature when null comes back.
MailRecord* ParseHeader(const unsigned char* bytes, bool* noMemory) {
  *noMemory = false;
  // Zeroing matters beyond the decoded fields: header and text start out null, so FreeMailRecord
  // can take a record whose text was never read.
  auto* record = static_cast<MailRecord*>(AllocZeroed(sizeof(MailRecord)));
  if (record == nullptr) {
    std::printf("Can't alloc %d bytes for mail record\n", static_cast<int>(sizeof(MailRecord)));
    *noMemory = true;
    return nullptr;
  }
  if (!IsMailHeader(bytes)) {
    std::printf("Your KVB file has a currently unknown mail header. Please contact the authors.\n");
    FreeBytes(record);
    return nullptr;
  }
  MailInfo& info = record->info;
  info.received = ReadUInt32LE(bytes + MailHeader::kReceived);
  // Two bytes, low one first: 0x34 0x12 gives 52 + 256 * 18 = 4660.
  info.id = bytes[MailHeader::kId] + 256 * bytes[MailHeader::kId + 1];
  DecodeMailFlags(record, bytes[MailHeader::kFlags]);
  info.colorGroup = ReadUInt32LE(bytes + MailHeader::kColorGroup);
  DecodePriority(record, bytes + MailHeader::kPriority);
  info.size = ReadUInt32LE(bytes + MailHeader::kTextSize);
  return record;
}

}  // namespace

// The record does not take over bytes: its header and text stay null. Null comes back both for a
// failed allocation and for an unknown signature.
MailRecord* ParseMailHeader(const unsigned char* bytes) {
  bool noMemory;
  return ParseHeader(bytes, &noMemory);
}

void DumpMailInfo(const MailRecord* record) {
  const MailInfo& info = record->info;
  std::printf("id is: %d\n", static_cast<int>(info.id));
  std::printf("received: %lu\n", static_cast<unsigned long>(info.received));
  std::printf("color group: %x\n", static_cast<unsigned>(info.colorGroup));
  std::printf("size is: %lu bytes\n", static_cast<unsigned long>(info.size));
  if (info.deleted) std::printf("  deleted\n");
  if (info.read) std::printf("  read\n");
  if (info.answered) std::printf("  answered\n");
  if (info.parked) std::printf("  parked\n");
  if (info.hasAttachments) std::printf("  has attachements\n");
  if (info.hasDeletedAttachments) std::printf("  has deleted attachements\n");
  if (info.flagged) std::printf("  flagged\n");
  if (info.forwarded) std::printf("  forwarded\n");
  if (info.highPriority) std::printf("  high priority\n");
  if (info.lowPriority) std::printf("  low priority\n");
  std::printf("\n");
}

// Hands the caller a buffer to release with FreeBytes, or null with the reason in *outcome;
// outcome itself may be null.
unsigned char* ReadMailHeader(std::FILE* stream, HeaderRead* outcome) {
  HeaderRead ignored;
  if (outcome == nullptr) outcome = &ignored;
  auto* buffer = static_cast<unsigned char*>(AllocBytes(MailHeader::kSize));
  if (buffer == nullptr) {
    std::printf("Can't alloc %d bytes for mail header\n", MailHeader::kSize);
    *outcome = HeaderRead::kNoMemory;
    return nullptr;
  }
  std::size_t n = std::fread(buffer, 1, MailHeader::kSize, stream);
  // Only a file that stops exactly between two mails ends normally. A remainder of, say, 20 bytes
  // goes on to the short-header case below.
  if (n == 0 && std::feof(stream) && !std::ferror(stream)) {
    FreeBytes(buffer);
    std::printf("end of file reached!\n");
    *outcome = HeaderRead::kEnd;
    return nullptr;
  }
  // Tested before the byte count, so that a failing read is not reported as a corrupt base.
  if (std::ferror(stream)) {
    FreeBytes(buffer);
    *outcome = HeaderRead::kReadError;
    return nullptr;
  }
  // Runs before the length check, so a debug run also shows the bytes of a truncated header.
  HexDump(buffer, static_cast<std::int32_t>(n));
  if (n < static_cast<std::size_t>(MailHeader::kSize)) {
    FreeBytes(buffer);
    std::printf(
        "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the program could only read "
        "%d bytes!\n",
        static_cast<int>(n));
    *outcome = HeaderRead::kShort;
    return nullptr;
  }
  *outcome = HeaderRead::kHeader;
  return buffer;
}

// The header and text go first, because their pointers are stored in the record.
void FreeMailRecord(MailRecord* record) {
  if (record == nullptr) return;
  FreeBytes(record->header);
  FreeBytes(record->text);
  FreeBytes(record);
}

namespace {

// The largest mail text that is read without first comparing its size with
// what is left of the file.
constexpr std::uint32_t kUncheckedText = 1 << 20;

// Prints the line for a mail text shorter than its header says.
void ReportShortText(std::uint32_t size, std::uint64_t got) {
  std::printf(
      "KVB file seems to be corrupt! Size of mail was supposed to be %lu bytes but the program could only read %d "
      "bytes!\n",
      static_cast<unsigned long>(size), static_cast<int>(got));
}

}  // namespace

// The caller owns the returned record and releases it with FreeMailRecord. *why is written only
// when null comes back. After a failure the stream may stand in the middle of a mail, which is why
// KeepUnreadableTail seeks back to the start of that mail before copying.
MailRecord* ReadMailRecord(std::FILE* stream, RecordEnd* why) {
  RecordEnd ignored;
  if (why == nullptr) why = &ignored;

  HeaderRead headerRead;
  unsigned char* header = ReadMailHeader(stream, &headerRead);
  if (header == nullptr) {
    switch (headerRead) {
      case HeaderRead::kEnd: *why = RecordEnd::kEnd; break;
      case HeaderRead::kReadError: *why = RecordEnd::kReadError; break;
      case HeaderRead::kNoMemory: *why = RecordEnd::kNoMemory; break;
      // A truncated header lands here and counts as corrupt, which lets CopyMails keep its bytes
      // as part of the unreadable tail.
      default: *why = RecordEnd::kCorrupt; break;
    }
    return nullptr;
  }

  bool noMemory;
  MailRecord* record = ParseHeader(header, &noMemory);
  if (record == nullptr) {
    FreeBytes(header);
    *why = noMemory ? RecordEnd::kNoMemory : RecordEnd::kCorrupt;
    return nullptr;
  }
  // From here the record owns the header, so the later failures release both through
  // FreeMailRecord.
  record->header = header;
  if (debugMode) DumpMailInfo(record);

  const std::uint32_t size = record->info.size;
  // Must come to at least size + 1, because a NUL is stored at text[size] below. Kept in 64 bits,
  // since 0xFFFFFFFF + 1 would wrap to 0 in 32.
  const std::uint64_t bufferSize = TextBufferSize(size);

  // A text longer than what is left of the file is cut short: report the
  // bytes that exist without taking a buffer for bytes that do not. A text
  // of at most kUncheckedText bytes is read without asking the file first (a
  // system call per mail): a short read then reports the same bytes, and its
  // buffer is small.
  std::int64_t left = size > kUncheckedText ? StreamBytesLeft(stream) : -1;
  // A negative left means the remainder was not asked for or is not known, and the read itself
  // then decides. With a size of 2,000,000 and 1,500,000 bytes left the mail is refused here; an
  // exact fit passes.
  if (left >= 0 && static_cast<std::uint64_t>(left) < size) {
    ReportShortText(size, static_cast<std::uint64_t>(left));
    FreeMailRecord(record);
    *why = RecordEnd::kCorrupt;
    return nullptr;
  }

  record->text = static_cast<char*>(AllocBytes(static_cast<std::size_t>(bufferSize)));
  if (record->text == nullptr) {
    std::printf("Can't alloc %llu bytes for mail text\n", static_cast<unsigned long long>(bufferSize));
    FreeMailRecord(record);
    *why = RecordEnd::kNoMemory;
    return nullptr;
  }
  // An empty text needs no read: n is 0, equals size, and the record is returned with an empty
  // string.
  std::size_t n = size == 0 ? 0 : std::fread(record->text, 1, size, stream);
  record->text[size] = '\0';
  if (n == size) return record;

  // A short count alone does not tell why: a stream error ends the whole pass, while a file that
  // simply stops is treated as an unreadable tail.
  if (std::ferror(stream)) {
    *why = RecordEnd::kReadError;
  } else {
    ReportShortText(size, n);
    *why = RecordEnd::kCorrupt;
  }
  FreeMailRecord(record);
  return nullptr;
}
