// The block of mails of the copy pass: the input read in blocks, mail
// after mail taken from them (or, for a mail larger than the block, into a
// buffer of its own), and the runs of unchanged mails written from them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "msgbase/pass_internal.h"
#include "platform/alloc.h"
#include "platform/stream.h"

namespace copy_pass {

bool WriteRun(Pass* pass, MailBlock* block) {
  const std::size_t from = block->run;
  block->run = block->at;
  return Gathered(pass, block->bytes.get() + from, block->at - from) && WriteGathered(pass);
}

namespace {

// Moves the bytes of the block from at on to the start of a buffer that no
// gather still to be written points into: the next spare while a writer
// runs (the buffers then change places; a spare is taken the first time
// it is used), else the block's own buffer.
PassResult MoveRest(Pass* pass, MailBlock* block) {
  const std::size_t rest = block->end - block->at;
  if (pass->writer == nullptr) {
    std::memmove(block->bytes.get(), block->bytes.get() + block->at, rest);
    return PassResult::kGoOn;
  }
  const int i = block->nextSpare;
  HeapPtr<char>& spare = block->spares[i];
  if (!spare) {
    spare.reset(static_cast<char*>(AllocBytes(block->capacity)));
    if (!spare) {
      LeaveFailure(pass->talk, {.kind = BaseNoteKind::kNoMemory,
                                .count = static_cast<long long>(block->capacity),
                                .buffer = "mail text"});
      return PassResult::kNoMemory;
    }
  }
  if (!WaitWritten(pass, block->spareJobs[i])) return PassResult::kWriteError;
  std::memcpy(spare.get(), block->bytes.get() + block->at, rest);
  std::swap(block->bytes, spare);
  block->spareJobs[i] = pass->writer->handed;
  block->nextSpare = (i + 1) % kSpares;
  return PassResult::kGoOn;
}

// Makes at least want bytes from block->at on stand in the block, fewer
// only at the end of the input (want + 1 <= capacity): when they do not fit
// after at, the mails not yet written are written and the mail at at is
// moved to the block's start first.
PassResult FillBlock(Pass* pass, MailBlock* block, std::size_t want) {
  if (block->end - block->at >= want || block->atEnd) return PassResult::kGoOn;
  if (block->at + want + 1 > block->capacity) {
    if (!WriteRun(pass, block)) return PassResult::kWriteError;
    if (const PassResult moved = MoveRest(pass, block); moved != PassResult::kGoOn) return moved;
    block->offset += static_cast<std::int64_t>(block->at);
    block->end -= block->at;
    block->at = 0;
    block->run = 0;
  }
  while (block->end - block->at < want && !block->atEnd) {
    const std::size_t room = block->capacity - 1 - block->end;
    const std::size_t n = std::fread(block->bytes.get() + block->end, 1, room, pass->input.get());
    block->end += n;
    if (n < room) {
      if (std::ferror(pass->input.get())) return PassResult::kReadError;
      block->atEnd = true;
    }
  }
  return PassResult::kGoOn;
}

// Rewrites the attachment headers of one mail and writes its header and
// text: a mail that stands in the block (inBlock) and does not change joins

// Reads the text of the mail at block->at, of size bytes, whose header the
// block holds and which does not fit in the block, into *text, a buffer of
// its own, and its header into header; the mails before it are written
// first, and the block is left empty at the offset after what was read.
RecordEnd ReadLargeMail(Pass* pass, MailBlock* block, std::uint32_t size, unsigned char* header, HeapPtr<char>* text,
                        PassResult* failure) {
  const std::uint64_t bufferSize = TextBufferSize(size);
  text->reset(static_cast<char*>(AllocBytes(static_cast<std::size_t>(bufferSize))));
  if (!*text) {
    LeaveFailure(pass->talk, {.kind = BaseNoteKind::kNoMemoryWide, .size = bufferSize, .buffer = "mail text"});
    return RecordEnd::kNoMemory;
  }
  if (!WriteRun(pass, block)) {
    *failure = PassResult::kWriteError;
    return RecordEnd::kReadError;
  }
  const char* at = block->bytes.get() + block->at;
  std::memcpy(header, at, MailHeader::kSize);
  const std::size_t have = block->end - block->at - MailHeader::kSize;  // less than size
  std::memcpy(text->get(), at + MailHeader::kSize, have);
  const std::size_t n = std::fread(text->get() + have, 1, size - have, pass->input.get());
  text->get()[size] = '\0';
  if (n == size - have) return RecordEnd::kMail;
  if (std::ferror(pass->input.get())) return RecordEnd::kReadError;
  TellShortText(pass->talk, size, have + n);
  return RecordEnd::kCorrupt;
}

// Reads and decodes the header of the mail at block->at into *info. Returns
// kGoOn with *why kMail when it is one whose text the file can hold;
// kAtEnd with *why telling why the mails end there; or the failure.
PassResult ReadMailHeaderAt(Pass* pass, MailBlock* block, std::int64_t recordStart, MailInfo* info, RecordEnd* why) {
  if (PassResult r = FillBlock(pass, block, MailHeader::kSize); r != PassResult::kGoOn) return r;
  const std::size_t n = std::min<std::size_t>(MailHeader::kSize, block->end - block->at);
  if (n == 0) {
    Tell(pass->talk, {.kind = BaseNoteKind::kEndOfFile});
    *why = RecordEnd::kEnd;
    return PassResult::kAtEnd;
  }
  const auto* header = reinterpret_cast<unsigned char*>(block->bytes.get() + block->at);
  *why = CheckMailHeaderLength(header, n, pass->talk);
  if (*why == RecordEnd::kMail) *why = DecodeMailHeader(header, info, pass->talk);
  if (*why != RecordEnd::kMail) return PassResult::kAtEnd;
  const std::uint32_t size = info->size;
  // A text longer than what is left of the file is cut short: the bytes
  // that exist are reported without a buffer for bytes that do not.
  if (size > kUncheckedText) {
    const std::int64_t fileSize = StreamFileSize(pass->input.get());
    const std::int64_t textStart = recordStart + MailHeader::kSize;
    if (fileSize >= 0 && std::max<std::int64_t>(fileSize - textStart, 0) < std::int64_t{size}) {
      TellShortText(pass->talk, size, static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize - textStart, 0)));
      *why = RecordEnd::kCorrupt;
      return PassResult::kAtEnd;
    }
  }
  return PassResult::kGoOn;
}

// A mail as the pass holds it while it copies it: in the block, or its
// header and text in buffers of their own.
struct HeldMail {
  MailRecord record;
  bool inBlock;
  unsigned char ownHeader[MailHeader::kSize];
  HeapPtr<char> ownText;
};

// Makes the whole mail at block->at, whose fields are in mail->record.info,
// stand in the block or in buffers of its own (mail->inBlock tells which).
// Returns kGoOn with *why kMail when it does; kAtEnd with *why telling why
// the mails end there; or the failure.
PassResult HoldMail(Pass* pass, MailBlock* block, HeldMail* mail, RecordEnd* why) {
  const std::uint32_t size = mail->record.info.size;
  const std::uint64_t whole = MailHeader::kSize + std::uint64_t{size};
  mail->inBlock = whole + 1 <= block->capacity;
  if (mail->inBlock) {
    if (PassResult r = FillBlock(pass, block, static_cast<std::size_t>(whole)); r != PassResult::kGoOn) return r;
    if (block->end - block->at < whole) {
      TellShortText(pass->talk, size, block->end - block->at - MailHeader::kSize);
      *why = RecordEnd::kCorrupt;
      return PassResult::kAtEnd;
    }
    mail->record.header = reinterpret_cast<unsigned char*>(block->bytes.get() + block->at);
    mail->record.text = block->bytes.get() + block->at + MailHeader::kSize;
    return PassResult::kGoOn;
  }
  PassResult failure = PassResult::kReadError;
  *why = ReadLargeMail(pass, block, size, mail->ownHeader, &mail->ownText, &failure);
  if (*why == RecordEnd::kReadError) return failure;
  if (*why != RecordEnd::kMail) return PassResult::kAtEnd;
  mail->record.header = mail->ownHeader;
  mail->record.text = mail->ownText.get();
  return PassResult::kGoOn;
}

}  // namespace

PassResult NextMail(Pass* pass, MailBlock* block, AttachDir* attachDir, long long total, std::int64_t* recordStart,
                    RecordEnd* why) {
  *why = RecordEnd::kMail;
  *recordStart = block->offset + static_cast<std::int64_t>(block->at);
  HeldMail mail{};
  if (PassResult r = ReadMailHeaderAt(pass, block, *recordStart, &mail.record.info, why); r != PassResult::kGoOn) {
    return r;
  }
  const std::uint32_t size = mail.record.info.size;
  const std::int64_t next = NextRecordStart(*recordStart, size);
  if (PassResult r = HoldMail(pass, block, &mail, why); r != PassResult::kGoOn) return r;
  // The rewriting reads the text up to a NUL: the byte after it in the
  // block (always there) is one while the mail is rewritten.
  char* textEnd = mail.record.text + size;
  const char kept = *textEnd;
  *textEnd = '\0';
  const PassResult result = CopyMail(pass, &mail.record, block, mail.inBlock, attachDir, next, total);
  *textEnd = kept;
  if (mail.inBlock) {
    block->at += static_cast<std::size_t>(MailHeader::kSize + std::uint64_t{size});
  } else {
    block->offset = next;
    block->end = block->at = block->run = 0;
  }
  return result;
}

}  // namespace copy_pass
