#include "codec/crc32.h"

#include <cstring>

static_assert(CrcTable[1] == 0x77073096u && CrcTable[2] == 0xEE0E612Cu && CrcTable[255] == 0x2D02EF8Du);

namespace {

// Tables for eight bytes at a time: entry [k][i] is the register contribution
// of byte value i followed by k zero bytes, so that eight lookups, one per
// byte of a group, replace eight steps that would each wait for the one
// before it.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeSliceTables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  tables[0] = CrcTable;
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous >> 8) ^ CrcTable[previous & 0xFFu];
    }
  }
  return tables;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> kSlices = MakeSliceTables();

std::uint32_t LoadLE32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

std::uint32_t Crc32Bytes(std::uint32_t start, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t reg = start ^ CrcXorOut;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t low = reg ^ LoadLE32(p);
    const std::uint32_t high = LoadLE32(p + 4);
    reg = kSlices[7][low & 0xFFu] ^ kSlices[6][(low >> 8) & 0xFFu] ^ kSlices[5][(low >> 16) & 0xFFu] ^
          kSlices[4][low >> 24] ^ kSlices[3][high & 0xFFu] ^ kSlices[2][(high >> 8) & 0xFFu] ^
          kSlices[1][(high >> 16) & 0xFFu] ^ kSlices[0][high >> 24];
  }
  for (; n > 0; --n, ++p) reg = (reg >> 8) ^ CrcTable[(reg ^ *p) & 0xFFu];
  return reg ^ CrcXorOut;
}

std::uint32_t Crc32String(std::uint32_t start, const char* text) { return Crc32Bytes(start, text, std::strlen(text)); }
