#include "msgbase/compare.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "msgbase/offsets.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"
#include "platform/stream.h"

namespace {

constexpr std::string_view kHeader = "X-Content-File: ";
constexpr std::string_view kLineEnd = "\r\n";

// Position of the first pattern in text at or after from; text.size() when
// there is none.
std::size_t Find(std::string_view text, std::string_view pattern, std::size_t from) {
  const std::size_t at = text.find(pattern, from);
  return at == std::string_view::npos ? text.size() : at;
}

// True when both texts are equal apart from the value after each
// "X-Content-File: ", up to its "\r\n" (or the end of the text). The values
// are skipped in both at once: the stretches between them must match.
bool SameApartFromValues(std::string_view repaired, std::string_view backup) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const std::size_t p = Find(repaired, kHeader, i);
    const std::size_t q = Find(backup, kHeader, j);
    if (repaired.substr(i, p - i) != backup.substr(j, q - j)) return false;
    if (p == repaired.size() || q == backup.size()) return p == repaired.size() && q == backup.size();
    i = Find(repaired, kLineEnd, p + kHeader.size());
    j = Find(backup, kLineEnd, q + kHeader.size());
  }
}

// The header bytes apart from the CRC and size fields.
bool SameHeaderApartFromSizeAndCrc(const unsigned char* a, const unsigned char* b) {
  return std::memcmp(a, b, MailHeader::kCrc) == 0 &&
         std::memcmp(a + MailHeader::kCrc + 4, b + MailHeader::kCrc + 4,
                     MailHeader::kTextSize - MailHeader::kCrc - 4) == 0 &&
         std::memcmp(a + MailHeader::kTextSize + 4, b + MailHeader::kTextSize + 4,
                     MailHeader::kSize - MailHeader::kTextSize - 4) == 0;
}

// Compares both streams from their positions to their ends, byte for byte.
RepairMatch SameRest(std::FILE* a, std::FILE* b) {
  constexpr std::size_t kChunk = 64 * 1024;
  HeapPtr<char> bufferA(static_cast<char*>(AllocBytes(kChunk)));
  HeapPtr<char> bufferB(static_cast<char*>(AllocBytes(kChunk)));
  if (!bufferA || !bufferB) return RepairMatch::kNoMemory;
  for (;;) {
    const std::size_t n = std::fread(bufferA.get(), 1, kChunk, a);
    const std::size_t m = std::fread(bufferB.get(), 1, kChunk, b);
    if (std::ferror(a) || std::ferror(b)) return RepairMatch::kReadError;
    if (n != m || std::memcmp(bufferA.get(), bufferB.get(), n) != 0) return RepairMatch::kChanged;
    if (n < kChunk) return RepairMatch::kRepairOf;
  }
}

// Compares the header blocks: the same length and the same bytes. Leaves
// both streams at their first mail.
RepairMatch SameHeaderBlock(std::FILE* base, std::FILE* backup, std::int64_t* firstMail) {
  unsigned char sizeBytes[2][4];
  const bool baseIsBase = IsMessageBase(base) && std::fread(sizeBytes[0], 1, 4, base) == 4;
  const bool backupIsBase = IsMessageBase(backup) && std::fread(sizeBytes[1], 1, 4, backup) == 4;
  if (std::ferror(base) || std::ferror(backup)) return RepairMatch::kReadError;
  if (!baseIsBase || !backupIsBase || std::memcmp(sizeBytes[0], sizeBytes[1], 4) != 0) return RepairMatch::kChanged;
  const auto headerSize = static_cast<std::int32_t>(ReadUInt32LE(sizeBytes[0]));
  if (headerSize <= 0) return SameRest(base, backup);  // no mails: the rest is carried over as it stands
  *firstMail = headerSize;
  // The block's rest, from after the size field up to the first mail.
  constexpr std::size_t kChunk = 64 * 1024;
  HeapPtr<char> a(static_cast<char*>(AllocBytes(kChunk)));
  HeapPtr<char> b(static_cast<char*>(AllocBytes(kChunk)));
  if (!a || !b) return RepairMatch::kNoMemory;
  for (std::int64_t left = headerSize - 8; left > 0;) {
    const std::size_t want = left < static_cast<std::int64_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk;
    const std::size_t n = std::fread(a.get(), 1, want, base);
    const std::size_t m = std::fread(b.get(), 1, want, backup);
    if (std::ferror(base) || std::ferror(backup)) return RepairMatch::kReadError;
    if (n != m || std::memcmp(a.get(), b.get(), n) != 0) return RepairMatch::kChanged;
    if (n < want) return RepairMatch::kRepairOf;  // both end inside the block, equally
    left -= static_cast<std::int64_t>(n);
  }
  return RepairMatch::kRepairOf;
}

RepairMatch MatchOfEnd(RecordEnd end) {
  switch (end) {
    case RecordEnd::kReadError: return RepairMatch::kReadError;
    case RecordEnd::kNoMemory: return RepairMatch::kNoMemory;
    default: return RepairMatch::kRepairOf;
  }
}

// Compares mail after mail from the first mail of both, then the bytes the
// reader could not read as mails.
RepairMatch SameMails(std::FILE* base, std::FILE* backup, std::int64_t baseAt, std::int64_t backupAt) {
  for (;;) {
    RecordEnd baseEnd;
    RecordEnd backupEnd;
    MailRecordPtr repaired{ReadMailRecord(base, &baseEnd)};
    MailRecordPtr original{ReadMailRecord(backup, &backupEnd)};
    if (repaired && original) {
      if (!MailIsRepairOf(*repaired, *original)) return RepairMatch::kChanged;
      baseAt = NextRecordStart(baseAt, repaired->info.size);
      backupAt = NextRecordStart(backupAt, original->info.size);
      continue;
    }
    if (RepairMatch m = MatchOfEnd(baseEnd); m != RepairMatch::kRepairOf) return m;
    if (RepairMatch m = MatchOfEnd(backupEnd); m != RepairMatch::kRepairOf) return m;
    if (repaired || original || baseEnd != backupEnd) return RepairMatch::kChanged;
    if (baseEnd == RecordEnd::kEnd) return RepairMatch::kRepairOf;
    // Both stopped at bytes that are no mail: the repair kept them as they
    // stand.
    if (SeekStream(base, baseAt) != 0 || SeekStream(backup, backupAt) != 0) return RepairMatch::kReadError;
    return SameRest(base, backup);
  }
}

}  // namespace

bool MailIsRepairOf(const MailRecord& repaired, const MailRecord& backup) {
  if (!SameHeaderApartFromSizeAndCrc(repaired.header, backup.header)) return false;
  const std::string_view repairedText(repaired.text, repaired.info.size);
  // A text the rewriting took up ends at its first NUL; any other is
  // carried over whole. A mail equal to its backup is always its repair.
  const std::string_view backupText(backup.text, backup.info.size);
  if (repairedText == backupText) return true;
  return FindText(backup.text, "X-Content-File:") >= 0 &&
         SameApartFromValues(repairedText, std::string_view(backup.text));
}

RepairMatch CompareWithBackup(std::FILE* base, std::FILE* backup) {
  std::int64_t firstMail = -1;
  const RepairMatch header = SameHeaderBlock(base, backup, &firstMail);
  if (header != RepairMatch::kRepairOf || firstMail < 0) return header;
  if (SeekStream(base, firstMail) != 0 || SeekStream(backup, firstMail) != 0) return RepairMatch::kReadError;
  return SameMails(base, backup, firstMail, firstMail);
}

namespace {

// True when the stream a ends before b does, and every byte of a is the
// byte of b at the same place: a is b cut short.
bool IsBytePrefix(std::FILE* a, std::FILE* b) {
  constexpr std::size_t kChunk = 64 * 1024;
  HeapPtr<char> bufferA(static_cast<char*>(AllocBytes(kChunk)));
  HeapPtr<char> bufferB(static_cast<char*>(AllocBytes(kChunk)));
  if (!bufferA || !bufferB) return false;
  for (;;) {
    const std::size_t n = std::fread(bufferA.get(), 1, kChunk, a);
    const std::size_t m = std::fread(bufferB.get(), 1, kChunk, b);
    if (std::ferror(a) || std::ferror(b) || n > m || std::memcmp(bufferA.get(), bufferB.get(), n) != 0) return false;
    if (n < m) return true;
    if (n < kChunk) return false;  // both ended together: not cut short
  }
}

// True when the bytes of base from baseAt to its end (size) are the start
// of a repair of the mail of backup at backupAt, cut short: its header, as
// far as it goes, the backup's apart from the size and CRC fields, and the
// base ends before the record could.
bool IsCutMailStart(std::FILE* base, std::int64_t baseAt, std::int64_t size, std::FILE* backup, std::int64_t backupAt) {
  unsigned char cut[MailHeader::kSize];
  unsigned char whole[MailHeader::kSize];
  const std::int64_t left = size - baseAt;
  if (left <= 0 || SeekStream(base, baseAt) != 0 || SeekStream(backup, backupAt) != 0) return false;
  const std::size_t n = left < MailHeader::kSize ? static_cast<std::size_t>(left) : MailHeader::kSize;
  if (std::fread(cut, 1, n, base) != n || std::fread(whole, 1, sizeof whole, backup) != sizeof whole) return false;
  if (n < MailHeader::kSize) {
    // The fields a repair changes are passed over; the rest must match.
    for (std::size_t i = 0; i < n; ++i) {
      const bool changes = (i >= MailHeader::kCrc && i < MailHeader::kCrc + 4) ||
                           (i >= MailHeader::kTextSize && i < MailHeader::kTextSize + 4);
      if (!changes && cut[i] != whole[i]) return false;
    }
    return true;
  }
  if (!SameHeaderApartFromSizeAndCrc(cut, whole)) return false;
  // A whole record would have been read: this one must end early.
  return baseAt + MailHeader::kSize + static_cast<std::int64_t>(ReadUInt32LE(cut + MailHeader::kTextSize)) > size;
}

}  // namespace

bool IsCutShortRepairOf(std::FILE* base, std::FILE* backup) {
  const std::int64_t size = StreamFileSize(base);
  unsigned char sizeBytes[4];
  if (size <= 0 || SeekStream(backup, 4) != 0 || std::fread(sizeBytes, 1, 4, backup) != 4) return false;
  const auto headerSize = static_cast<std::int32_t>(ReadUInt32LE(sizeBytes));
  if (SeekStream(base, 0) != 0 || SeekStream(backup, 0) != 0) return false;
  // Cut inside the header block: the backup's own bytes.
  if (headerSize <= 0 || size <= headerSize) return IsBytePrefix(base, backup);
  std::int64_t firstMail = -1;
  if (SameHeaderBlock(base, backup, &firstMail) != RepairMatch::kRepairOf || firstMail < 0) return false;
  if (SeekStream(base, firstMail) != 0 || SeekStream(backup, firstMail) != 0) return false;
  std::int64_t baseAt = firstMail;
  std::int64_t backupAt = firstMail;
  for (;;) {
    RecordEnd baseEnd;
    RecordEnd backupEnd;
    MailRecordPtr repaired{ReadMailRecord(base, &baseEnd)};
    MailRecordPtr original{ReadMailRecord(backup, &backupEnd)};
    // The backup must go on past the cut, and up to it every mail must be
    // a repair of the backup's.
    if (!original) return false;
    if (!repaired)
      return baseEnd == RecordEnd::kEnd ||
             (baseEnd == RecordEnd::kCorrupt && IsCutMailStart(base, baseAt, size, backup, backupAt));
    if (!MailIsRepairOf(*repaired, *original)) return false;
    baseAt = NextRecordStart(baseAt, repaired->info.size);
    backupAt = NextRecordStart(backupAt, original->info.size);
  }
}
