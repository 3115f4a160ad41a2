#include "codec/crc32.h"

static_assert(CrcTable[1] == 0x77073096u && CrcTable[2] == 0xEE0E612Cu && CrcTable[255] == 0x2D02EF8Du);

std::uint32_t Crc32String(std::uint32_t start, const char* text) {
  std::uint32_t reg = start ^ CrcXorOut;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    reg = (reg >> 8) ^ CrcTable[(reg ^ *p) & 0xFFu];
  }
  return reg ^ CrcXorOut;
}
