#include "codec/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Bit-at-a-time form of the same CRC, as an independent check of the table.
std::uint32_t BitwiseCrc(std::uint32_t reg, const std::string& bytes) {
  for (unsigned char b : bytes) {
    if (b == 0) break;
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
    const int length = static_cast<int>(rng() % 64);
    for (int i = 0; i < length; ++i) text += static_cast<char>(1 + rng() % 255);
    const std::uint32_t start = rng();
    EXPECT_EQ(Crc32String(start, text.c_str()), BitwiseCrc(start, text));
  }
}

}  // namespace
