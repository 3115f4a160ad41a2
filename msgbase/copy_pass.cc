// The copy pass over one message base: its steps, one after the other, and
// the rewriting of each mail (the writer, the output and the block of mails
// are files of their own: pass_internal.h).
#include "msgbase/copy_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "msgbase/pass_internal.h"
#include "msgbase/rewrite.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace copy_pass {

namespace {

// Leaves the failure of a pass whose failure names only a file in its
// talk. The others leave theirs where they happen, since it holds a figure.
void FailWith(Pass* pass, PassResult result) {
  switch (result) {
    case PassResult::kNoOutput:
      LeaveFailure(pass->talk, {.kind = BaseNoteKind::kCantCreate, .path = pass->outputPath});
      break;
    case PassResult::kReadError:
      LeaveFailure(pass->talk, {.kind = BaseNoteKind::kCantRead, .path = pass->inputPath});
      break;
    case PassResult::kWriteError:
      LeaveFailure(pass->talk, {.kind = BaseNoteKind::kCantWrite, .error = pass->writeError, .path = pass->outputPath});
      break;
    case PassResult::kNotABase: LeaveFailure(pass->talk, {.kind = BaseNoteKind::kNotABase}); break;
    default: break;
  }
}

// Returns the result of the copy pass for what the pass came to. A header
// block of no length is reported like a block too large to hold.
CopyResult ResultOf(PassResult result) {
  switch (result) {
    case PassResult::kDone: return CopyResult::kOk;
    case PassResult::kNotABase:
    case PassResult::kShortBase: return CopyResult::kNotABase;
    case PassResult::kBadHeaderSize:
    case PassResult::kNoMemory: return CopyResult::kOutOfMemory;
    default: return CopyResult::kIoFailure;
  }
}

// Makes both streams buffer nothing, before any byte is read or written:
// the pass reads and writes in blocks of its own.
PassResult UnbufferStreams(Pass* pass) {
  std::setvbuf(pass->input.get(), nullptr, _IONBF, 0);
  if (pass->output != nullptr) std::setvbuf(pass->output.get(), nullptr, _IONBF, 0);
  return PassResult::kGoOn;
}

// Checks the base signature at the start of the input.
PassResult CheckSignature(Pass* pass) {
  if (!IsMessageBase(pass->input.get())) {
    return std::ferror(pass->input.get()) ? PassResult::kReadError : PassResult::kNotABase;
  }
  Tell(pass->talk, {.kind = BaseNoteKind::kIsBase});
  return PassResult::kGoOn;
}

// Copies the header block unchanged and sets *firstMail to its length, the
// offset of the first mail. A file that ends inside the block holds no
// mail and no block that can be read: everything after the signature is an
// unreadable tail, as a check finds it, and the base is not repaired.
PassResult CopyHeaderBlock(Pass* pass, std::int64_t* firstMail) {
  unsigned char sizeBytes[4];
  if (std::fread(sizeBytes, 1, 4, pass->input.get()) != 4) return PassResult::kReadError;
  const auto headerSize = static_cast<std::int32_t>(ReadUInt32LE(sizeBytes));
  Tell(pass->talk, {.kind = BaseNoteKind::kHeaderSize, .count = headerSize});
  if (headerSize <= 0) {
    LeaveFailure(pass->talk, {.kind = BaseNoteKind::kNoMemory, .count = headerSize, .buffer = "header"});
    return PassResult::kBadHeaderSize;
  }
  if (SeekStream(pass->input.get(), 0) != 0) return PassResult::kReadError;
  std::int64_t copied;
  const PassResult result = CopyBytes(pass, headerSize, "header", &copied);
  *firstMail = headerSize;
  if (result != PassResult::kAtEnd) return result;
  Tell(pass->talk, {.kind = BaseNoteKind::kEndOfFile});
  constexpr long long kTailStart = 4;  // the block's length field is part of the tail
  LeaveFailure(pass->talk, {.kind = BaseNoteKind::kUnreadableTail, .count = copied - kTailStart, .offset = kTailStart});
  return PassResult::kShortBase;
}

// Tells the watch, if it asks, of one step.
void TellStep(const Pass& pass, const CopyPassStep& step) {
  if (pass.watch->step != nullptr) pass.watch->step(pass.watch->context, step);
}

// True when a rewritten mail differs from the mail as read: in its CRC, its
// size or its text.
bool MailChanged(const MailRecord* record, const char* oldText, std::uint32_t oldSize, std::uint32_t oldCrc,
                 const char* newText) {
  return record->info.size != oldSize || ReadUInt32LE(record->header + MailHeader::kCrc) != oldCrc ||
         std::memcmp(oldText, newText, oldSize) != 0;
}

}  // namespace

PassResult CopyMail(Pass* pass, MailRecord* record, MailBlock* block, bool inBlock, AttachDir* attachDir,
                    std::int64_t next, long long total) {
  const std::uint32_t oldSize = record->info.size;
  const std::uint32_t oldCrc = ReadUInt32LE(record->header + MailHeader::kCrc);
  HeapPtr<char> newText;
  const RewriteOutcome outcome =
      RewriteAttachmentHeaders(record, attachDir, &newText, {pass->watch->value, pass->watch->context}, pass->talk);
  if (outcome == RewriteOutcome::kOutOfMemory) return PassResult::kNoMemory;
  const char* text = outcome == RewriteOutcome::kRewritten ? newText.get() : record->text;
  // Once a mail has changed, whether later ones do matters only to a watch.
  const bool asked = !pass->changed || pass->watch->step != nullptr;
  const bool changed = asked && newText != nullptr && MailChanged(record, record->text, oldSize, oldCrc, newText.get());
  if (changed && !pass->changed) {
    pass->changed = true;
    if (pass->output == nullptr && pass->later.open != nullptr) {
      // The mails of the block before this one are written from the block.
      const std::int64_t resumeAt = inBlock ? block->offset + static_cast<std::int64_t>(block->end) : next;
      if (PassResult started = StartOutput(pass, block->offset + static_cast<std::int64_t>(block->run), resumeAt);
          started != PassResult::kGoOn) {
        return started;
      }
    }
  }
  bool written = true;
  // A mail rewritten into the bytes it had (its size and CRC written back
  // as they were) stays in the run.
  const bool asRead = outcome != RewriteOutcome::kRewritten || (asked && !changed);
  if (inBlock && !asRead) {
    // The run before the mail and the mail's header, rewritten in place,
    // are one piece of the block; the new text follows it.
    written = Gathered(pass, block->bytes.get() + block->run, block->at + MailHeader::kSize - block->run) &&
              Gathered(pass, text, record->info.size, &newText);
    block->run = block->at + MailHeader::kSize + oldSize;
  } else if (!inBlock) {
    // A mail of its own buffers: written before they go, and before the
    // block is read again from its start.
    written = Gathered(pass, record->header, MailHeader::kSize) &&
              Gathered(pass, text, record->info.size, text == newText.get() ? &newText : nullptr) &&
              WriteGathered(pass) && DrainWriter(pass);
  }
  TellStep(*pass, {next, total, true, changed});
  return written ? PassResult::kGoOn : PassResult::kWriteError;
}

namespace {

// Copies mail after mail from *recordStart, the offset of the first mail,
// and leaves there the offset of the first mail that could not be read
// whole. Returns kAtEnd after the last mail of a clean base, kGoOn when an
// unreadable tail is left to keep, or the failure.
PassResult CopyMails(Pass* pass, AttachDir* attachDir, std::int64_t* recordStart) {
  const std::int64_t fileSize = StreamFileSize(pass->input.get());
  const long long total = pass->watch->step != nullptr ? fileSize : -1;
  TellStep(*pass, {*recordStart, total, false, false});
  // The block: kBlock bytes, less for a small base, and a free byte.
  std::size_t capacity = kBlock;
  if (fileSize >= 0 && fileSize - *recordStart < static_cast<std::int64_t>(capacity)) {
    capacity = static_cast<std::size_t>(std::max<std::int64_t>(fileSize - *recordStart, 2 * MailHeader::kSize));
  }
  // A base that one block holds gets no writer: there is no next block
  // to read while one is written.
  if (capacity < kBlock) pass->writerRoom = nullptr;
  capacity += 1;
  MailBlock block{
      HeapPtr<char>(static_cast<char*>(AllocBytes(capacity))), capacity, *recordStart, 0, 0, 0, false, {}, {}, 0};
  if (!block.bytes) {
    LeaveFailure(pass->talk,
                 {.kind = BaseNoteKind::kNoMemory, .count = static_cast<long long>(capacity), .buffer = "mail text"});
    return PassResult::kNoMemory;
  }
  // Declared after the block: on every way out, the writer is done with
  // the block's buffers before they are released.
  const WaitForWriter waitForWriter{pass};
  RecordEnd why = RecordEnd::kMail;
  PassResult result = PassResult::kGoOn;
  while (result == PassResult::kGoOn) {
    if (Interrupted()) return PassResult::kInterrupted;
    result = NextMail(pass, &block, attachDir, total, recordStart, &why);
  }
  if (result != PassResult::kAtEnd) return result;
  // The notes after the mails follow every write of them.
  if (!WriteRun(pass, &block) || !DrainWriter(pass)) return PassResult::kWriteError;
  switch (why) {
    case RecordEnd::kCorrupt: return PassResult::kGoOn;
    case RecordEnd::kReadError: return PassResult::kReadError;
    case RecordEnd::kNoMemory: return PassResult::kNoMemory;
    default: return PassResult::kAtEnd;
  }
}

// Copies everything from tailStart, where the reader stopped, to the end of
// the input unchanged.
PassResult KeepUnreadableTail(Pass* pass, std::int64_t tailStart) {
  if (SeekStream(pass->input.get(), tailStart) != 0) return PassResult::kReadError;
  std::int64_t copied;
  const PassResult result = CopyBytes(pass, -1, "unreadable tail", &copied);
  if (result != PassResult::kAtEnd) return result;
  if (copied > 0) Tell(pass->talk, {.kind = BaseNoteKind::kKeptTail, .count = copied});
  return PassResult::kAtEnd;
}

// The pass over the open files of pass: each step runs while the one before
// it asks for it, and the first failure ends the pass. The streams are
// closed and their buffers released when it returns.
PassResult RunCopySteps(Pass* pass, AttachDir* attachDir, PassResult result) {
  Writer writer;
  pass->writerRoom = &writer;
  if (result == PassResult::kGoOn) result = UnbufferStreams(pass);
  if (result == PassResult::kGoOn) result = CheckSignature(pass);
  std::int64_t recordStart = 0;
  if (result == PassResult::kGoOn) result = CopyHeaderBlock(pass, &recordStart);
  if (result == PassResult::kGoOn) result = CopyMails(pass, attachDir, &recordStart);
  if (result == PassResult::kGoOn) result = KeepUnreadableTail(pass, recordStart);
  if (result == PassResult::kAtEnd) result = Finish(pass);
  StopWriter(&writer);
  pass->writer = nullptr;
  pass->writerRoom = nullptr;
  // A copy that could not be written whole keeps none of its bytes: the
  // room it took (all there was, on a full disk) is given back.
  if (result == PassResult::kWriteError && pass->output != nullptr) CloseEmptied(pass->output.release());
  FailWith(pass, result);
  pass->output.reset();
  pass->input.reset();
  return result;
}

}  // namespace

}  // namespace copy_pass

std::FILE* OpenBaseIn(const Folder* folder, const char* basePath, BaseTalk* talk) {
  if (talk != nullptr) talk->failure = {};
  std::FILE* input = OpenForReadingIn(folder, LastPathPart(basePath));
  if (input == nullptr) {
    if (IsTooManyOpenFiles(LastErrorCode())) {
      LeaveFailure(talk, {.kind = BaseNoteKind::kTooManyOpenFiles, .path = basePath});
    } else if (IsHeldByAnotherProgram(LastErrorCode())) {
      LeaveFailure(talk, {.kind = BaseNoteKind::kInUse, .path = basePath});
    } else {
      LeaveFailure(talk, {.kind = BaseNoteKind::kNotFound, .path = basePath});
    }
  }
  return input;
}

CopyResult CopyMessageBase(const PassFiles& files, AttachDir* attachDir, const PassWatch& watch, bool* changed,
                           BaseTalk* talk) {
  using copy_pass::Pass;
  using copy_pass::PassResult;
  if (talk != nullptr) talk->failure = {};
  Pass pass{
      files.inputPath, files.outputPath, &watch, files.output, false, 0, 0, talk, copy_pass::StreamPtr(files.input),
      nullptr};
  PassResult start = PassResult::kGoOn;
  if (files.output.atStart) {
    pass.later = {};
    pass.output.reset(files.output.open(files.output.context));
    if (pass.output == nullptr) start = PassResult::kNoOutput;
  }
  const CopyResult result = copy_pass::ResultOf(copy_pass::RunCopySteps(&pass, attachDir, start));
  *changed = pass.changed;
  if (files.outputSize != nullptr) *files.outputSize = pass.outputBytes;
  return result;
}
