#include "msgbase/check.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec/crc32.h"
#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "msgbase/rewrite.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/stream.h"

namespace {

// A base of at least this size is read through a stream buffer of
// kStreamBuffer bytes.
constexpr std::int64_t kBufferedBaseMin = 1 << 20;
constexpr std::size_t kStreamBuffer = 64 * 1024;

// The base being checked; its buffer outlives its stream.
struct Checked {
  const char* path;
  std::int64_t size;
  HeapPtr<char> buffer;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream{nullptr, std::fclose};
  CheckLinkWatch watch;
  void* context;
  long long mail;  // number of the mail being checked
  BaseCheckCounts* counts;
  NameSplit plainSplit;
  BaseTalk* talk;
};

// Leaves the failure of a base that could not be read in the talk.
void FailRead(Checked* c) { LeaveFailure(c->talk, {.kind = BaseNoteKind::kCantRead, .path = c->path}); }

// Opens the base and gives a large one its stream buffer.
BaseCheckResult Open(Checked* c, const Folder* folder) {
  c->stream.reset(folder != nullptr ? OpenForReadingIn(folder, LastPathPart(c->path)) : OpenForReading(c->path));
  if (!c->stream) {
    LeaveFailure(c->talk, {.kind = BaseNoteKind::kNotFound, .path = c->path});
    return BaseCheckResult::kNotRead;
  }
  c->size = StreamFileSize(c->stream.get());
  if (c->size < kBufferedBaseMin) return BaseCheckResult::kRead;
  c->buffer.reset(static_cast<char*>(AllocBytes(kStreamBuffer)));
  if (!c->buffer) {
    LeaveFailure(c->talk, {.kind = BaseNoteKind::kNoMemory, .count = kStreamBuffer, .buffer = "input stream buffer"});
    return BaseCheckResult::kFailed;
  }
  std::setvbuf(c->stream.get(), c->buffer.get(), _IOFBF, kStreamBuffer);
  return BaseCheckResult::kRead;
}

void TellTail(Checked* c, std::int64_t at) {
  if (c->size < 0 || at >= c->size) return;
  Tell(c->talk, {.kind = BaseNoteKind::kUnreadableTail, .count = c->size - at, .offset = at});
  ++c->counts->unreadableTails;
}

// Checks the signature and moves to the first mail; *firstMail is its
// offset, or -1 when the header block itself cannot be read as one (a
// length of 0 or less, or longer than the file), which leaves everything
// after the signature as a tail.
BaseCheckResult ReadHeaderBlock(Checked* c, std::int64_t* firstMail) {
  std::FILE* stream = c->stream.get();
  if (!IsMessageBase(stream)) {
    if (std::ferror(stream)) {
      FailRead(c);
      return BaseCheckResult::kFailed;
    }
    LeaveFailure(c->talk, {.kind = BaseNoteKind::kNotABase});
    return BaseCheckResult::kNotRead;
  }
  unsigned char sizeBytes[4];
  const std::size_t n = std::fread(sizeBytes, 1, 4, stream);
  if (std::ferror(stream)) {
    FailRead(c);
    return BaseCheckResult::kFailed;
  }
  const std::int32_t headerSize = n == 4 ? static_cast<std::int32_t>(ReadUInt32LE(sizeBytes)) : 0;
  if (headerSize <= 0 || headerSize > c->size) {
    *firstMail = -1;
    return BaseCheckResult::kRead;
  }
  if (SeekStream(stream, headerSize) != 0) {
    FailRead(c);
    return BaseCheckResult::kFailed;
  }
  *firstMail = headerSize;
  return BaseCheckResult::kRead;
}

void WatchName(void* context, const AttachmentName& name) {
  auto* c = static_cast<Checked*>(context);
  ++c->counts->links;
  if (c->watch != nullptr) c->watch(c->context, c->mail, name);
}

// Checks one mail whose header starts at offset at. Returns false when
// memory ran out, after its failure.
bool CheckMail(Checked* c, const MailRecord& record, std::int64_t at) {
  ++c->mail;
  ++c->counts->mails;
  const std::uint32_t stored = ReadUInt32LE(record.header + MailHeader::kCrc);
  const std::uint32_t computed = Crc32String(CrcInitial, record.text);
  if (stored != computed) {
    Tell(c->talk,
         {.kind = BaseNoteKind::kCrcMismatch, .count = c->mail, .offset = at, .stored = stored, .computed = computed});
    ++c->counts->crcMismatches;
  }
  return ForEachAttachmentName(record.text, c->plainSplit, WatchName, c, c->talk);
}

// Checks mail after mail from the offset at, then what the reader left.
BaseCheckResult CheckMails(Checked* c, std::int64_t at) {
  RecordEnd why;
  while (MailRecordPtr record{ReadMailRecord(c->stream.get(), &why, c->talk)}) {
    if (!CheckMail(c, *record, at)) return BaseCheckResult::kFailed;
    at = NextRecordStart(at, record->info.size);
  }
  switch (why) {
    case RecordEnd::kCorrupt: TellTail(c, at); return BaseCheckResult::kRead;
    case RecordEnd::kReadError: FailRead(c); return BaseCheckResult::kFailed;
    case RecordEnd::kNoMemory: return BaseCheckResult::kFailed;
    default: return BaseCheckResult::kRead;
  }
}

}  // namespace

BaseCheckResult CheckMessageBase(const Folder* folder, const char* path, CheckLinkWatch watch, void* context,
                                 BaseCheckCounts* counts, NameSplit plainSplit, BaseTalk* talk) {
  if (talk != nullptr) talk->failure = {};
  Checked c{path, -1, nullptr, {nullptr, std::fclose}, watch, context, 0, counts, plainSplit, talk};
  BaseCheckResult result = Open(&c, folder);
  std::int64_t firstMail = -1;
  if (result == BaseCheckResult::kRead) result = ReadHeaderBlock(&c, &firstMail);
  if (result != BaseCheckResult::kRead) return result;
  if (firstMail < 0) {
    TellTail(&c, 4);
    return BaseCheckResult::kRead;
  }
  return CheckMails(&c, firstMail);
}
