// The copy pass over one message base.
#include "base/copy_pass.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/message_base.h"
#include "base/offsets.h"
#include "base/rewrite.h"
#include "platform/alloc.h"
#include "platform/platform.h"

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

// The two streams of one pass, their paths and their buffers (null while a
// stream uses its own).
struct Pass {
  const char* inputPath;
  const char* outputPath;
  const Folder* folder;  // when not null, the input is its last part in this folder
  FileHandle kept;       // a second handle of the output, or kNoFile
  std::FILE* input;
  std::FILE* output;
  char* inputBuffer;
  char* outputBuffer;
};

// Releases the stream buffers; only after both streams are closed.
void FreeStreamBuffers(Pass* pass) {
  FreeBytes(pass->inputBuffer);
  FreeBytes(pass->outputBuffer);
  pass->inputBuffer = pass->outputBuffer = nullptr;
}

// Closes both streams without looking at the outcome; used on failure.
void Abandon(Pass* pass) {
  if (pass->input != nullptr) std::fclose(pass->input);
  if (pass->output != nullptr) std::fclose(pass->output);
  pass->input = pass->output = nullptr;
  CloseFile(pass->kept);
  pass->kept = kNoFile;
  FreeStreamBuffers(pass);
}

// Returns code after printing "Can't read file" and closing both streams.
int ReadFailure(Pass* pass) {
  std::printf("Can't read file %s\n", pass->inputPath);
  Abandon(pass);
  return kRepairIoFailure;
}

// Returns code after printing "Can't write file" and closing both streams.
int WriteFailure(Pass* pass) {
  std::printf("Can't write file %s\n", pass->outputPath);
  Abandon(pass);
  return kRepairIoFailure;
}

// Writes n bytes; true when all were written (or when there is no output).
bool WriteAll(Pass* pass, const void* bytes, std::size_t n) {
  return n == 0 || pass->output == nullptr || std::fwrite(bytes, 1, n, pass->output) == n;
}

enum class CopyResult { kDone, kShortInput, kReadError, kWriteError, kNoMemory };

// Copies up to limit bytes (all that is left when limit < 0) from the input
// position to the output through a bounded buffer named bufferName. *copied
// receives the number of bytes copied.
CopyResult CopyBytes(Pass* pass, std::int64_t limit, const char* bufferName, std::int64_t* copied) {
  *copied = 0;
  std::int64_t chunk = limit >= 0 && limit < kCopyChunk ? limit : kCopyChunk;
  auto* buffer = static_cast<unsigned char*>(AllocBytes(static_cast<std::size_t>(chunk)));
  if (buffer == nullptr) {
    std::printf("Can't alloc %d bytes for %s\n", static_cast<int>(chunk), bufferName);
    return CopyResult::kNoMemory;
  }
  CopyResult result = CopyResult::kDone;
  while (limit < 0 || *copied < limit) {
    std::int64_t want = limit < 0 ? chunk : std::min(chunk, limit - *copied);
    std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(want), pass->input);
    if (!WriteAll(pass, buffer, n)) {
      result = CopyResult::kWriteError;
      break;
    }
    *copied += static_cast<std::int64_t>(n);
    if (n < static_cast<std::size_t>(want)) {
      if (std::ferror(pass->input)) result = CopyResult::kReadError;
      else if (limit >= 0) result = CopyResult::kShortInput;
      break;
    }
  }
  FreeBytes(buffer);
  return result;
}

// Writes one mail: its 48 header bytes and size bytes of text.
bool WriteMail(Pass* pass, const MailRecord* record, const char* text) {
  return WriteAll(pass, record->header, MailHeader::kSize) && WriteAll(pass, text, record->info.size);
}

// Flushes the output to the device and closes both streams. Returns 0 or the
// failure code after its line.
int Finish(Pass* pass) {
  std::fclose(pass->input);
  pass->input = nullptr;
  if (pass->output == nullptr) {  // a pass without output
    FreeStreamBuffers(pass);
    return kRepairOk;
  }
  bool ok = std::fflush(pass->output) == 0 && FlushToDisk(pass->output) == 0;
  ok = std::fclose(pass->output) == 0 && ok;
  pass->output = nullptr;
  FreeStreamBuffers(pass);
  if (!ok) {
    std::printf("Can't write file %s\n", pass->outputPath);
    CloseFile(pass->kept);
    pass->kept = kNoFile;
    return kRepairIoFailure;
  }
  return kRepairOk;
}

// Opens the input and creates the output as a new file. Returns 0, or the
// failure code after its line.
int OpenStreams(Pass* pass) {
  pass->input = pass->folder != nullptr ? OpenForReadingIn(pass->folder, LastPathPart(pass->inputPath))
                                        : OpenForReading(pass->inputPath);
  if (pass->input == nullptr) {
    std::printf("File %s not found\n", pass->inputPath);
    return kRepairIoFailure;
  }
  if (pass->outputPath == nullptr) return kRepairOk;  // a pass without output
  // A leftover output of an earlier run is removed, never truncated in
  // place: a link at that name must not carry the damage elsewhere. But the
  // input itself must never be what is removed.
  if (PathExists(pass->outputPath)) {
    FileId input;
    FileId output;
    if (GetStreamId(pass->input, &input) == 0 && GetFileId(pass->outputPath, &output) == 0 &&
        input.device == output.device && input.index == output.index) {
      std::printf("Input and output are the same file: %s\n", pass->inputPath);
      Abandon(pass);
      return kRepairIoFailure;
    }
    RemoveFile(pass->outputPath);
  }
  pass->output = CreateOutputFile(pass->outputPath, &pass->kept);
  if (pass->output == nullptr) {
    std::printf("Can't create file %s\n", pass->outputPath);
    Abandon(pass);
    return kRepairIoFailure;
  }
  return kRepairOk;
}

// Gives a large base's streams buffers of kStreamBuffer bytes, before any
// byte is read or written. Returns 0, or the failure code after the line of
// the buffer that could not be had.
int BufferStreams(Pass* pass) {
  if (StreamFileSize(pass->input) < kBufferedBaseMin) return kRepairOk;
  pass->inputBuffer = static_cast<char*>(AllocBytes(kStreamBuffer));
  if (pass->inputBuffer == nullptr) {
    std::printf("Can't alloc %d bytes for input stream buffer\n", static_cast<int>(kStreamBuffer));
    Abandon(pass);
    return kRepairOutOfMemory;
  }
  pass->outputBuffer = pass->output != nullptr ? static_cast<char*>(AllocBytes(kStreamBuffer)) : nullptr;
  if (pass->output != nullptr && pass->outputBuffer == nullptr) {
    std::printf("Can't alloc %d bytes for output stream buffer\n", static_cast<int>(kStreamBuffer));
    Abandon(pass);
    return kRepairOutOfMemory;
  }
  // A stream that refuses a buffer keeps its own; the one offered is then
  // released at the end all the same.
  std::setvbuf(pass->input, pass->inputBuffer, _IOFBF, kStreamBuffer);
  if (pass->output != nullptr) std::setvbuf(pass->output, pass->outputBuffer, _IOFBF, kStreamBuffer);
  return kRepairOk;
}

CopyPassObserver observer = nullptr;
void* observerContext = nullptr;

// Tells the observer, if any, of one step.
void Report(const CopyPassStep& step) {
  if (observer != nullptr) observer(observerContext, step);
}

// True when a rewritten mail differs from the mail as read: in its CRC, its
// size or its text.
bool MailChanged(const MailRecord* record, const char* oldText, std::uint32_t oldSize, std::uint32_t oldCrc,
                 const char* newText) {
  return record->info.size != oldSize || ReadUInt32LE(record->header + MailHeader::kCrc) != oldCrc ||
         std::memcmp(oldText, newText, oldSize) != 0;
}

// The pass over the files of pass, up to the closing of both streams.
int RunPass(Pass& pass, const char* attachDir) {
  if (int code = OpenStreams(&pass); code != kRepairOk) return code;
  if (int code = BufferStreams(&pass); code != kRepairOk) return code;

  if (!IsMessageBase(pass.input)) {
    if (std::ferror(pass.input)) return ReadFailure(&pass);
    std::printf("It is not a KVB file\n");
    Abandon(&pass);
    return kRepairNotABase;
  }
  std::printf("It is a KVB file\n");

  unsigned char sizeBytes[4];
  if (std::fread(sizeBytes, 1, 4, pass.input) != 4) return ReadFailure(&pass);
  const auto headerSize = static_cast<std::int32_t>(ReadUInt32LE(sizeBytes));
  std::printf("Header size is %d\n", static_cast<int>(headerSize));
  if (headerSize <= 0) {
    std::printf("Can't alloc %d bytes for header\n", static_cast<int>(headerSize));
    Abandon(&pass);
    return kRepairOutOfMemory;
  }

  // The header block, through a bounded buffer. A block longer than the file
  // is copied as far as it exists; the file then holds no mail.
  if (SeekStream(pass.input, 0) != 0) return ReadFailure(&pass);
  std::int64_t copied;
  switch (CopyBytes(&pass, headerSize, "header", &copied)) {
    case CopyResult::kDone: break;
    case CopyResult::kShortInput:
      std::printf("end of file reached!\n");
      return Finish(&pass);
    case CopyResult::kReadError: return ReadFailure(&pass);
    case CopyResult::kWriteError: return WriteFailure(&pass);
    case CopyResult::kNoMemory: Abandon(&pass); return kRepairOutOfMemory;
  }

  // The record loop. recordStart is the offset of the mail being read, so
  // that whatever the reader cannot hand over is still copied unchanged.
  std::int64_t recordStart = headerSize;
  const long long total = observer != nullptr ? StreamFileSize(pass.input) : -1;
  Report({recordStart, total, false, false});
  RecordEnd why;
  while (MailRecord* record = ReadMailRecord(pass.input, &why)) {
    const std::int64_t next = NextRecordStart(recordStart, record->info.size);
    const std::uint32_t oldSize = record->info.size;
    const std::uint32_t oldCrc = ReadUInt32LE(record->header + MailHeader::kCrc);
    char* newText = nullptr;
    RewriteOutcome outcome = RewriteAttachmentHeaders(record, attachDir, &newText);
    if (outcome == RewriteOutcome::kOutOfMemory) {
      FreeMailRecord(record);
      Abandon(&pass);
      return kRepairOutOfMemory;
    }
    bool written = WriteMail(&pass, record, outcome == RewriteOutcome::kRewritten ? newText : record->text);
    if (observer != nullptr) {
      const bool changed = newText != nullptr && MailChanged(record, record->text, oldSize, oldCrc, newText);
      Report({next, total, true, changed});
    }
    FreeBytes(newText);
    FreeMailRecord(record);
    if (!written) return WriteFailure(&pass);
    recordStart = next;
  }

  switch (why) {
    case RecordEnd::kEnd: break;
    case RecordEnd::kReadError: return ReadFailure(&pass);
    case RecordEnd::kNoMemory: Abandon(&pass); return kRepairOutOfMemory;
    case RecordEnd::kCorrupt: {
      if (SeekStream(pass.input, recordStart) != 0) return ReadFailure(&pass);
      switch (CopyBytes(&pass, -1, "unreadable tail", &copied)) {
        case CopyResult::kDone:
        case CopyResult::kShortInput: break;
        case CopyResult::kReadError: return ReadFailure(&pass);
        case CopyResult::kWriteError: return WriteFailure(&pass);
        case CopyResult::kNoMemory: Abandon(&pass); return kRepairOutOfMemory;
      }
      if (copied > 0) std::printf("Kept %lld bytes after the last readable mail unchanged\n", static_cast<long long>(copied));
      break;
    }
  }
  return Finish(&pass);
}

}  // namespace

int RepairMessageBase(const char* inputPath, const char* outputPath, const char* attachDir) {
  Pass pass{inputPath, outputPath, nullptr, kNoFile, nullptr, nullptr, nullptr, nullptr};
  const int code = RunPass(pass, attachDir);
  CloseFile(pass.kept);
  return code;
}

int RepairMessageBaseIn(RepairFiles* files, const char* attachDir) {
  Pass pass{files->inputPath, files->outputPath, files->folder, kNoFile, nullptr, nullptr, nullptr, nullptr};
  const int code = RunPass(pass, attachDir);
  if (code != kRepairOk) CloseFile(pass.kept);
  files->output = code == kRepairOk ? pass.kept : kNoFile;
  return code;
}

void SetCopyPassObserver(CopyPassObserver newObserver, void* context) {
  observer = newObserver;
  observerContext = context;
}
