// The log of a block device's writes that the logging file server
// (logfs.cc) keeps and the power-loss test replays: every write to the
// device's image, every range it zeroed and every flush, in the order the
// server carried them out.
#ifndef KVFIX_TESTS_POWER_BLOCK_LOG_H_
#define KVFIX_TESTS_POWER_BLOCK_LOG_H_

#include <cstdint>
#include <string>

// What a record of the log stands for.
enum class BlockRecordKind : std::uint32_t {
  kWrite = 1,  // length bytes at offset, which follow the record
  kZero = 2,   // length bytes at offset zeroed (a discard or a zeroed range)
  kFlush = 3,  // the device was flushed: every write before it is on the medium
  kClose = 4,  // a descriptor of the image was closed (no flush of the medium)
};

// One record as it stands in the log file, in the byte order of the
// machine that wrote it.
struct BlockRecord {
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
};
static_assert(sizeof(BlockRecord) == 16);

// Copies the file at from to a new file at to (replacing one there), only
// its stretches of data: holes stay holes. Returns "" or what failed.
std::string CopySparse(const std::string& from, const std::string& to);

#endif  // KVFIX_TESTS_POWER_BLOCK_LOG_H_
