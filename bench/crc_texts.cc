// kvbench_crc BASE [PASSES [attached]]: reads every mail of a message base
// with the record reader and times Crc32String alone over each mail text, the
// way the rewriting calls it; with "attached", only over the texts that hold
// "X-Content-File:" (those the rewriting computes a CRC for). Prints one line
// per pass:
//   pass N: BYTES bytes in SECONDS s, MiB/s (MISMATCHES crc mismatches)
// where a mismatch is a mail whose stored crc differs from the computed one.
// The reader's own line ("end of file reached!") ends every pass.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/crc32.h"
#include "msgbase/message_base.h"
#include "msgbase/rewrite.h"
#include "platform/stream.h"

namespace {

bool OnePass(const char* path, int pass, bool attachedOnly) {
  std::FILE* in = OpenForReading(path);
  if (in == nullptr) {
    std::fprintf(stderr, "kvbench_crc: can't open %s\n", path);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  std::setvbuf(in, buffer.data(), _IOFBF, buffer.size());
  unsigned char sizeBytes[4];
  if (!IsMessageBase(in) || std::fread(sizeBytes, 1, 4, in) != 4) {
    std::fprintf(stderr, "kvbench_crc: %s is not a message base\n", path);
    std::fclose(in);
    return false;
  }
  const std::uint32_t headerSize = ReadUInt32LE(sizeBytes);
  if (SeekStream(in, headerSize) != 0) {
    std::fclose(in);
    return false;
  }
  std::uint64_t bytes = 0, mails = 0, mismatches = 0;
  std::chrono::steady_clock::duration spent{};
  RecordEnd why;
  while (MailRecord* record = ReadMailRecord(in, &why)) {
    if (attachedOnly && FindText(record->text, "X-Content-File:") < 0) {
      FreeMailRecord(record);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t crc = Crc32String(CrcInitial, record->text);
    spent += std::chrono::steady_clock::now() - start;
    bytes += record->info.size;
    ++mails;
    if (crc != ReadUInt32LE(record->header + MailHeader::kCrc)) ++mismatches;
    FreeMailRecord(record);
  }
  std::fclose(in);
  const double seconds = std::chrono::duration<double>(spent).count();
  std::printf("pass %d: %llu bytes in %.6f s, %.1f MiB/s (%llu mails, %llu crc mismatches)\n", pass,
              static_cast<unsigned long long>(bytes), seconds, seconds > 0 ? bytes / seconds / 1048576.0 : 0.0,
              static_cast<unsigned long long>(mails), static_cast<unsigned long long>(mismatches));
  return why == RecordEnd::kEnd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "attached") != 0)) {
    std::fprintf(stderr, "usage: kvbench_crc BASE [PASSES [attached]]\n");
    return 2;
  }
  const int passes = argc >= 3 ? std::atoi(argv[2]) : 1;
  const bool attachedOnly = argc == 4;
  for (int pass = 1; pass <= passes; ++pass) {
    if (!OnePass(argv[1], pass, attachedOnly)) return 1;
  }
  return 0;
}
