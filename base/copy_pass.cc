// The copy pass over one message base.
#include "base/copy_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/message_base.h"
#include "base/offsets.h"
#include "base/rewrite.h"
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

// A base of at least kBufferedBaseMin bytes is read and written through
// stream buffers of kStreamBuffer bytes each: far fewer system calls than
// with the default buffers, and small enough that both buffers and the mail
// being copied stay in the processor's cache. Smaller bases keep the
// streams' own buffers.
constexpr std::int64_t kBufferedBaseMin = 1 << 20;
constexpr std::size_t kStreamBuffer = 64 * 1024;

// Closes a stream of the pass on a way out that does not look at the
// outcome; Finish closes the output itself to see whether it was written.
struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using StreamPtr = std::unique_ptr<std::FILE, StreamCloser>;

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
  HeapPtr<char> inputBuffer;
  HeapPtr<char> outputBuffer;
  StreamPtr input;
  StreamPtr output;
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

// Writes n bytes; true when all were written (or when there is no output).
// Counts them either way, so that a pass without output tells the size of
// the output it would have written.
bool WriteAll(Pass* pass, const void* bytes, std::size_t n) {
  pass->outputBytes += static_cast<long long>(n);
  if (n == 0 || pass->output == nullptr) return true;
  errno = 0;
  if (std::fwrite(bytes, 1, n, pass->output.get()) == n) return true;
  pass->writeError = StreamWriteError();
  return false;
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

// Gives a large base's streams buffers of kStreamBuffer bytes, before any
// byte is read or written.
// A stream that refuses a buffer keeps its own; the one offered is then
// released at the end all the same.
PassResult BufferStreams(Pass* pass) {
  if (StreamFileSize(pass->input.get()) < kBufferedBaseMin) return PassResult::kGoOn;
  pass->inputBuffer.reset(static_cast<char*>(AllocBytes(kStreamBuffer)));
  if (!pass->inputBuffer) {
    ReportOut("Can't alloc %d bytes for input stream buffer\n", static_cast<int>(kStreamBuffer));
    return PassResult::kNoMemory;
  }
  if (pass->output != nullptr) {
    pass->outputBuffer.reset(static_cast<char*>(AllocBytes(kStreamBuffer)));
    if (!pass->outputBuffer) {
      ReportOut("Can't alloc %d bytes for output stream buffer\n", static_cast<int>(kStreamBuffer));
      return PassResult::kNoMemory;
    }
  }
  std::setvbuf(pass->input.get(), pass->inputBuffer.get(), _IOFBF, kStreamBuffer);
  if (pass->output != nullptr) std::setvbuf(pass->output.get(), pass->outputBuffer.get(), _IOFBF, kStreamBuffer);
  return PassResult::kGoOn;
}

// Makes the output once the pass meets the first mail that changes, the
// mail that starts at recordStart and ends at next: everything before it is
// carried over from the base as it stands, and the pass goes on after it.
PassResult StartOutput(Pass* pass, std::int64_t recordStart, std::int64_t next) {
  pass->output.reset(pass->later.open(pass->later.context));
  if (pass->output == nullptr) return PassResult::kOutputRefused;
  if (pass->inputBuffer) {
    pass->outputBuffer.reset(static_cast<char*>(AllocBytes(kStreamBuffer)));
    if (!pass->outputBuffer) {
      ReportOut("Can't alloc %d bytes for output stream buffer\n", static_cast<int>(kStreamBuffer));
      return PassResult::kNoMemory;
    }
    std::setvbuf(pass->output.get(), pass->outputBuffer.get(), _IOFBF, kStreamBuffer);
  }
  if (SeekStream(pass->input.get(), 0) != 0) return PassResult::kReadError;
  // What came before the mail is counted again as it is carried over.
  pass->outputBytes = 0;
  std::int64_t copied;
  const PassResult result = CopyBytes(pass, recordStart, "unchanged mails", &copied);
  if (result == PassResult::kAtEnd) return PassResult::kReadError;  // the base has shrunk under the pass
  if (result != PassResult::kGoOn) return result;
  return SeekStream(pass->input.get(), next) == 0 ? PassResult::kGoOn : PassResult::kReadError;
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

// Rewrites the attachment headers of one mail and writes its header and
// text; recordStart and next are the input offsets of the mail as read and
// after it, total the size of the base for the watch.
PassResult CopyMail(Pass* pass, MailRecord* record, AttachDir* attachDir, std::int64_t recordStart, std::int64_t next,
                    long long total) {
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
      if (PassResult started = StartOutput(pass, recordStart, next); started != PassResult::kGoOn) return started;
    }
  }
  const bool written = WriteAll(pass, record->header, MailHeader::kSize) && WriteAll(pass, text, record->info.size);
  Report(*pass, {next, total, true, changed});
  return written ? PassResult::kGoOn : PassResult::kWriteError;
}

// Copies mail after mail from *recordStart, the offset of the first mail,
// and leaves there the offset of the first mail the reader could not hand
// over. Returns kAtEnd after the last mail of a clean base, kGoOn when an
// unreadable tail is left to keep, or the failure.
PassResult CopyMails(Pass* pass, AttachDir* attachDir, std::int64_t* recordStart) {
  const long long total = pass->watch->step != nullptr ? StreamFileSize(pass->input.get()) : -1;
  Report(*pass, {*recordStart, total, false, false});
  RecordEnd why;
  while (MailRecordPtr record{ReadMailRecord(pass->input.get(), &why)}) {
    if (Interrupted()) return PassResult::kInterrupted;
    const std::int64_t next = NextRecordStart(*recordStart, record->info.size);
    if (PassResult result = CopyMail(pass, record.get(), attachDir, *recordStart, next, total);
        result != PassResult::kGoOn) {
      return result;
    }
    *recordStart = next;
  }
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
// output that cannot be flushed is left to RunPass, which empties it.
PassResult Finish(Pass* pass) {
  pass->input.reset();
  if (pass->output == nullptr) return PassResult::kDone;  // a pass without output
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
PassResult RunPass(Pass* pass, AttachDir* attachDir, PassResult result) {
  if (result == PassResult::kGoOn) result = BufferStreams(pass);
  if (result == PassResult::kGoOn) result = CheckSignature(pass);
  std::int64_t recordStart = 0;
  if (result == PassResult::kGoOn) result = CopyHeaderBlock(pass, &recordStart);
  if (result == PassResult::kGoOn) result = CopyMails(pass, attachDir, &recordStart);
  if (result == PassResult::kGoOn) result = KeepUnreadableTail(pass, recordStart);
  if (result == PassResult::kAtEnd) result = Finish(pass);
  // A copy that could not be written whole keeps none of its bytes: the
  // room it took (all there was, on a full disk) is given back.
  if (result == PassResult::kWriteError && pass->output != nullptr) CloseEmptied(pass->output.release());
  PrintFailure(*pass, result);
  pass->output.reset();
  pass->input.reset();
  pass->outputBuffer.reset();
  pass->inputBuffer.reset();
  return result;
}

}  // namespace

int RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir) {
  const PassWatch none;
  Pass pass{inputPath, outputPath, &none, {}, false, 0, 0, nullptr, nullptr, nullptr, nullptr};
  FileHandle kept = kNoFile;
  AttachDir dir;
  SetPlainAttachDir(&dir, attachDir);
  const PassResult result = RunPass(&pass, &dir, OpenStreams(&pass, &kept));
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
  Pass pass{files.inputPath, files.outputPath,       &watch, files.output, false, 0, 0, nullptr,
            nullptr,         StreamPtr(files.input), nullptr};
  const int code = RepairCode(RunPass(&pass, attachDir, PassResult::kGoOn));
  *changed = pass.changed;
  if (files.outputSize != nullptr) *files.outputSize = pass.outputBytes;
  return code;
}
