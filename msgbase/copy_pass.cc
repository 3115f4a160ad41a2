// The copy pass over one message base.
#include "msgbase/copy_pass.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "msgbase/message_base.h"
#include "msgbase/offsets.h"
#include "msgbase/rewrite.h"
#include "platform/alloc.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "report/report.h"

namespace {

// The header block and an unreadable tail are copied through a buffer of at
// most this many bytes, whatever headerSize claims.
constexpr std::int64_t kCopyChunk = 1 << 20;

// The mails are read in blocks of up to kBlock bytes into one buffer, in
// which they are rewritten and from which the unchanged ones are written
// again, a run of them with one call. Both streams buffer nothing, so that
// no byte is copied through a stream buffer. A mail larger than the block
// is read whole into a buffer of its own.
constexpr std::size_t kBlock = 1 << 20;

// Closes a stream of the pass on a way out that does not look at the
// outcome; Finish closes the output itself to see whether it was written.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

// The pieces that wait to be written with one call: runs of unchanged
// mails and the headers of changed ones in the block of mails, and the new
// texts, which the gather holds until they are written. At most kGather
// pieces and about kGatherBytes bytes wait; they go out up to a multiple of
// kAligned bytes of the output, the rest waiting for the next call, so that
// the output is written in whole, aligned stretches as through a stream
// buffer: on ext4 a copy written in stretches of other lengths took a
// quarter longer to flush to the device.
constexpr int kGather = 256;
constexpr std::size_t kGatherBytes = 512 * 1024;
constexpr long long kAligned = 64 * 1024;
struct Gather {
  StreamPiece pieces[kGather] = {};
  HeapPtr<char> texts[kGather];
  int count = 0;
  std::size_t bytes = 0;
};

// The writer behind the pass: a thread that writes the gathers handed to
// it, in the order handed, while the pass reads and rewrites the mails
// after them, so that the copy into the output and the work on the next
// mails overlap. At most kJobs gathers wait or are being written; the pass
// releases the texts of a gather only once it is written, and overwrites
// the bytes of the block of mails that a gather points into only once that
// gather is written (spareJobs in MailBlock). A write that fails makes the
// writer write nothing more; the pass learns of it at its next hand-over or
// wait, before any line of its own that follows, and fails as a write in
// the pass itself would. Every write of the pass's own (the header block,
// the carrying over, an unreadable tail) and the flush wait first until
// the writer has written all it was handed, so that the output gets its
// bytes in the order of the input.
constexpr int kJobs = 8;
// The block of mails has this many buffers more while a writer runs.
constexpr int kSpares = 3;
// Every kWriteBackBytes the writer sets the device writing what it wrote,
// so that on a disk the flush at the end of the pass finds most of the
// copy written already.
constexpr std::size_t kWriteBackBytes = 8 << 20;
struct Writer {
  std::FILE* stream = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  Gather jobs[kJobs];
  std::uint64_t handed = 0;   // gathers handed over
  std::uint64_t written = 0;  // of them, those written (or passed over after a failure)
  int error = 0;              // the error code of the first write that failed
  bool stop = false;
};

// The writer's thread: writes job after job until it is stopped and has
// written every job handed to it.
void WriteBehind(Writer* writer) {
  std::size_t unflushed = 0;  // bytes written since the device was last set writing
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return writer->stop || writer->written < writer->handed; });
    if (writer->written == writer->handed) return;
    const Gather& job = writer->jobs[writer->written % kJobs];
    const bool failed = writer->error != 0;
    lock.unlock();
    const int error = failed ? 0 : WriteStreamPieces(writer->stream, job.pieces, job.count);
    if (error == 0 && !failed) {
      for (int i = 0; i < job.count; ++i) unflushed += job.pieces[i].size;
      if (unflushed >= kWriteBackBytes) {
        StartWriteBack(writer->stream);
        unflushed = 0;
      }
    }
    lock.lock();
    if (error != 0) writer->error = error;
    ++writer->written;
    writer->changed.notify_all();
  }
}

// Starts the writer's thread on stream; false (and the pass writes itself)
// when no thread can be had.
bool StartWriter(Writer* writer, std::FILE* stream) {
  writer->stream = stream;
  try {
    writer->thread = std::thread(WriteBehind, writer);
  } catch (...) {
    return false;
  }
  return true;
}

// Stops the writer once it has written all it was handed, and waits for
// its thread to end.
void StopWriter(Writer* writer) {
  if (!writer->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(writer->mutex);
    writer->stop = true;
  }
  writer->changed.notify_all();
  writer->thread.join();
}

// The files of one pass. The pass owns both streams and their buffers: the
// buffers are declared before the streams, so that on every way out the
// streams are closed first and the buffers released after them.
struct Pass {
  const char* inputPath;
  const char* outputPath;  // for lines
  const PassWatch* watch;  // never null
  PassOutput later;        // makes the output at the first changed mail, when there is none yet
  bool changed;            // a mail has been written otherwise than it was read
  long long outputBytes;   // the bytes the output holds, or would hold in a pass without one
  int writeError;          // the error code of the failed write, for its line
  StreamPtr input;
  StreamPtr output;
  Gather gather;                 // what waits to be written to output
  Writer* writer = nullptr;      // writes the gathers behind the pass, when it runs
  Writer* writerRoom = nullptr;  // where the writer is started at the first gather, when not yet tried
  std::uint64_t released = 0;    // the written gathers whose texts are released
};

// The block of mails that the pass reads: bytes [0, end) hold the input
// from offset on; the mail being read starts at at, and [run, at) are the
// mails read and not changed, which are still to be written (or, in a pass
// without output, counted). One byte beyond the block's data is always
// free, so that a mail text in it can be ended with a NUL.
struct MailBlock {
  HeapPtr<char> bytes;
  std::size_t capacity;  // bytes held by the buffer, the free byte included
  std::int64_t offset;   // the input offset of bytes[0]
  std::size_t end;
  std::size_t at;
  std::size_t run;
  bool atEnd;  // the input has no more bytes
  // While a writer runs: further buffers of capacity bytes, to the next of
  // which (in turn) the mail at at moves when the block is read on, so
  // that the gathers that point into the buffers left are written
  // meanwhile; spareJobs[i] gathers had been handed over when spares[i]
  // was last left, all of which are written before it is used again.
  HeapPtr<char> spares[kSpares];
  std::uint64_t spareJobs[kSpares];
  int nextSpare;
};

// What a step of the pass, and then the whole pass, came to.
enum class PassResult {
  kGoOn,           // the step is done; the next one follows
  kAtEnd,          // the input is copied to its end; only Finish is left
  kDone,           // the output is complete and on disk
  kNoInput,        // the base could not be opened
  kNoOutput,       // the output could not be created
  kOutputRefused,  // the output could not be made later, after its line
  kInterrupted,    // an interruption came (platform/process.h); no line
  kReadError,      // the base could not be read
  kWriteError,     // the output could not be written
  kNotABase,       // the input lacks the base signature
  kBadHeaderSize,  // the header block claims a length of 0 or less
  kShortBase,      // the file ends inside its header block, after the line of its unreadable tail
  kNoMemory,       // a buffer could not be had; its line was printed
};

// Prints the line of a failure whose line names only a file. The others
// print their own line where they happen, since it holds a figure.
void PrintFailure(const Pass& pass, PassResult result) {
  switch (result) {
    case PassResult::kNoInput: ReportOut("File %s not found\n", pass.inputPath); break;
    case PassResult::kNoOutput: ReportOut("Can't create file %s\n", pass.outputPath); break;
    case PassResult::kReadError: ReportOut("Can't read file %s\n", pass.inputPath); break;
    case PassResult::kWriteError:
      ReportOut("Can't write file %s: %s\n", pass.outputPath, ErrorText(pass.writeError).text);
      break;
    case PassResult::kNotABase: ReportOut("It is not a KVB file\n"); break;
    default: break;
  }
}

// Returns the result code of the copy pass for what the pass came to. A
// header block of no length is reported like a block too large to hold.
int RepairCode(PassResult result) {
  switch (result) {
    case PassResult::kDone: return kRepairOk;
    case PassResult::kNotABase:
    case PassResult::kShortBase: return kRepairNotABase;
    case PassResult::kBadHeaderSize:
    case PassResult::kNoMemory: return kRepairOutOfMemory;
    default: return kRepairIoFailure;
  }
}

// Releases the texts of the gathers that the writer has written.
void ReleaseWritten(Writer* writer, std::uint64_t written, std::uint64_t* released) {
  for (; *released < written; ++*released) {
    for (HeapPtr<char>& text : writer->jobs[*released % kJobs].texts) text.reset();
  }
}

// Waits until the writer has written the first upTo gathers handed to it;
// true when every write so far succeeded (else pass->writeError is the
// code of the one that failed).
bool WaitWritten(Pass* pass, std::uint64_t upTo) {
  Writer* writer = pass->writer;
  if (writer == nullptr) return true;
  std::uint64_t written;
  int error;
  {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->changed.wait(lock, [writer, upTo] { return writer->written >= upTo || writer->error != 0; });
    written = writer->written;
    error = writer->error;
  }
  ReleaseWritten(writer, written, &pass->released);
  if (error != 0) pass->writeError = error;
  return error == 0;
}

// Waits until the writer has written all it was handed.
bool DrainWriter(Pass* pass) { return pass->writer == nullptr || WaitWritten(pass, pass->writer->handed); }

// Waits, on a way out of the pass, until the writer has done with every
// gather it was handed (written it, or passed over it after a failure), so
// that none points into a buffer that is about to be released.
struct WaitForWriter {
  Pass* pass;
  explicit WaitForWriter(Pass* waiting) : pass(waiting) {}
  WaitForWriter(const WaitForWriter&) = delete;
  WaitForWriter& operator=(const WaitForWriter&) = delete;
  ~WaitForWriter() {
    if (Writer* writer = pass->writer; writer != nullptr) {
      std::unique_lock<std::mutex> lock(writer->mutex);
      writer->changed.wait(lock, [writer] { return writer->written == writer->handed; });
    }
  }
};

// Writes n bytes; true when all were written (or when there is no output).
// Counts them either way, so that a pass without output tells the size of
// the output it would have written.
bool WriteAll(Pass* pass, const void* bytes, std::size_t n) {
  pass->outputBytes += static_cast<long long>(n);
  if (n == 0 || pass->output == nullptr) return true;
  if (!DrainWriter(pass)) return false;
  const StreamPiece piece{bytes, n};
  pass->writeError = WriteStreamPieces(pass->output.get(), &piece, 1);
  return pass->writeError == 0;
}

// Writes the first count pieces of the gather, and releases the texts of
// the first owned ones once they are written: with one call, or handed to
// the writer when it runs. True when nothing failed so far.
bool WritePieces(Pass* pass, int count, int owned) {
  Gather& gather = pass->gather;
  if (pass->writerRoom != nullptr) {
    if (StartWriter(pass->writerRoom, pass->output.get())) pass->writer = pass->writerRoom;
    pass->writerRoom = nullptr;
  }
  Writer* writer = pass->writer;
  if (writer == nullptr) {
    pass->writeError = WriteStreamPieces(pass->output.get(), gather.pieces, count);
    for (int i = 0; i < owned; ++i) gather.texts[i].reset();
    return pass->writeError == 0;
  }
  // A free job: one whose gather is written.
  if (!WaitWritten(pass, writer->handed + 1 > kJobs ? writer->handed + 1 - kJobs : 0)) return false;
  Gather& job = writer->jobs[writer->handed % kJobs];
  std::copy(gather.pieces, gather.pieces + count, job.pieces);
  for (int i = 0; i < owned; ++i) job.texts[i] = std::move(gather.texts[i]);
  job.count = count;
  {
    const std::lock_guard<std::mutex> lock(writer->mutex);
    ++writer->handed;
  }
  writer->changed.notify_all();
  return true;
}

// Writes the pieces that wait, with one call; true when all were written
// (or when there is no output).
bool WriteGathered(Pass* pass) {
  Gather& gather = pass->gather;
  if (gather.count == 0) return true;
  const bool written = WritePieces(pass, gather.count, gather.count);
  gather.count = 0;
  gather.bytes = 0;
  return written;
}

// Writes what waits up to the last boundary of kAligned bytes of the output
// and keeps the rest waiting; all of it when no boundary is passed.
bool WriteGatheredAligned(Pass* pass) {
  Gather& gather = pass->gather;
  const long long end = pass->outputBytes;
  const long long start = end - static_cast<long long>(gather.bytes);
  const long long upTo = end / kAligned * kAligned;
  if (upTo <= start || upTo == end) return WriteGathered(pass);
  // Pieces [0, whole) go out whole, and part bytes of piece whole.
  auto left = static_cast<std::size_t>(upTo - start);
  int whole = 0;
  while (left >= gather.pieces[whole].size) left -= gather.pieces[whole++].size;
  const StreamPiece split = gather.pieces[whole];
  gather.pieces[whole].size = left;
  const bool written = WritePieces(pass, whole + 1, whole);
  gather.pieces[whole] = {static_cast<const char*>(split.bytes) + left, split.size - left};
  for (int i = whole; i < gather.count; ++i) {
    gather.pieces[i - whole] = gather.pieces[i];
    gather.texts[i - whole] = std::move(gather.texts[i]);
  }
  gather.count -= whole;
  gather.bytes = static_cast<std::size_t>(end - upTo);
  if (!written) return false;
  return gather.count < kGather || WriteGathered(pass);
}

// Adds n bytes to what waits to be written, and writes it all when the
// gather is full; owned (when not null) is a buffer that holds the bytes,
// which the gather then keeps until they are written. The bytes are
// counted either way, as WriteAll counts them.
bool Gathered(Pass* pass, const void* bytes, std::size_t n, HeapPtr<char>* owned = nullptr) {
  pass->outputBytes += static_cast<long long>(n);
  if (n == 0 || pass->output == nullptr) return true;
  Gather& gather = pass->gather;
  gather.pieces[gather.count] = {bytes, n};
  if (owned != nullptr) gather.texts[gather.count] = std::move(*owned);
  ++gather.count;
  gather.bytes += n;
  return gather.count < kGather && gather.bytes < kGatherBytes ? true : WriteGatheredAligned(pass);
}

// Copies up to limit bytes (all that is left when limit < 0) from the input
// position to the output through a bounded buffer named bufferName. Returns
// kGoOn when limit bytes were copied, kAtEnd when the input ended first, or
// the failure; *copied receives the number of bytes copied.
PassResult CopyBytes(Pass* pass, std::int64_t limit, const char* bufferName, std::int64_t* copied) {
  *copied = 0;
  const std::int64_t chunk = limit >= 0 && limit < kCopyChunk ? limit : kCopyChunk;
  HeapPtr<unsigned char> buffer(static_cast<unsigned char*>(AllocBytes(static_cast<std::size_t>(chunk))));
  if (!buffer) {
    ReportOut("Can't alloc %d bytes for %s\n", static_cast<int>(chunk), bufferName);
    return PassResult::kNoMemory;
  }
  while (limit < 0 || *copied < limit) {
    if (Interrupted()) return PassResult::kInterrupted;
    const std::int64_t want = limit < 0 ? chunk : std::min(chunk, limit - *copied);
    const std::size_t n = std::fread(buffer.get(), 1, static_cast<std::size_t>(want), pass->input.get());
    if (!WriteAll(pass, buffer.get(), n)) return PassResult::kWriteError;
    *copied += static_cast<std::int64_t>(n);
    if (n < static_cast<std::size_t>(want)) {
      return std::ferror(pass->input.get()) ? PassResult::kReadError : PassResult::kAtEnd;
    }
  }
  return PassResult::kGoOn;
}

// Opens the input and creates the output as a new file, for the pass by
// paths.
PassResult OpenStreams(Pass* pass, FileHandle* kept) {
  pass->input.reset(OpenForReading(pass->inputPath));
  if (pass->input == nullptr) return PassResult::kNoInput;
  pass->output.reset(CreateOutputFile(pass->outputPath, kept));
  return pass->output != nullptr ? PassResult::kGoOn : PassResult::kNoOutput;
}

// Makes both streams buffer nothing, before any byte is read or written:
// the pass reads and writes in blocks of its own.
PassResult UnbufferStreams(Pass* pass) {
  std::setvbuf(pass->input.get(), nullptr, _IONBF, 0);
  if (pass->output != nullptr) std::setvbuf(pass->output.get(), nullptr, _IONBF, 0);
  return PassResult::kGoOn;
}

// Makes the output once the pass meets the first mail that changes:
// the input up to copyUpTo is carried over from the base as it stands,
// and the pass goes on reading at resumeAt.
PassResult StartOutput(Pass* pass, std::int64_t copyUpTo, std::int64_t resumeAt) {
  pass->output.reset(pass->later.open(pass->later.context));
  if (pass->output == nullptr) return PassResult::kOutputRefused;
  std::setvbuf(pass->output.get(), nullptr, _IONBF, 0);
  if (SeekStream(pass->input.get(), 0) != 0) return PassResult::kReadError;
  // What came before the mail is counted again as it is carried over.
  pass->outputBytes = 0;
  std::int64_t copied;
  const PassResult result = CopyBytes(pass, copyUpTo, "unchanged mails", &copied);
  if (result == PassResult::kAtEnd) return PassResult::kReadError;  // the base has shrunk under the pass
  if (result != PassResult::kGoOn) return result;
  return SeekStream(pass->input.get(), resumeAt) == 0 ? PassResult::kGoOn : PassResult::kReadError;
}

// Checks the base signature at the start of the input.
PassResult CheckSignature(Pass* pass) {
  if (!IsMessageBase(pass->input.get())) {
    return std::ferror(pass->input.get()) ? PassResult::kReadError : PassResult::kNotABase;
  }
  ReportOut("It is a KVB file\n");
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
  ReportOut("Header size is %d\n", static_cast<int>(headerSize));
  if (headerSize <= 0) {
    ReportOut("Can't alloc %d bytes for header\n", static_cast<int>(headerSize));
    return PassResult::kBadHeaderSize;
  }
  if (SeekStream(pass->input.get(), 0) != 0) return PassResult::kReadError;
  std::int64_t copied;
  const PassResult result = CopyBytes(pass, headerSize, "header", &copied);
  *firstMail = headerSize;
  if (result != PassResult::kAtEnd) return result;
  ReportOut("end of file reached!\n");
  constexpr long long kTailStart = 4;  // the block's length field is part of the tail
  ReportOut("Unreadable tail of %lld bytes at offset %lld\n", static_cast<long long>(copied) - kTailStart, kTailStart);
  return PassResult::kShortBase;
}

// Tells the watch, if it asks, of one step.
void Report(const Pass& pass, const CopyPassStep& step) {
  if (pass.watch->step != nullptr) pass.watch->step(pass.watch->context, step);
}

// True when a rewritten mail differs from the mail as read: in its CRC, its
// size or its text.
bool MailChanged(const MailRecord* record, const char* oldText, std::uint32_t oldSize, std::uint32_t oldCrc,
                 const char* newText) {
  return record->info.size != oldSize || ReadUInt32LE(record->header + MailHeader::kCrc) != oldCrc ||
         std::memcmp(oldText, newText, oldSize) != 0;
}

// Writes the mails of the block that are read and not changed, or counts
// them in a pass without output.
bool WriteRun(Pass* pass, MailBlock* block) {
  const std::size_t from = block->run;
  block->run = block->at;
  return Gathered(pass, block->bytes.get() + from, block->at - from) && WriteGathered(pass);
}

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
      ReportOut("Can't alloc %d bytes for mail text\n", static_cast<int>(block->capacity));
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
// the run of mails still to be written from it; a changed one is written
// after that run, with one call. next is the input offset after the mail,
// total the size of the base for the watch.
PassResult CopyMail(Pass* pass, MailRecord* record, MailBlock* block, bool inBlock, AttachDir* attachDir,
                    std::int64_t next, long long total) {
  const std::uint32_t oldSize = record->info.size;
  const std::uint32_t oldCrc = ReadUInt32LE(record->header + MailHeader::kCrc);
  HeapPtr<char> newText;
  const RewriteOutcome outcome =
      RewriteAttachmentHeaders(record, attachDir, &newText, {pass->watch->value, pass->watch->context});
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
  Report(*pass, {next, total, true, changed});
  return written ? PassResult::kGoOn : PassResult::kWriteError;
}

// Reads the text of the mail at block->at, of size bytes, whose header the
// block holds and which does not fit in the block, into *text, a buffer of
// its own, and its header into header; the mails before it are written
// first, and the block is left empty at the offset after what was read.
RecordEnd ReadLargeMail(Pass* pass, MailBlock* block, std::uint32_t size, unsigned char* header, HeapPtr<char>* text,
                        PassResult* failure) {
  const std::uint64_t bufferSize = TextBufferSize(size);
  text->reset(static_cast<char*>(AllocBytes(static_cast<std::size_t>(bufferSize))));
  if (!*text) {
    ReportOut("Can't alloc %llu bytes for mail text\n", static_cast<unsigned long long>(bufferSize));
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
  ReportShortText(size, have + n);
  return RecordEnd::kCorrupt;
}

// Reads the next mail from the block (its header decoded, its text ended
// with a NUL) and copies it. *why tells how reading ended when the result
// is not kGoOn; *recordStart is the mail's input offset.
PassResult NextMail(Pass* pass, MailBlock* block, AttachDir* attachDir, long long total, std::int64_t* recordStart,
                    RecordEnd* why) {
  *why = RecordEnd::kMail;
  *recordStart = block->offset + static_cast<std::int64_t>(block->at);
  if (PassResult r = FillBlock(pass, block, MailHeader::kSize); r != PassResult::kGoOn) return r;
  const std::size_t n = std::min<std::size_t>(MailHeader::kSize, block->end - block->at);
  if (n == 0) {
    ReportOut("end of file reached!\n");
    *why = RecordEnd::kEnd;
    return PassResult::kAtEnd;
  }
  MailInfo info{};
  *why = CheckMailHeaderLength(reinterpret_cast<unsigned char*>(block->bytes.get() + block->at), n);
  if (*why == RecordEnd::kMail) {
    *why = DecodeMailHeader(reinterpret_cast<unsigned char*>(block->bytes.get() + block->at), &info);
  }
  if (*why != RecordEnd::kMail) return PassResult::kAtEnd;
  const std::uint32_t size = info.size;
  // A text longer than what is left of the file is cut short: the bytes
  // that exist are reported without a buffer for bytes that do not.
  if (size > kUncheckedText) {
    const std::int64_t fileSize = StreamFileSize(pass->input.get());
    const std::int64_t textStart = *recordStart + MailHeader::kSize;
    if (fileSize >= 0 && std::max<std::int64_t>(fileSize - textStart, 0) < std::int64_t{size}) {
      ReportShortText(size, static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize - textStart, 0)));
      *why = RecordEnd::kCorrupt;
      return PassResult::kAtEnd;
    }
  }
  const std::int64_t next = NextRecordStart(*recordStart, size);
  const std::uint64_t whole = MailHeader::kSize + std::uint64_t{size};
  unsigned char ownHeader[MailHeader::kSize];
  HeapPtr<char> ownText;
  MailRecord record{info, nullptr, nullptr};
  const bool inBlock = whole + 1 <= block->capacity;
  if (inBlock) {
    if (PassResult r = FillBlock(pass, block, static_cast<std::size_t>(whole)); r != PassResult::kGoOn) return r;
    if (block->end - block->at < whole) {
      ReportShortText(size, block->end - block->at - MailHeader::kSize);
      *why = RecordEnd::kCorrupt;
      return PassResult::kAtEnd;
    }
    record.header = reinterpret_cast<unsigned char*>(block->bytes.get() + block->at);
    record.text = block->bytes.get() + block->at + MailHeader::kSize;
  } else {
    PassResult failure = PassResult::kReadError;
    *why = ReadLargeMail(pass, block, size, ownHeader, &ownText, &failure);
    if (*why == RecordEnd::kReadError) return failure;
    if (*why != RecordEnd::kMail) return PassResult::kAtEnd;
    record.header = ownHeader;
    record.text = ownText.get();
  }
  // The rewriting reads the text up to a NUL: the byte after it in the
  // block (always there) is one while the mail is rewritten.
  char* textEnd = record.text + size;
  const char kept = *textEnd;
  *textEnd = '\0';
  const PassResult result = CopyMail(pass, &record, block, inBlock, attachDir, next, total);
  *textEnd = kept;
  if (inBlock) {
    block->at += static_cast<std::size_t>(whole);
  } else {
    block->offset = next;
    block->end = block->at = block->run = 0;
  }
  return result;
}

// Copies mail after mail from *recordStart, the offset of the first mail,
// and leaves there the offset of the first mail that could not be read
// whole. Returns kAtEnd after the last mail of a clean base, kGoOn when an
// unreadable tail is left to keep, or the failure.
PassResult CopyMails(Pass* pass, AttachDir* attachDir, std::int64_t* recordStart) {
  const std::int64_t fileSize = StreamFileSize(pass->input.get());
  const long long total = pass->watch->step != nullptr ? fileSize : -1;
  Report(*pass, {*recordStart, total, false, false});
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
    ReportOut("Can't alloc %d bytes for mail text\n", static_cast<int>(capacity));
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
  // The lines after the mails follow every write of them.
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
  if (copied > 0) ReportOut("Kept %lld bytes after the last readable mail unchanged\n", static_cast<long long>(copied));
  return PassResult::kAtEnd;
}

// Closes the input, flushes the output to the device and closes it. An
// output that cannot be flushed is left to RunCopySteps, which empties it.
PassResult Finish(Pass* pass) {
  pass->input.reset();
  if (pass->output == nullptr) return PassResult::kDone;  // a pass without output
  if (!DrainWriter(pass)) return PassResult::kWriteError;
  if (pass->writer != nullptr) StopWriter(pass->writer);
  errno = 0;
  if (std::fflush(pass->output.get()) != 0) {
    pass->writeError = StreamWriteError();
    return PassResult::kWriteError;
  }
  if (const int error = FlushToDisk(pass->output.get()); error != 0) {
    pass->writeError = error;
    return PassResult::kWriteError;
  }
  errno = 0;
  if (std::fclose(pass->output.release()) != 0) {
    pass->writeError = StreamWriteError();
    return PassResult::kWriteError;
  }
  return PassResult::kDone;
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
  PrintFailure(*pass, result);
  pass->output.reset();
  pass->input.reset();
  return result;
}

}  // namespace

int RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir) {
  const PassWatch none;
  Pass pass{inputPath, outputPath, &none, {}, false, 0, 0, nullptr, nullptr};
  FileHandle kept = kNoFile;
  AttachDir dir;
  SetPlainAttachDir(&dir, attachDir);
  const PassResult result = RunCopySteps(&pass, &dir, OpenStreams(&pass, &kept));
  CloseFile(kept);
  return RepairCode(result);
}

std::FILE* OpenBaseIn(const Folder* folder, const char* basePath) {
  std::FILE* input = OpenForReadingIn(folder, LastPathPart(basePath));
  if (input == nullptr) {
    if (IsTooManyOpenFiles(LastErrorCode())) {
      ReportOut("Can't open file %s: Too many open files\n", basePath);
    } else if (IsHeldByAnotherProgram(LastErrorCode())) {
      ReportOut("%s is in use by another program; close the mail client and run kvfix again\n", basePath);
    } else {
      ReportOut("File %s not found\n", basePath);
    }
  }
  return input;
}

int CopyMessageBase(const PassFiles& files, AttachDir* attachDir, const PassWatch& watch, bool* changed) {
  Pass pass{files.inputPath, files.outputPath, &watch, files.output, false, 0, 0, StreamPtr(files.input), nullptr};
  const int code = RepairCode(RunCopySteps(&pass, attachDir, PassResult::kGoOn));
  *changed = pass.changed;
  if (files.outputSize != nullptr) *files.outputSize = pass.outputBytes;
  return code;
}
