// The CRC stored in every mail header: reflected CRC-32 of polynomial
// 0x04C11DB7, started at 0xFFFFFFFF, with no final inversion (so it is the
// complement of the usual CRC-32 of the same bytes).
#ifndef KVFIX_CODEC_CRC32_H_
#define KVFIX_CODEC_CRC32_H_

#include <array>
#include <cstddef>
#include <cstdint>

// The start value of a mail's CRC and what its end value is XORed with.
inline constexpr std::uint32_t CrcInitial = 0xFFFFFFFFu;
inline constexpr std::uint32_t CrcXorOut = 0;

// Returns the reflected-CRC table: entry i is i shifted right eight times,
// XORing 0xEDB88320 in whenever a 1 bit is shifted out.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table[i] = r;
  }
  return table;
}

// The 256-entry table of the reflected polynomial, built at compile time.
inline constexpr std::array<std::uint32_t, 256> CrcTable = MakeCrcTable();

// Returns the CRC of text up to its first NUL, continuing from start.
std::uint32_t Crc32String(std::uint32_t start, const char* text);

// Returns the CRC of the n bytes at data (NULs included), continuing from
// start. Crc32String is this over the text's length.
std::uint32_t Crc32Bytes(std::uint32_t start, const void* data, std::size_t n);

#endif  // KVFIX_CODEC_CRC32_H_
