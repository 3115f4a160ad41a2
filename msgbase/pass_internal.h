// The parts of the copy pass (copy_pass.h) that its files share: the pass's
// state, the writer behind it, the block of mails it reads, and what a step
// comes to. Only the files of the pass include it:
// - pass_writer.cc: the writer's thread and the waits for it;
// - pass_output.cc: the output, written in gathers of pieces, and the
//   copying of stretches of the input as they stand;
// - mail_block.cc: the block of mails, read mail after mail;
// - copy_pass.cc: the pass's steps, the rewriting of one mail, and the
//   entry points.
#ifndef KVFIX_MSGBASE_PASS_INTERNAL_H_
#define KVFIX_MSGBASE_PASS_INTERNAL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "msgbase/copy_pass.h"
#include "msgbase/message_base.h"
#include "msgbase/talk.h"
#include "platform/alloc.h"
#include "platform/stream.h"

namespace copy_pass {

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
// wait, before any note of its own that follows, and fails as a write in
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

// The files of one pass. The pass owns both streams and their buffers: the
// buffers are declared before the streams, so that on every way out the
// streams are closed first and the buffers released after them.
struct Pass {
  const char* inputPath;
  const char* outputPath;  // for notes and failures
  const PassWatch* watch;  // never null
  PassOutput later;        // makes the output at the first changed mail, when there is none yet
  bool changed;            // a mail has been written otherwise than it was read
  long long outputBytes;   // the bytes the output holds, or would hold in a pass without one
  int writeError;          // the error code of the failed write, for its failure
  BaseTalk* talk;          // hears the pass's notes and receives its failure (may be null)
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
  kNoOutput,       // the output to make at the start could not be created
  kOutputRefused,  // the output could not be made later, after its maker's own line
  kInterrupted,    // an interruption came (platform/process.h); no failure
  kReadError,      // the base could not be read
  kWriteError,     // the output could not be written
  kNotABase,       // the input lacks the base signature
  kBadHeaderSize,  // the header block claims a length of 0 or less
  kShortBase,      // the file ends inside its header block; its unreadable tail is the failure
  kNoMemory,       // a buffer could not be had; its failure is in the talk
};

// --- The writer (pass_writer.cc) ---

// The writer's thread: writes job after job until it is stopped and has
// written every job handed to it.
void WriteBehind(Writer* writer);

// Starts the writer's thread on stream; false (and the pass writes itself)
// when no thread can be had.
bool StartWriter(Writer* writer, std::FILE* stream);

// Stops the writer once it has written all it was handed, and waits for
// its thread to end.
void StopWriter(Writer* writer);

// Waits until the writer has written the first upTo gathers handed to it;
// true when every write so far succeeded (else pass->writeError is the
// code of the one that failed).
bool WaitWritten(Pass* pass, std::uint64_t upTo);

// Waits until the writer has written all it was handed.
bool DrainWriter(Pass* pass);

// Waits, on a way out of the pass, until the writer has done with every
// gather it was handed (written it, or passed over it after a failure), so
// that none points into a buffer that is about to be released.
struct WaitForWriter {
  Pass* pass;
  explicit WaitForWriter(Pass* waiting) : pass(waiting) {}
  WaitForWriter(const WaitForWriter&) = delete;
  WaitForWriter& operator=(const WaitForWriter&) = delete;
  ~WaitForWriter();
};

// --- The output (pass_output.cc) ---

// Writes n bytes; true when all were written (or when there is no output).
// Counts them either way, so that a pass without output tells the size of
// the output it would have written.
bool WriteAll(Pass* pass, const void* bytes, std::size_t n);

// Writes the pieces that wait, with one call; true when all were written
// (or when there is no output).
bool WriteGathered(Pass* pass);

// Adds n bytes to what waits to be written, and writes it all when the
// gather is full; owned (when not null) is a buffer that holds the bytes,
// which the gather then keeps until they are written. The bytes are
// counted either way, as WriteAll counts them.
bool Gathered(Pass* pass, const void* bytes, std::size_t n, HeapPtr<char>* owned = nullptr);

// Copies up to limit bytes (all that is left when limit < 0) from the input
// position to the output through a bounded buffer named bufferName. Returns
// kGoOn when limit bytes were copied, kAtEnd when the input ended first, or
// the failure; *copied receives the number of bytes copied.
PassResult CopyBytes(Pass* pass, std::int64_t limit, const char* bufferName, std::int64_t* copied);

// Makes the output once the pass meets the first mail that changes:
// the input up to copyUpTo is carried over from the base as it stands,
// and the pass goes on reading at resumeAt.
PassResult StartOutput(Pass* pass, std::int64_t copyUpTo, std::int64_t resumeAt);

// Closes the input, flushes the output to the device and closes it. An
// output that cannot be flushed is left to RunCopySteps, which empties it.
PassResult Finish(Pass* pass);

// --- The block of mails (mail_block.cc) ---

// Writes the mails of the block that are read and not changed, or counts
// them in a pass without output.
bool WriteRun(Pass* pass, MailBlock* block);

// Reads the next mail from the block (its header decoded, its text ended
// with a NUL) and copies it (CopyMail). *why tells how reading ended when
// the result is not kGoOn; *recordStart is the mail's input offset.
PassResult NextMail(Pass* pass, MailBlock* block, AttachDir* attachDir, long long total, std::int64_t* recordStart,
                    RecordEnd* why);

// --- The pass (copy_pass.cc) ---

// Rewrites the attachment headers of one mail and writes its header and
// text: a mail that stands in the block (inBlock) and does not change joins
// the run of mails still to be written from it; a changed one is written
// after that run, with one call. next is the input offset after the mail,
// total the size of the base for the watch.
PassResult CopyMail(Pass* pass, MailRecord* record, MailBlock* block, bool inBlock, AttachDir* attachDir,
                    std::int64_t next, long long total);

}  // namespace copy_pass

#endif  // KVFIX_MSGBASE_PASS_INTERNAL_H_
