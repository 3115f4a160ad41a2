// Fuzz target for Base64Decode (and a round trip through Base64Encode).
//
// Input layout: the first byte selects the capacity. Below 0xF0 it is the
// capacity itself; from 0xF0 on the next four bytes (little-endian) are the
// capacity, any 32-bit value. The rest, up to its first NUL, is the text.
//
// Properties: the result is -1 or at most the capacity; the output buffer,
// filled with a canary beforehand, holds exactly what an independent decoder
// of the same contract writes (the bytes of every group that fit, nothing
// past them); encoding the text's bytes needs 4 * ceil(n / 3) + 1 bytes of
// capacity, writes nothing when given less, and decodes back to those bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "fuzz/fuzz_common.h"

namespace {

constexpr const char* kTarget = "fuzz_base64_decode";
constexpr unsigned char kCanary = 0xCC;

// The 6-bit value of an alphabet character, or -1.
int SixBits(unsigned char c) {
  const char* at = c == 0 ? nullptr : std::strchr(Base64Alphabet, c);
  return at == nullptr ? -1 : static_cast<int>(at - Base64Alphabet);
}

// What decoding text into a buffer of capacity bytes must do: the bytes it
// writes go to *written, the result is returned.
long ModelDecode(const std::string& text, std::uint64_t capacity, std::vector<unsigned char>* written) {
  std::string kept;
  for (unsigned char c : text) {
    if (c == '=' || SixBits(c) >= 0) kept.push_back(static_cast<char>(c));
  }
  kept += "====";
  long total = 0;
  for (std::size_t at = 0; at + 4 <= kept.size(); at += 4) {
    // Count the run of "=" at the end of the group; any other character
    // outside the alphabet cannot be there (it was filtered out), but an "="
    // before an alphabet character makes the group yield nothing.
    int pads = 0;
    while (pads < 4 && kept[at + 3 - pads] == '=') ++pads;
    bool broken = false;
    for (int i = 0; i < 4 - pads; ++i) {
      if (kept[at + i] == '=') broken = true;
    }
    const int count = broken ? 0 : (pads >= 3 ? 0 : 3 - pads);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = SixBits(static_cast<unsigned char>(kept[at + i]));
      value = (value << 6) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    if (capacity < static_cast<std::uint64_t>(count)) return -1;
    for (int i = 0; i < count; ++i) written->push_back(static_cast<unsigned char>(value >> (16 - 8 * i)));
    capacity -= static_cast<std::uint64_t>(count);
    total += count;
    if (count != 3) break;
  }
  return total;
}

void CheckDecode(const std::string& text, std::uint32_t capacity) {
  std::vector<unsigned char> expectedBytes;
  const long expected = ModelDecode(text, capacity, &expectedBytes);

  // The decoder cannot write more than the text's length in bytes, so a
  // buffer of min(capacity, length + 8) bytes and a canary tail catches every
  // stray write; a write past the vector is caught by AddressSanitizer.
  const std::size_t room = capacity < text.size() + 8 ? capacity : text.size() + 8;
  std::vector<unsigned char> out(room + 32, kCanary);
  const std::int64_t result = Base64Decode(text.c_str(), out.data(), capacity);

  Require(result == -1 || (result >= 0 && static_cast<std::uint64_t>(result) <= capacity), kTarget,
          "result is -1 or within the capacity");
  Require(result == expected, kTarget, "result equals the model's");
  Require(expectedBytes.size() <= room, kTarget, "model writes within the room");
  Require(expectedBytes.empty() || std::memcmp(out.data(), expectedBytes.data(), expectedBytes.size()) == 0, kTarget,
          "decoded bytes equal the model's");
  for (std::size_t i = expectedBytes.size(); i < out.size(); ++i) {
    Require(out[i] == kCanary, kTarget, "no byte written past the decoded ones");
  }

  bool noMemory = true;
  const std::int64_t again = Base64Decode(text.c_str(), out.data(), capacity, &noMemory);
  Require(again == result && !noMemory, kTarget, "decoding is repeatable and reports no memory failure");
}

void CheckRoundTrip(const std::string& data, unsigned selector) {
  const std::uint64_t needed = 4 * ((data.size() + 2) / 3) + 1;
  // Capacities around the exact need, the most interesting ones.
  const std::uint64_t choice[4] = {needed, needed - 1, needed + 1, selector % (needed + 1)};
  const std::uint64_t capacity = choice[selector & 3];
  std::vector<char> out(needed + 32, static_cast<char>(kCanary));
  const int ok =
      Base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<std::uint32_t>(data.size()),
                   out.data(), static_cast<std::uint32_t>(capacity));
  if (capacity < needed) {
    Require(ok == 0, kTarget, "encoding fails when the capacity is too small");
    for (char c : out) Require(static_cast<unsigned char>(c) == kCanary, kTarget, "a failed encoding writes nothing");
    return;
  }
  Require(ok == 1, kTarget, "encoding succeeds when the capacity suffices");
  Require(std::strlen(out.data()) == needed - 1, kTarget, "encoded length is 4 * ceil(n / 3)");
  for (std::size_t i = needed; i < out.size(); ++i) {
    Require(static_cast<unsigned char>(out[i]) == kCanary, kTarget, "encoding writes nothing past its NUL");
  }
  std::vector<unsigned char> back(data.size() + 8, kCanary);
  const std::int64_t n = Base64Decode(out.data(), back.data(), static_cast<std::uint32_t>(back.size()));
  Require(n == static_cast<std::int64_t>(data.size()), kTarget, "round trip gives the length back");
  Require(data.empty() || std::memcmp(back.data(), data.data(), data.size()) == 0, kTarget,
          "round trip gives the bytes back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t capacity = data[0];
  std::size_t textStart = 1;
  if (data[0] >= 0xF0) {
    if (size < 5) return 0;
    capacity = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
               static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    textStart = 5;
  }
  const std::string raw(reinterpret_cast<const char*>(data + textStart), size - textStart);
  const std::string text(raw.c_str());  // up to the first NUL
  CheckDecode(text, capacity);
  CheckRoundTrip(raw, data[0]);
  return 0;
}
