// The output of the copy pass: bytes written in gathers of pieces, with one
// call each (or handed to the writer), stretches of the input copied as
// they stand, the output made at the first changed mail, and its flush.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "msgbase/pass_internal.h"
#include "platform/alloc.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace copy_pass {

namespace {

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

}  // namespace

bool WriteAll(Pass* pass, const void* bytes, std::size_t n) {
  pass->outputBytes += static_cast<long long>(n);
  if (n == 0 || pass->output == nullptr) return true;
  if (!DrainWriter(pass)) return false;
  const StreamPiece piece{bytes, n};
  pass->writeError = WriteStreamPieces(pass->output.get(), &piece, 1);
  return pass->writeError == 0;
}

bool WriteGathered(Pass* pass) {
  Gather& gather = pass->gather;
  if (gather.count == 0) return true;
  const bool written = WritePieces(pass, gather.count, gather.count);
  gather.count = 0;
  gather.bytes = 0;
  return written;
}

bool Gathered(Pass* pass, const void* bytes, std::size_t n, HeapPtr<char>* owned) {
  pass->outputBytes += static_cast<long long>(n);
  if (n == 0 || pass->output == nullptr) return true;
  Gather& gather = pass->gather;
  gather.pieces[gather.count] = {bytes, n};
  if (owned != nullptr) gather.texts[gather.count] = std::move(*owned);
  ++gather.count;
  gather.bytes += n;
  return gather.count < kGather && gather.bytes < kGatherBytes ? true : WriteGatheredAligned(pass);
}

PassResult CopyBytes(Pass* pass, std::int64_t limit, const char* bufferName, std::int64_t* copied) {
  *copied = 0;
  const std::int64_t chunk = limit >= 0 && limit < kCopyChunk ? limit : kCopyChunk;
  HeapPtr<unsigned char> buffer(static_cast<unsigned char*>(AllocBytes(static_cast<std::size_t>(chunk))));
  if (!buffer) {
    LeaveFailure(pass->talk, {.kind = BaseNoteKind::kNoMemory, .count = chunk, .buffer = bufferName});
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

}  // namespace copy_pass
