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

#if defined(__x86_64__) && defined(__GNUC__)
#define KVFIX_CRC_FOLDING 1
#include <immintrin.h>

namespace {

// Folding with carry-less multiplication, for processors that have it: the
// register is kept as 512 bits spread over four 128-bit lanes, and every 64
// bytes each lane's two 64-bit halves are multiplied by the powers of x
// (mod P, bit-reflected, P = 0x04C11DB7) that carry them 512 bits further
// on, and the next bytes XORed in. At the end the lanes are folded into one
// with the powers for 128 bits, that is folded to 64 and to 32 bits, and a
// Barrett reduction (P and floor(x^64 / P)) gives the register.
constexpr std::uint64_t kFold64[2] = {0x0154442bd4u, 0x01c6e41596u};
constexpr std::uint64_t kFold16[2] = {0x01751997d0u, 0x00ccaa009eu};
constexpr std::uint64_t kFold8 = 0x0163cd6124u;
constexpr std::uint64_t kBarrett[2] = {0x01db710641u, 0x01f7011641u};

__attribute__((target("pclmul,sse2"))) __m128i FoldInto(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__m128i Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Returns the register after n bytes at p, n a multiple of 16 and at least
// 64, from the register reg.
__attribute__((target("pclmul,sse2"))) std::uint32_t FoldBytes(std::uint32_t reg, const unsigned char* p,
                                                               std::size_t n) {
  __m128i a = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i b = Load(p + 16);
  __m128i c = Load(p + 32);
  __m128i d = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i fold64 = _mm_set_epi64x(static_cast<long long>(kFold64[1]), static_cast<long long>(kFold64[0]));
  for (; n >= 64; n -= 64, p += 64) {
    a = FoldInto(a, fold64, Load(p));
    b = FoldInto(b, fold64, Load(p + 16));
    c = FoldInto(c, fold64, Load(p + 32));
    d = FoldInto(d, fold64, Load(p + 48));
  }
  const __m128i fold16 = _mm_set_epi64x(static_cast<long long>(kFold16[1]), static_cast<long long>(kFold16[0]));
  a = FoldInto(a, fold16, b);
  a = FoldInto(a, fold16, c);
  a = FoldInto(a, fold16, d);
  for (; n >= 16; n -= 16, p += 16) a = FoldInto(a, fold16, Load(p));

  // 128 bits to 64, then 64 to 32 + 32 for the reduction.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, fold16, 0x10));
  const __m128i fold8 = _mm_set_epi64x(0, static_cast<long long>(kFold8));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), fold8, 0x00));
  // Barrett reduction to 32 bits.
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrett[1]), static_cast<long long>(kBarrett[0]));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x = _mm_xor_si128(x, t);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

// True when the processor has carry-less multiplication.
bool CanFold() {
  static const bool can = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return can;
}

}  // namespace
#endif

std::uint32_t Crc32Bytes(std::uint32_t start, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t reg = start ^ CrcXorOut;
#ifdef KVFIX_CRC_FOLDING
  if (n >= 64 && CanFold()) {
    const std::size_t folded = n & ~std::size_t{15};
    reg = FoldBytes(reg, p, folded);
    p += folded;
    n -= folded;
  }
#endif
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
