#include "engine/base_lines.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "msgbase/message_base.h"
#include "platform/error.h"
#include "report/report.h"

namespace {

// A length for a "%.*s" of a span that may be longer than an int.
int PrintLength(std::size_t length) { return static_cast<int>(std::min<std::size_t>(length, INT_MAX)); }

void PrintHeaderBytes(const BaseNote& note) {
  for (const char byte : note.bytes) ReportDebug("%02x ", static_cast<unsigned char>(byte));
  ReportDebug("\n");
}

void PrintMailInfo(const MailInfo& info) {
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

void PrintSizeAndCrc(const BaseNote& note) {
  ReportDebug("Size: old - %d, new - %d\n", static_cast<int>(note.size), static_cast<int>(note.count));
  ReportDebug("Old CRC32:%lX   New CRC32:%lX\n", static_cast<unsigned long>(note.stored),
              static_cast<unsigned long>(note.computed));
}

// The lines of a value kept as it stands: its bytes, in the character set
// of plain values around its words, as a console shows them.
void PrintCharsetKept(const BaseNote& note) {
  const ShownValue shown = ValueForOutput({}, note.bytes);
  ReportOut("Can't write the attachment directory in charset %.*s, value kept: %.*s\n",
            PrintLength(note.charset.size()), note.charset.data(), PrintLength(shown.text.size()), shown.text.data());
}

// The lines told while a base is read.
void PrintReadingNote(const BaseNote& note) {
  switch (note.kind) {
    case BaseNoteKind::kIsBase: ReportOut("It is a KVB file\n"); break;
    case BaseNoteKind::kHeaderSize: ReportOut("Header size is %d\n", static_cast<int>(note.count)); break;
    case BaseNoteKind::kEndOfFile: ReportOut("end of file reached!\n"); break;
    case BaseNoteKind::kShortHeader:
      ReportOut(
          "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the program could only read "
          "%d bytes!\n",
          static_cast<int>(note.count));
      break;
    case BaseNoteKind::kUnknownHeader:
      ReportOut("Your KVB file has a currently unknown mail header. Please contact the authors.\n");
      break;
    case BaseNoteKind::kShortText:
      ReportOut(
          "KVB file seems to be corrupt! Size of mail was supposed to be %lu bytes but the program could only read "
          "%d bytes!\n",
          static_cast<unsigned long>(note.size), static_cast<int>(note.count));
      break;
    case BaseNoteKind::kKeptTail:
      ReportOut("Kept %lld bytes after the last readable mail unchanged\n", note.count);
      break;
    case BaseNoteKind::kUnreadableTail:
      ReportOut("Unreadable tail of %lld bytes at offset %lld\n", note.count, note.offset);
      break;
    case BaseNoteKind::kCrcMismatch:
      ReportOut("Mail %lld at offset %lld: stored CRC %08X, its text gives %08X\n", note.count, note.offset,
                static_cast<unsigned>(note.stored), static_cast<unsigned>(note.computed));
      break;
    case BaseNoteKind::kCharsetKept: PrintCharsetKept(note); break;
    default: break;
  }
}

// The lines of the failures that end an operation.
void PrintFailure(const BaseNote& note) {
  switch (note.kind) {
    case BaseNoteKind::kNotFound: ReportOut("File %s not found\n", note.path); break;
    case BaseNoteKind::kCantCreate: ReportOut("Can't create file %s\n", note.path); break;
    case BaseNoteKind::kCantRead: ReportOut("Can't read file %s\n", note.path); break;
    case BaseNoteKind::kCantWrite: ReportOut("Can't write file %s: %s\n", note.path, ErrorText(note.error).text); break;
    case BaseNoteKind::kTooManyOpenFiles: ReportOut("Can't open file %s: Too many open files\n", note.path); break;
    case BaseNoteKind::kInUse:
      ReportOut("%s is in use by another program; close the mail client and run kvfix again\n", note.path);
      break;
    case BaseNoteKind::kNotABase: ReportOut("It is not a KVB file\n"); break;
    case BaseNoteKind::kNoMemory:
      ReportOut("Can't alloc %d bytes for %s\n", static_cast<int>(note.count), note.buffer);
      break;
    case BaseNoteKind::kNoMemoryWide:
      ReportOut("Can't alloc %llu bytes for %s\n", static_cast<unsigned long long>(note.size), note.buffer);
      break;
    case BaseNoteKind::kNoMemoryForCharset:
      ReportOut("Can't alloc memory for the attachment directory in charset %.*s\n",
                static_cast<int>(note.charset.size()), note.charset.data());
      break;
    case BaseNoteKind::kNoMemoryForNewText: ReportOut("Fault! Can't alloc memory for tempMailContent\n"); break;
    default: PrintReadingNote(note); break;
  }
}

void Note(void* /*context*/, const BaseNote& note) { PrintBaseNote(note); }

}  // namespace

BaseTalk BaseLines() {
  BaseTalk talk;
  talk.note = Note;
  talk.debug = DebugMode();
  return talk;
}

void PrintBaseNote(const BaseNote& note) {
  switch (note.kind) {
    case BaseNoteKind::kNone: break;
    case BaseNoteKind::kHeaderBytes: PrintHeaderBytes(note); break;
    case BaseNoteKind::kMailInfo: PrintMailInfo(*note.info); break;
    case BaseNoteKind::kSizeAndCrc: PrintSizeAndCrc(note); break;
    default: PrintFailure(note); break;
  }
}
