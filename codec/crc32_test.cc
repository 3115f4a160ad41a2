#include "codec/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Bit-at-a-time form of the same CRC, as an independent check of the
// tables; stopAtNul as Crc32String, otherwise over every byte.
std::uint32_t BitwiseCrc(std::uint32_t reg, const std::string& bytes, bool stopAtNul = true) {
  for (unsigned char b : bytes) {
    if (b == 0 && stopAtNul) break;
    reg ^= b;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg;
}

struct CrcCase {
  std::string text;
  std::uint32_t crc;
};

TEST(Crc32String, CheckValues) {
  const CrcCase cases[] = {
      {"123456789", 0x340BC6D9u},
      {"abc", 0xCADBBE3Du},
      {"", 0xFFFFFFFFu},
      {"\xFF", 0x00FFFFFFu},
      {"abcdef", 0xB471C610u},
      {"ab", 0x617CB792u},
      {std::string("ab\0cd", 5), 0x617CB792u},  // the first NUL ends the text
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Crc32String(CrcInitial, c.text.c_str()), c.crc);
  }
}

TEST(Crc32String, ResultIsNotInverted) {
  const std::uint32_t crc = Crc32String(CrcInitial, "123456789");
  EXPECT_NE(crc, 0xCBF43926u);
  EXPECT_EQ(~crc, 0xCBF43926u);
}

TEST(Crc32String, ChainsOverPieces) {
  EXPECT_EQ(Crc32String(Crc32String(CrcInitial, "abc"), "def"), Crc32String(CrcInitial, "abcdef"));
  EXPECT_EQ(Crc32String(0x12345678u, ""), 0x12345678u);
}

TEST(Crc32String, MatchesBitwiseFormOnRandomTexts) {
  std::mt19937 rng(7u);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 200);
    for (int i = 0; i < length; ++i) text += static_cast<char>(1 + rng() % 255);
    const std::uint32_t start = rng();
    EXPECT_EQ(Crc32String(start, text.c_str()), BitwiseCrc(start, text));
  }
}

// Every length up to a few 64-byte blocks (the eight-byte groups, the
// 16- and 64-byte folds and their tails), from every alignment, with NULs
// inside: Crc32Bytes covers all n bytes, and chains over pieces.
TEST(Crc32Bytes, MatchesBitwiseFormOverEveryByte) {
  std::mt19937 rng(11u);
  std::string buffer(400, '\0');
  for (char& c : buffer) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n = 0; n + offset <= 392; ++n) {
      const std::string bytes = buffer.substr(offset, n);
      const std::uint32_t start = rng();
      ASSERT_EQ(Crc32Bytes(start, buffer.data() + offset, n), BitwiseCrc(start, bytes, false))
          << "offset " << offset << ", " << n << " bytes";
      const std::size_t cut = n / 3;
      ASSERT_EQ(Crc32Bytes(Crc32Bytes(start, bytes.data(), cut), bytes.data() + cut, n - cut),
                BitwiseCrc(start, bytes, false));
    }
  }
}

}  // namespace
