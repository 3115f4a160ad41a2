/*
 * Checks the codec from its smallest step upwards: single characters, then groups, then whole
 * texts, and last both directions together on random data. Most tests run a table of inputs with
 * exact results, and fill the output with a marker first, so that a byte written too far or after
 * a refusal shows as a difference. The out-of-memory test switches on the allocation fault, which
 * lasts beyond one call, and so has to switch it off again before it ends.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/alloc.h"

namespace {

// The pointer looks into s itself, so it holds only while s lives unchanged.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Base64Value, EveryByteValue) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    // The position in the alphabet is the expected value: 'A' gives 0, '/' gives 63. Where char is
    // signed, bytes from 128 up arrive as negative numbers, which must not index the value table
    // from below.
    const std::size_t at = alphabet.find(static_cast<char>(b));
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(Base64Value(static_cast<char>(b)), expected) << "byte " << b;
  }
}

struct EncodeGroupCase {
  // May hold NUL bytes, so its length cannot be measured with strlen.
  const char* in;  // 3 bytes
  const char* out;
};

TEST(Base64EncodeGroup, WritesExactlyFourCharacters) {
  // The bytes 00 10 83 split into the 6-bit values 0, 1, 2 and 3, hence "ABCD".
  const EncodeGroupCase cases[] = {
      {"abc", "YWJj"},          {"\xFF\xFF\xFF", "////"}, {"\x00\x00\x00", "AAAA"},
      {"\x00\x10\x83", "ABCD"}, {"\xFB\xEF\xBE", "++++"},
  };
  for (const EncodeGroupCase& c : cases) {
    char out[6] = {'#', '#', '#', '#', '#', '#'};
    Base64EncodeGroup(reinterpret_cast<const unsigned char*>(c.in), out);
    EXPECT_EQ(std::string(out, 4), c.out);
    EXPECT_EQ(out[4], '#');
    EXPECT_EQ(out[5], '#');
  }
}

struct EncodeCase {
  std::string data;
  std::uint32_t capacity;
  int result;
  const char* text;  // expected text when result is 1
};

TEST(Base64Encode, CapacityPaddingAndResult) {
  // Capacity counts the NUL: 4 bytes need 4 * ((4 + 2) / 3) = 8 characters, so 9 is enough and 8
  // is refused.
  const EncodeCase cases[] = {
      {"abc", 5, 1, "YWJj"},
      {"abc", 4, 0, nullptr},
      {"ab", 5, 1, "YWI="},
      {"a", 5, 1, "YQ=="},
      {"a", 4, 0, nullptr},
      {"abcd", 9, 1, "YWJjZA=="},
      {"abcd", 8, 0, nullptr},
      {"abcde", 16, 1, "YWJjZGU="},
      {"\xFF\xFF\xFF", 5, 1, "////"},
      {std::string("\0\0\0\0", 4), 9, 1, "AAAAAA=="},
      {"", 1, 1, ""},
      {"", 0, 0, nullptr},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.data + " / capacity " + std::to_string(c.capacity));
    std::vector<char> out(20, '#');
    const int result = Base64Encode(Bytes(c.data), static_cast<std::uint32_t>(c.data.size()), out.data(), c.capacity);
    EXPECT_EQ(result, c.result);
    std::string expected(20, '#');
    // Copies the text's NUL too; what lies behind it, or the whole buffer after a refusal, must
    // still be '#'.
    if (c.result == 1) expected.replace(0, std::strlen(c.text) + 1, c.text, std::strlen(c.text) + 1);
    EXPECT_EQ(std::string(out.data(), out.size()), expected);
  }
}

struct DecodeGroupCase {
  const char* in;
  int count;
  const char* bytes;
};

TEST(Base64DecodeGroup, PaddingOnlyAsTrailingRun) {
  // Bits that fill no whole byte are dropped: in "YW==" the last four bits of W are not zero, yet
  // the group gives "a".
  const DecodeGroupCase cases[] = {
      {"YWJj", 3, "abc"},
      {"YWI=", 2, "ab"},
      {"YQ==", 1, "a"},
      {"Y===", 0, ""},
      {"====", 0, ""},
      {"YW=j", 0, ""},
      {"=YWJ", 0, ""},
      {"YW J", 0, ""},
      {"YWJ=", 2, "ab"},
      {"YW==", 1, "a"},
      {"////", 3, "\xFF\xFF\xFF"},
  };
  for (const DecodeGroupCase& c : cases) {
    SCOPED_TRACE(c.in);
    unsigned char out[5] = {'#', '#', '#', '#', '#'};
    EXPECT_EQ(Base64DecodeGroup(c.in, out), c.count);
    std::string expected = std::string(c.bytes) + std::string(5 - std::strlen(c.bytes), '#');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), expected);
  }
}

struct DecodeCase {
  std::string text;
  std::uint32_t capacity;
  int result;
  const char* after;  // the 8-byte output buffer after the call, filled with 'X' before
};

TEST(Base64Decode, ResultsAndOutputBuffer) {
  // A missing end is made up by the sentinel: "YWI" decodes like "YWI=". In "YWJj=YWJj" the second
  // group is "=YWJ", which gives no bytes and ends the decoding at 3.
  const DecodeCase cases[] = {
      {"YWJj", 3, 3, "abcXXXXX"},
      {"YWJj", 2, -1, "XXXXXXXX"},
      {"YWI=", 2, 2, "abXXXXXX"},
      {"YWI", 2, 2, "abXXXXXX"},
      {"YWI=", 1, -1, "XXXXXXXX"},
      {"YQ==", 1, 1, "aXXXXXXX"},
      {"YQ", 1, 1, "aXXXXXXX"},
      {"YWJjZA", 4, 4, "abcdXXXX"},
      {"YWJj\r\nYWJj", 6, 6, "abcabcXX"},
      {"YWJj\r\nYWJj", 3, -1, "abcXXXXX"},
      {"YWJj\r\nYWJj", 4, -1, "abcXXXXX"},
      {"YWJj\r\nYWJj", 5, -1, "abcXXXXX"},
      {"YW Jj", 3, 3, "abcXXXXX"},
      {"YWJjYQ==YWJj", 8, 4, "abcaXXXX"},
      {"Y", 0, 0, "XXXXXXXX"},
      {"====", 0, 0, "XXXXXXXX"},
      {"A===", 0, 0, "XXXXXXXX"},
      {"", 0, 0, "XXXXXXXX"},
      {"YW=j", 8, 0, "XXXXXXXX"},
      {"YWJj=YWJj", 8, 3, "abcXXXXX"},
      {"YWJ=", 8, 2, "abXXXXXX"},
      {"YW==", 8, 1, "aXXXXXXX"},
      {"YW\xE9Jj", 8, 3, "abcXXXXX"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text + " / capacity " + std::to_string(c.capacity));
    unsigned char out[8];
    std::memset(out, 'X', sizeof out);
    // Starts as true, so that the call has to clear it, also when -1 means too little capacity.
    bool noMemory = true;
    EXPECT_EQ(Base64Decode(c.text.c_str(), out, c.capacity, &noMemory), c.result);
    EXPECT_FALSE(noMemory);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), c.after);
  }
}

TEST(Base64Decode, WorkingCopyFailureWritesNothing) {
  unsigned char out[4] = {'X', 'X', 'X', 'X'};
  SetAllocFailAt(1);
  EXPECT_EQ(Base64Decode("YWJj", out, 4), -1);
  // Set anew, so that the second call too fails at its first allocation.
  SetAllocFailAt(1);
  bool noMemory = false;
  EXPECT_EQ(Base64Decode("YWJj", out, 4, &noMemory), -1);
  EXPECT_TRUE(noMemory);
  SetAllocFailAt(0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "XXXX");

  // The working copy is the decoder's one allocation.
  SetAllocFailAt(0);
  EXPECT_EQ(Base64Decode("YWJj", out, 4, &noMemory), 3);
  EXPECT_EQ(AllocCount(), 1);
  EXPECT_FALSE(noMemory);
}

TEST(Base64, RoundTripOfRandomData) {
  // The fixed seed gives the same data in every run, so a failure can be repeated.
  std::mt19937 rng(20240611u);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t length = rng() % 200;
    std::string data;
    for (std::uint32_t i = 0; i < length; ++i) data += static_cast<char>(rng() & 0xFFu);
    const std::uint32_t needed = 4 * ((length + 2) / 3);
    std::vector<char> text(needed + 1, '#');
    ASSERT_EQ(Base64Encode(Bytes(data), length, text.data(), 0), 0);
    ASSERT_EQ(Base64Encode(Bytes(data), length, text.data(), needed), 0);
    ASSERT_EQ(Base64Encode(Bytes(data), length, text.data(), needed + 1), 1);
    ASSERT_EQ(std::strlen(text.data()), needed);

    // Line breaks and stray bytes between the characters change nothing.
    std::string broken;
    // The additions split groups, so this text also takes the decoder's character-by-character
    // path, while the unbroken one goes through its full-group path.
    for (std::size_t i = 0; i < needed; ++i) {
      if (i % 7 == 6) broken += "\r\n";
      if (i % 11 == 10) broken += " \x80";
      broken += text[i];
    }

    for (const std::string& encoded : {std::string(text.data()), broken}) {
      // The spare byte keeps the buffer non-empty for length 0; the decoder is told only length,
      // so an exact fit must do.
      std::vector<unsigned char> back(length + 1, 0);
      ASSERT_EQ(Base64Decode(encoded.c_str(), back.data(), length), static_cast<int>(length));
      ASSERT_EQ(std::string(reinterpret_cast<char*>(back.data()), length), data);
    }
  }
}

}  // namespace
