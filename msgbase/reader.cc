// The record reader: signature check, one mail header and text at a time,
// decoding of the header fields and the notes of the debug dumps.
#include <cstdio>
#include <memory>

#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"
#include "platform/stream.h"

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

// Tells the count bytes read at a mail's start, when the debug notes are
// wanted.
void HexDump(const unsigned char* bytes, std::size_t count, BaseTalk* talk) {
  if (!TellsDebug(talk)) return;
  BaseNote note{.kind = BaseNoteKind::kHeaderBytes};
  note.bytes = {reinterpret_cast<const char*>(bytes), count};
  Tell(talk, note);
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

}  // namespace

RecordEnd CheckMailHeaderLength(const unsigned char* bytes, std::size_t n, BaseTalk* talk) {
  HexDump(bytes, n, talk);
  if (n < static_cast<std::size_t>(MailHeader::kSize)) {
    Tell(talk, {.kind = BaseNoteKind::kShortHeader, .count = static_cast<long long>(n)});
    return RecordEnd::kCorrupt;
  }
  return RecordEnd::kMail;
}

RecordEnd DecodeMailHeader(const unsigned char* bytes, MailInfo* info, BaseTalk* talk) {
  if (!IsMailHeader(bytes)) {
    Tell(talk, {.kind = BaseNoteKind::kUnknownHeader});
    return RecordEnd::kCorrupt;
  }
  info->received = ReadUInt32LE(bytes + MailHeader::kReceived);
  info->id = bytes[MailHeader::kId] + 256 * bytes[MailHeader::kId + 1];
  DecodeMailFlags(info, bytes[MailHeader::kFlags]);
  info->colorGroup = ReadUInt32LE(bytes + MailHeader::kColorGroup);
  DecodePriority(info, bytes + MailHeader::kPriority);
  info->size = ReadUInt32LE(bytes + MailHeader::kTextSize);
  if (TellsDebug(talk)) Tell(talk, {.kind = BaseNoteKind::kMailInfo, .info = info});
  return RecordEnd::kMail;
}

void TellShortText(BaseTalk* talk, std::uint32_t size, std::uint64_t got) {
  Tell(talk, {.kind = BaseNoteKind::kShortText, .count = static_cast<long long>(got), .size = size});
}

namespace {

// Reads the 48 header bytes into a new buffer *header.
RecordEnd ReadHeaderBytes(std::FILE* stream, HeapPtr<unsigned char>* header, BaseTalk* talk) {
  header->reset(static_cast<unsigned char*>(AllocBytes(MailHeader::kSize)));
  if (!*header) {
    LeaveFailure(talk, {.kind = BaseNoteKind::kNoMemory, .count = MailHeader::kSize, .buffer = "mail header"});
    return RecordEnd::kNoMemory;
  }
  const std::size_t n = std::fread(header->get(), 1, MailHeader::kSize, stream);
  if (n == 0 && std::feof(stream) && !std::ferror(stream)) {
    Tell(talk, {.kind = BaseNoteKind::kEndOfFile});
    return RecordEnd::kEnd;
  }
  if (std::ferror(stream)) return RecordEnd::kReadError;
  return CheckMailHeaderLength(header->get(), n, talk);
}

// Makes a new record *record of the header bytes, which it then owns, and
// decodes their fields.
RecordEnd DecodeHeader(HeapPtr<unsigned char>* header, MailRecordPtr* record, BaseTalk* talk) {
  record->reset(static_cast<MailRecord*>(AllocZeroed(sizeof(MailRecord))));
  if (!*record) {
    LeaveFailure(talk, {.kind = BaseNoteKind::kNoMemory, .count = sizeof(MailRecord), .buffer = "mail record"});
    return RecordEnd::kNoMemory;
  }
  const RecordEnd end = DecodeMailHeader(header->get(), &(*record)->info, talk);
  if (end == RecordEnd::kMail) (*record)->header = header->release();
  return end;
}

// Reads the record's text of info.size bytes into a new buffer and ends it
// with a NUL.
RecordEnd ReadText(std::FILE* stream, MailRecord* record, BaseTalk* talk) {
  const std::uint32_t size = record->info.size;
  // A text longer than what is left of the file is cut short: report the
  // bytes that exist without taking a buffer for bytes that do not. A text
  // of at most kUncheckedText bytes is read without asking the file first (a
  // system call per mail): a short read then reports the same bytes, and its
  // buffer is small.
  const std::int64_t left = size > kUncheckedText ? StreamBytesLeft(stream) : -1;
  if (left >= 0 && static_cast<std::uint64_t>(left) < size) {
    TellShortText(talk, size, static_cast<std::uint64_t>(left));
    return RecordEnd::kCorrupt;
  }
  const std::uint64_t bufferSize = TextBufferSize(size);
  record->text = static_cast<char*>(AllocBytes(static_cast<std::size_t>(bufferSize)));
  if (record->text == nullptr) {
    LeaveFailure(talk, {.kind = BaseNoteKind::kNoMemoryWide, .size = bufferSize, .buffer = "mail text"});
    return RecordEnd::kNoMemory;
  }
  const std::size_t n = size == 0 ? 0 : std::fread(record->text, 1, size, stream);
  record->text[size] = '\0';
  if (n == size) return RecordEnd::kMail;
  if (std::ferror(stream)) return RecordEnd::kReadError;
  TellShortText(talk, size, n);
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

MailRecord* ReadMailRecord(std::FILE* stream, RecordEnd* why, BaseTalk* talk) {
  RecordEnd ignored;
  if (why == nullptr) why = &ignored;
  HeapPtr<unsigned char> header;
  MailRecordPtr record;
  *why = ReadHeaderBytes(stream, &header, talk);
  if (*why == RecordEnd::kMail) *why = DecodeHeader(&header, &record, talk);
  if (*why == RecordEnd::kMail) *why = ReadText(stream, record.get(), talk);
  return *why == RecordEnd::kMail ? record.release() : nullptr;
}
