// Fuzz target for the record reader and the copy pass.
//
// The input bytes are written to a base file in a per-process scratch
// directory and repaired into an output file beside it with a fixed
// attachment directory.
//
// Properties, against a model of the format worked out from the bytes alone:
// the result is the one the bytes call for; the project's reader finds
// the same mails as the model in the input; on kOk the output is the
// base header block, every mail (unchanged when its text holds no
// "X-Content-File:" before the first NUL, otherwise with the text of the
// reference rewriting and its size and crc) and the unreadable rest, and
// re-reading the output yields the same number of mails; a base without
// "X-Content-File:" anywhere comes out byte for byte as it went in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/crc32.h"
#include "fuzz/fuzz_common.h"
#include "msgbase/copy_pass.h"
#include "msgbase/message_base.h"
#include "platform/stream.h"
#include "tests/support/fixture.h"
#include "tests/support/reference_rewrite.h"
#include "tests/support/repair_by_path.h"

namespace {

constexpr const char* kTarget = "fuzz_copy_pass";
constexpr char kAttachDir[] = "D:\\Mail\\New Attach";

std::string scratchDir;
std::string basePath;
std::string outputPath;

void RemoveScratch() {
  std::remove(basePath.c_str());
  std::remove(outputPath.c_str());
  rmdir(scratchDir.c_str());
}

// Makes the scratch directory (in /dev/shm when there is one) and silences
// standard output, which the copy pass fills with its progress lines.
void Setup() {
  struct stat st;
  const char* parent = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(parent) + "/kvfix-fuzz-copy-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Require(mkdtemp(name.data()) != nullptr, kTarget, "scratch directory made");
  scratchDir = name.data();
  basePath = scratchDir + "/messages.kvb";
  outputPath = scratchDir + "/messages.tmp";
  std::atexit(RemoveScratch);
  Require(std::freopen("/dev/null", "w", stdout) != nullptr, kTarget, "stdout redirected");
}

// One mail found by the model: where its header starts and its text size.
struct ModelMail {
  std::size_t offset;
  std::uint32_t size;
};

// What the bytes are, by the format alone.
struct Model {
  CopyResult result;     // what the copy pass must come to
  std::size_t blockEnd;  // end of the copied header block
  std::vector<ModelMail> mails;
  std::size_t tail;  // offset of the unreadable rest (or the end)
};

Model ModelOf(const std::string& bytes) {
  Model m{CopyResult::kOk, 0, {}, 0};
  if (bytes.size() < 4 || std::memcmp(bytes.data(), BaseSignature, 4) != 0) {
    m.result = CopyResult::kNotABase;
    return m;
  }
  if (bytes.size() < 8) {
    m.result = CopyResult::kIoFailure;  // no complete headerSize to read
    return m;
  }
  const auto headerSize = static_cast<std::int32_t>(UInt32LEAt(bytes, 4));
  if (headerSize <= 0) {
    m.result = CopyResult::kOutOfMemory;
    return m;
  }
  if (static_cast<std::size_t>(headerSize) > bytes.size()) {
    m.result = CopyResult::kNotABase;  // the file ends inside its header block: not repaired
    return m;
  }
  if (static_cast<std::size_t>(headerSize) == bytes.size()) {
    m.blockEnd = m.tail = bytes.size();
    return m;
  }
  m.blockEnd = static_cast<std::size_t>(headerSize);
  std::size_t at = m.blockEnd;
  for (;;) {
    const std::size_t left = bytes.size() - at;
    if (left < static_cast<std::size_t>(MailHeader::kSize)) break;
    if (std::memcmp(bytes.data() + at, MailSignature, sizeof MailSignature) != 0) break;
    const std::uint32_t size = UInt32LEAt(bytes, at + MailHeader::kTextSize);
    if (left - MailHeader::kSize < size) break;
    m.mails.push_back(ModelMail{at, size});
    at += MailHeader::kSize + size;
  }
  m.tail = at;
  return m;
}

// The output the copy pass must write for a base of the model.
std::string ExpectedOutput(const std::string& bytes, const Model& m) {
  std::string out = bytes.substr(0, m.blockEnd);
  for (const ModelMail& mail : m.mails) {
    std::string header = bytes.substr(mail.offset, MailHeader::kSize);
    const std::string text = bytes.substr(mail.offset + MailHeader::kSize, mail.size);
    const Expected rewritten = Reference(text, kAttachDir);
    if (!rewritten.rewritten) {
      out += header + text;
      continue;
    }
    auto* h = reinterpret_cast<unsigned char*>(header.data());
    WriteUInt32LE(h + MailHeader::kCrc, Crc32String(CrcInitial, rewritten.text.c_str()));
    WriteUInt32LE(h + MailHeader::kTextSize, static_cast<std::uint32_t>(rewritten.text.size()));
    out += header + rewritten.text;
  }
  out += bytes.substr(m.tail);
  return out;
}

// Counts the mails that the project's reader yields from a file, starting at
// the offset given by its base header.
long ReaderMailCount(const std::string& path) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  Require(stream != nullptr, kTarget, "file reopened for reading");
  long count = -1;
  unsigned char sizeBytes[4];
  if (IsMessageBase(stream) && std::fread(sizeBytes, 1, 4, stream) == 4) {
    const auto headerSize = static_cast<std::int32_t>(ReadUInt32LE(sizeBytes));
    if (headerSize > 0 && SeekStream(stream, headerSize) == 0) {
      count = 0;
      RecordEnd why = RecordEnd::kEnd;
      while (MailRecord* record = ReadMailRecord(stream, &why)) {
        ++count;
        FreeMailRecord(record);
      }
      Require(why == RecordEnd::kEnd || why == RecordEnd::kCorrupt, kTarget, "reader ends cleanly or at corruption");
    }
  }
  std::fclose(stream);
  return count;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string ReadBytes(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  Require(f != nullptr, kTarget, "output opened");
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (scratchDir.empty()) Setup();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Require(WriteBytes(basePath, bytes), kTarget, "base written");
  std::remove(outputPath.c_str());

  const Model model = ModelOf(bytes);
  if (model.result == CopyResult::kOk) {
    Require(ReaderMailCount(basePath) == static_cast<long>(model.mails.size()), kTarget,
            "the reader finds the model's mails in the input");
  }

  const CopyResult result = RepairMessageBase(basePath.c_str(), outputPath.c_str(), kAttachDir);
  Require(result == model.result, kTarget, "result code as the bytes call for");
  Require(ReadBytes(basePath) == bytes, kTarget, "input never written");
  if (result != CopyResult::kOk) return 0;

  const std::string output = ReadBytes(outputPath);
  Require(output == ExpectedOutput(bytes, model), kTarget, "output is the block, the repaired mails and the rest");
  if (bytes.find("X-Content-File:") == std::string::npos) {
    Require(output == bytes, kTarget, "a base without X-Content-File: is copied byte for byte");
  }
  if (model.blockEnd < bytes.size()) {
    Require(ReaderMailCount(outputPath) == static_cast<long>(model.mails.size()), kTarget,
            "the output re-reads to the same number of mails");
  }
  return 0;
}
