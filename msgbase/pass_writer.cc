// The writer behind the copy pass: its thread, and the waits of the pass
// for what it has written.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "msgbase/pass_internal.h"
#include "platform/stream.h"

namespace copy_pass {

namespace {

// Releases the texts of the gathers that the writer has written.
void ReleaseWritten(Writer* writer, std::uint64_t written, std::uint64_t* released) {
  // Needs no lock: the writer is done with the jobs below written, and only the pass, which runs
  // this, fills them again.
  for (; *released < written; ++*released) {
    for (HeapPtr<char>& text : writer->jobs[*released % kJobs].texts) text.reset();
  }
}

}  // namespace

void WriteBehind(Writer* writer) {
  std::size_t unflushed = 0;  // bytes written since the device was last set writing
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return writer->stop || writer->written < writer->handed; });
    // The wait ends with nothing left to write only when stop is set, so jobs handed over before
    // the stop are still written.
    if (writer->written == writer->handed) return;
    const Gather& job = writer->jobs[writer->written % kJobs];
    const bool failed = writer->error != 0;
    // The write runs unlocked so that the pass can hand over more gathers meanwhile; this job
    // stays as it is, since its slot is filled again only after written has passed it.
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
    // Counts a job that was passed over too; otherwise a wait for written to reach handed would
    // never end after a failure.
    ++writer->written;
    writer->changed.notify_all();
  }
}

bool StartWriter(Writer* writer, std::FILE* stream) {
  writer->stream = stream;
  try {
    writer->thread = std::thread(WriteBehind, writer);
  } catch (...) {
    return false;
  }
  return true;
}

void StopWriter(Writer* writer) {
  // There is nothing to join when no thread was started or it has been joined already.
  if (!writer->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(writer->mutex);
    writer->stop = true;
  }
  writer->changed.notify_all();
  writer->thread.join();
}

bool WaitWritten(Pass* pass, std::uint64_t upTo) {
  Writer* writer = pass->writer;
  if (writer == nullptr) return true;
  std::uint64_t written;
  int error;
  {
    std::unique_lock<std::mutex> lock(writer->mutex);
    // An error ends the wait early, so written may still be below upTo here.
    writer->changed.wait(lock, [writer, upTo] { return writer->written >= upTo || writer->error != 0; });
    written = writer->written;
    error = writer->error;
  }
  ReleaseWritten(writer, written, &pass->released);
  if (error != 0) pass->writeError = error;
  return error == 0;
}

bool DrainWriter(Pass* pass) { return pass->writer == nullptr || WaitWritten(pass, pass->writer->handed); }

// Unlike WaitWritten, this does not return early on an error, and it releases no texts.
WaitForWriter::~WaitForWriter() {
  if (Writer* writer = pass->writer; writer != nullptr) {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->changed.wait(lock, [writer] { return writer->written == writer->handed; });
  }
}

}  // namespace copy_pass
