// The record reader: signature check, one mail header and text at a time,
// decoding of the header fields and the debug dumps.
#include <cstdio>
#include <memory>

#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "platform/alloc.h"
#include "platform/stream.h"
#include "report/report.h"

bool MatchBytes(const unsigned char* bytes, std::int64_t count, const unsigned char* expected,
                std::int64_t expectedCount) {
  if (count != expectedCount) return false;
  for (std::int64_t i = 0; i < count; ++i) {
    if (bytes[i] != expected[i]) return false;
  }
  return true;
}

std::uint32_t ReadUInt32LE(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void WriteUInt32LE(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFu);
}

namespace {

// Prints count bytes as "%02x " and a line end, in debug mode only.
void HexDump(const unsigned char* bytes, std::size_t count) {
  if (!DebugMode()) return;
  for (std::size_t i = 0; i < count; ++i) ReportDebug("%02x ", bytes[i]);
  ReportDebug("\n");
}

bool IsMailHeader(const unsigned char* bytes) { return MatchBytes(bytes, 5, MailSignature, 5); }

// Sets the eight flag fields from the flags byte.
void DecodeMailFlags(MailInfo* info, unsigned char flags) {
  info->deleted = (flags & 0x01) != 0;
  info->read = (flags & 0x02) != 0;
  info->answered = (flags & 0x04) != 0;
  info->parked = (flags & 0x08) != 0;
  info->hasAttachments = (flags & 0x10) != 0;
  info->hasDeletedAttachments = (flags & 0x20) != 0;
  info->flagged = (flags & 0x40) != 0;
  info->forwarded = (flags & 0x80) != 0;
}

// Sets highPriority or lowPriority from the priority value at bytes.
void DecodePriority(MailInfo* info, const unsigned char* bytes) {
  const std::uint32_t value = ReadUInt32LE(bytes);
  if (value == 5u) info->highPriority = 1;
  if (value == 0xFFFFFFFCu) info->lowPriority = 1;
}

// Prints the MailInfo lines of a record (in debug mode).
void DumpMailInfo(const MailInfo& info) {
  ReportDebug("id is: %d\n", static_cast<int>(info.id));
  ReportDebug("received: %lu\n", static_cast<unsigned long>(info.received));
  ReportDebug("color group: %x\n", static_cast<unsigned>(info.colorGroup));
  ReportDebug("size is: %lu bytes\n", static_cast<unsigned long>(info.size));
  if (info.deleted) ReportDebug("  deleted\n");
  if (info.read) ReportDebug("  read\n");
  if (info.answered) ReportDebug("  answered\n");
  if (info.parked) ReportDebug("  parked\n");
  if (info.hasAttachments) ReportDebug("  has attachements\n");
  if (info.hasDeletedAttachments) ReportDebug("  has deleted attachements\n");
  if (info.flagged) ReportDebug("  flagged\n");
  if (info.forwarded) ReportDebug("  forwarded\n");
  if (info.highPriority) ReportDebug("  high priority\n");
  if (info.lowPriority) ReportDebug("  low priority\n");
  ReportDebug("\n");
}

}  // namespace

RecordEnd CheckMailHeaderLength(const unsigned char* bytes, std::size_t n) {
  HexDump(bytes, n);
  if (n < static_cast<std::size_t>(MailHeader::kSize)) {
    ReportOut(
        "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the program could only read "
        "%d bytes!\n",
        static_cast<int>(n));
    return RecordEnd::kCorrupt;
  }
  return RecordEnd::kMail;
}

RecordEnd DecodeMailHeader(const unsigned char* bytes, MailInfo* info) {
  if (!IsMailHeader(bytes)) {
    ReportOut("Your KVB file has a currently unknown mail header. Please contact the authors.\n");
    return RecordEnd::kCorrupt;
  }
  info->received = ReadUInt32LE(bytes + MailHeader::kReceived);
  info->id = bytes[MailHeader::kId] + 256 * bytes[MailHeader::kId + 1];
  DecodeMailFlags(info, bytes[MailHeader::kFlags]);
  info->colorGroup = ReadUInt32LE(bytes + MailHeader::kColorGroup);
  DecodePriority(info, bytes + MailHeader::kPriority);
  info->size = ReadUInt32LE(bytes + MailHeader::kTextSize);
  if (DebugMode()) DumpMailInfo(*info);
  return RecordEnd::kMail;
}

void ReportShortText(std::uint32_t size, std::uint64_t got) {
  ReportOut(
      "KVB file seems to be corrupt! Size of mail was supposed to be %lu bytes but the program could only read %d "
      "bytes!\n",
      static_cast<unsigned long>(size), static_cast<int>(got));
}

namespace {

// Reads the 48 header bytes into a new buffer *header.
RecordEnd ReadHeaderBytes(std::FILE* stream, HeapPtr<unsigned char>* header) {
  header->reset(static_cast<unsigned char*>(AllocBytes(MailHeader::kSize)));
  if (!*header) {
    ReportOut("Can't alloc %d bytes for mail header\n", MailHeader::kSize);
    return RecordEnd::kNoMemory;
  }
  const std::size_t n = std::fread(header->get(), 1, MailHeader::kSize, stream);
  if (n == 0 && std::feof(stream) && !std::ferror(stream)) {
    ReportOut("end of file reached!\n");
    return RecordEnd::kEnd;
  }
  if (std::ferror(stream)) return RecordEnd::kReadError;
  return CheckMailHeaderLength(header->get(), n);
}

// Makes a new record *record of the header bytes, which it then owns, and
// decodes their fields.
RecordEnd DecodeHeader(HeapPtr<unsigned char>* header, MailRecordPtr* record) {
  record->reset(static_cast<MailRecord*>(AllocZeroed(sizeof(MailRecord))));
  if (!*record) {
    ReportOut("Can't alloc %d bytes for mail record\n", static_cast<int>(sizeof(MailRecord)));
    return RecordEnd::kNoMemory;
  }
  const RecordEnd end = DecodeMailHeader(header->get(), &(*record)->info);
  if (end == RecordEnd::kMail) (*record)->header = header->release();
  return end;
}

// Reads the record's text of info.size bytes into a new buffer and ends it
// with a NUL.
RecordEnd ReadText(std::FILE* stream, MailRecord* record) {
  const std::uint32_t size = record->info.size;
  // A text longer than what is left of the file is cut short: report the
  // bytes that exist without taking a buffer for bytes that do not. A text
  // of at most kUncheckedText bytes is read without asking the file first (a
  // system call per mail): a short read then reports the same bytes, and its
  // buffer is small.
  const std::int64_t left = size > kUncheckedText ? StreamBytesLeft(stream) : -1;
  if (left >= 0 && static_cast<std::uint64_t>(left) < size) {
    ReportShortText(size, static_cast<std::uint64_t>(left));
    return RecordEnd::kCorrupt;
  }
  const std::uint64_t bufferSize = TextBufferSize(size);
  record->text = static_cast<char*>(AllocBytes(static_cast<std::size_t>(bufferSize)));
  if (record->text == nullptr) {
    ReportOut("Can't alloc %llu bytes for mail text\n", static_cast<unsigned long long>(bufferSize));
    return RecordEnd::kNoMemory;
  }
  const std::size_t n = size == 0 ? 0 : std::fread(record->text, 1, size, stream);
  record->text[size] = '\0';
  if (n == size) return RecordEnd::kMail;
  if (std::ferror(stream)) return RecordEnd::kReadError;
  ReportShortText(size, n);
  return RecordEnd::kCorrupt;
}

}  // namespace

bool IsMessageBase(std::FILE* stream) {
  if (SeekStream(stream, 0) != 0) return false;
  unsigned char bytes[4];
  std::size_t n = std::fread(bytes, 1, sizeof bytes, stream);
  return MatchBytes(bytes, static_cast<std::int64_t>(n), BaseSignature, 4);
}

void FreeMailRecord(MailRecord* record) {
  if (record == nullptr) return;
  FreeBytes(record->header);
  FreeBytes(record->text);
  FreeBytes(record);
}

MailRecord* ReadMailRecord(std::FILE* stream, RecordEnd* why) {
  RecordEnd ignored;
  if (why == nullptr) why = &ignored;
  HeapPtr<unsigned char> header;
  MailRecordPtr record;
  *why = ReadHeaderBytes(stream, &header);
  if (*why == RecordEnd::kMail) *why = DecodeHeader(&header, &record);
  if (*why == RecordEnd::kMail) *why = ReadText(stream, record.get());
  return *why == RecordEnd::kMail ? record.release() : nullptr;
}
