// Fuzz target for RewriteAttachmentHeaders and FindText.
//
// Input layout: the bytes before the first NUL are the attachment directory,
// the bytes after it the mail text (which may hold further NULs). An input
// without a NUL is a mail text for a fixed directory.
//
// Properties: the outcome is unchanged exactly when the text holds no
// "X-Content-File:" before its first NUL, and the record is then untouched;
// a rewritten text is NUL-terminated, its length is the record's size and
// the header's size field, the header's crc field is Crc32String of it, no
// other header byte changes, and it equals what the slow reference rewriting
// gives. With the k-th allocation of the call failing (k from the input),
// the outcome is out of memory, nothing is handed over and the record is
// untouched. Through a directory record whose converter gives the plain
// directory for every character set (or knows none), the new text is the
// same; through one whose converter holds no character set, the encoded
// values stay as they were and the text keeps the invariants above.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/crc32.h"
#include "fuzz/fuzz_common.h"
#include "msgbase/attach_dir.h"
#include "msgbase/message_base.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"
#include "tests/support/reference_rewrite.h"

namespace {

constexpr const char* kTarget = "fuzz_rewrite";
constexpr char kDefaultDir[] = "D:\\Mail\\Attach";

// Returns a record as the reader makes it: header bytes with the mail
// signature, size field set, and the text with its terminating NUL.
MailRecord* MakeRecord(const std::string& text, unsigned char fill) {
  auto* record = static_cast<MailRecord*>(AllocZeroed(sizeof(MailRecord)));
  Require(record != nullptr, kTarget, "record allocated");
  record->header = static_cast<unsigned char*>(AllocBytes(MailHeader::kSize));
  record->text = static_cast<char*>(AllocBytes(text.size() + 1));
  Require(record->header != nullptr && record->text != nullptr, kTarget, "record buffers allocated");
  std::memset(record->header, fill, MailHeader::kSize);
  std::memcpy(record->header, MailSignature, sizeof MailSignature);
  WriteUInt32LE(record->header + MailHeader::kTextSize, static_cast<std::uint32_t>(text.size()));
  std::memcpy(record->text, text.data(), text.size());
  record->text[text.size()] = '\0';
  record->info.size = static_cast<std::uint32_t>(text.size());
  return record;
}

// True when the record still holds exactly what MakeRecord put in it.
bool Untouched(const MailRecord* record, const std::string& text, unsigned char fill) {
  unsigned char header[MailHeader::kSize];
  std::memset(header, fill, sizeof header);
  std::memcpy(header, MailSignature, sizeof MailSignature);
  WriteUInt32LE(header + MailHeader::kTextSize, static_cast<std::uint32_t>(text.size()));
  return record->info.size == text.size() && std::memcmp(record->header, header, sizeof header) == 0 &&
         std::memcmp(record->text, text.data(), text.size()) == 0 && record->text[text.size()] == '\0';
}

// True when the header bytes other than crc and size are as MakeRecord left them.
bool OtherHeaderBytesKept(const MailRecord* record, unsigned char fill) {
  for (int i = 0; i < MailHeader::kSize; ++i) {
    const bool crcOrSize = (i >= MailHeader::kCrc && i < MailHeader::kCrc + 4) ||
                           (i >= MailHeader::kTextSize && i < MailHeader::kTextSize + 4);
    if (crcOrSize) continue;
    const unsigned char expected = i < static_cast<int>(sizeof MailSignature) ? MailSignature[i] : fill;
    if (record->header[i] != expected) return false;
  }
  return true;
}

// FindText against std::string::find on the text up to its first NUL.
void CheckFindText(const char* text, const std::string& prefix, const char* pattern) {
  if (pattern[0] == '\0') return;
  const std::size_t at = prefix.find(pattern);
  const std::int64_t found = FindText(text, pattern);
  Require(at == std::string::npos ? found == -1 : found == static_cast<std::int64_t>(at), kTarget,
          "FindText gives the first occurrence before the NUL");
}

// Converters for the directory records: the directory itself (context: the
// directory text), no set known, no set that can hold it.
DirConversion SameDirectory(void* context, const char*, HeapPtr<char>* bytes, std::size_t* length) {
  const auto* dir = static_cast<const std::string*>(context);
  bytes->reset(static_cast<char*>(AllocBytes(dir->size() + 1)));
  if (!*bytes) return DirConversion::kNoMemory;
  std::memcpy(bytes->get(), dir->c_str(), dir->size() + 1);
  *length = dir->size();
  return DirConversion::kConverted;
}

DirConversion NoSetKnown(void*, const char*, HeapPtr<char>*, std::size_t*) { return DirConversion::kUnknownCharset; }

DirConversion NoSetHolds(void*, const char*, HeapPtr<char>*, std::size_t*) { return DirConversion::kCannotHold; }

// Rewrites text through a record with converter; returns the new text, or
// the text itself when the outcome is unchanged, checking the invariants
// of a rewritten record on the way.
std::string RewriteThrough(const std::string& text, const std::string& dir, DirConverter converter,
                           unsigned char fill) {
  AttachDir record;
  SetPlainAttachDir(&record, dir.c_str());
  record.convert = converter;
  record.context = const_cast<std::string*>(&dir);
  MailRecord* mail = MakeRecord(text, fill);
  HeapPtr<char> rewritten;
  const RewriteOutcome outcome = RewriteAttachmentHeaders(mail, &record, &rewritten);
  Require(outcome != RewriteOutcome::kOutOfMemory, kTarget, "no out-of-memory outcome through a converter");
  std::string result(mail->text);
  if (outcome == RewriteOutcome::kRewritten) {
    result = rewritten.get();
    Require(result.size() == mail->info.size, kTarget, "converted: new text length equals the record's size");
    Require(ReadUInt32LE(mail->header + MailHeader::kCrc) == Crc32String(CrcInitial, rewritten.get()), kTarget,
            "converted: header crc field equals Crc32String of the new text");
    Require(OtherHeaderBytesKept(mail, fill), kTarget, "converted: no other header byte changes");
  }
  FreeMailRecord(mail);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string dir = nul == std::string::npos ? std::string(kDefaultDir) : input.substr(0, nul);
  const std::string text = nul == std::string::npos ? input : input.substr(nul + 1);
  const std::string prefix(text.c_str());  // the text up to its first NUL
  const unsigned char fill = size > 0 ? data[size - 1] : 0x5A;

  MailRecord* record = MakeRecord(text, fill);
  CheckFindText(record->text, prefix, "X-Content-File:");
  CheckFindText(record->text, prefix, "\r\n");
  CheckFindText(record->text, prefix, dir.c_str());
  const bool counts = prefix.find("X-Content-File:") != std::string::npos;

  SetAllocFailAt(0);
  HeapPtr<char> rewritten;
  const RewriteOutcome outcome = RewriteAttachmentHeaders(record, dir.c_str(), &rewritten);
  const char* newText = rewritten.get();
  const long allocations = AllocCount();
  Require(outcome != RewriteOutcome::kOutOfMemory, kTarget, "no out-of-memory outcome without a failure");
  Require((outcome == RewriteOutcome::kUnchanged) == !counts, kTarget,
          "unchanged exactly when no X-Content-File: before the first NUL");
  if (outcome == RewriteOutcome::kUnchanged) {
    Require(newText == nullptr, kTarget, "nothing handed over when unchanged");
    Require(Untouched(record, text, fill), kTarget, "record untouched when unchanged");
    Require(allocations == 0, kTarget, "nothing allocated when unchanged");
  } else {
    Require(newText != nullptr, kTarget, "new text handed over when rewritten");
    const std::size_t length = std::strlen(newText);
    Require(length == record->info.size, kTarget, "new text length equals the record's size");
    Require(ReadUInt32LE(record->header + MailHeader::kTextSize) == length, kTarget,
            "header size field equals the new text length");
    Require(ReadUInt32LE(record->header + MailHeader::kCrc) == Crc32String(CrcInitial, newText), kTarget,
            "header crc field equals Crc32String of the new text");
    Require(OtherHeaderBytesKept(record, fill), kTarget, "no other header byte changes");
    Require(std::memcmp(record->text, text.data(), text.size()) == 0, kTarget, "old text not changed");
    if (prefix.find("X-Content-File: ") == std::string::npos) {
      Require(prefix == newText, kTarget, "text without a rewritable header is kept up to its NUL");
    }
    const Expected expected = Reference(text, dir);
    Require(expected.rewritten && expected.text == newText, kTarget, "new text equals the reference rewriting");
    Require(RewriteThrough(text, dir, SameDirectory, fill) == newText, kTarget,
            "a converter that gives the directory itself changes nothing");
    // A set no converter knows is never guessed at: its words are kept as
    // those of a set that cannot hold the directory.
    Require(RewriteThrough(text, dir, NoSetKnown, fill) == RewriteThrough(text, dir, NoSetHolds, fill), kTarget,
            "a word of an unknown set is kept like one of a set that cannot hold the directory");
  }
  rewritten.reset();
  FreeMailRecord(record);

  // The same call with one of its allocations failing.
  if (allocations > 0) {
    const long failAt = 1 + static_cast<long>(fill) % allocations;
    MailRecord* again = MakeRecord(text, fill);
    HeapPtr<char> none;
    SetAllocFailAt(failAt);
    const RewriteOutcome failed = RewriteAttachmentHeaders(again, dir.c_str(), &none);
    SetAllocFailAt(0);
    Require(failed == RewriteOutcome::kOutOfMemory, kTarget, "a failed allocation gives out of memory");
    Require(none == nullptr, kTarget, "nothing handed over after a failed allocation");
    Require(Untouched(again, text, fill), kTarget, "record untouched after a failed allocation");
    FreeMailRecord(again);
  }
  return 0;
}
