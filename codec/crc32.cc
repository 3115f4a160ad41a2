#include "codec/crc32.h"

static_assert(CrcTable[1] == 0x77073096u && CrcTable[2] == 0xEE0E612Cu && CrcTable[255] == 0x2D02EF8Du);

// One table step per byte. The register is kept with the next byte already
// XORed into it, so that XORing in the byte after it, like the shift, is done
// beside the table lookup instead of after it: each step waits only for the
// lookup and one XOR. The byte after the last is the NUL, which XORs in
// nothing, so the register then holds the plain CRC.
std::uint32_t Crc32String(std::uint32_t start, const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t reg = (start ^ CrcXorOut) ^ p[0];
  if (p[0] == 0) return reg ^ CrcXorOut;
  for (std::size_t i = 1;; ++i) {
    const unsigned char next = p[i];
    std::uint32_t shifted = (reg >> 8) ^ next;
#if defined(__GNUC__)
    // Keeps the compiler from moving the byte's XOR after the lookup.
    __asm__("" : "+r"(shifted));
#endif
    reg = shifted ^ CrcTable[reg & 0xFFu];
    if (next == 0) break;
  }
  return reg ^ CrcXorOut;
}
