#include "codec/base64.h"

#include <array>
#include <cstring>

#include "platform/alloc.h"

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char Base64Padding = '=';
const char Base64Sentinel[] = "====";

void Base64EncodeGroup(const unsigned char* in, char* out) {
  std::uint32_t value = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
  for (int k = 3; k >= 0; --k) {
    out[k] = Base64Alphabet[value & 63u];
    value >>= 6;
  }
}

int Base64Encode(const unsigned char* data, std::uint32_t length, char* out, std::uint32_t capacity) {
  // 64-bit arithmetic: for lengths near 2^32 the character count does not fit 32 bits.
  const std::uint64_t needed = 4 * ((std::uint64_t{length} + 2) / 3);
  if (std::uint64_t{capacity} < needed + 1) return 0;

  std::uint32_t left = length;
  while (left >= 3) {
    Base64EncodeGroup(data, out);
    data += 3;
    out += 4;
    left -= 3;
  }
  if (left > 0) {
    unsigned char group[3] = {0, 0, 0};
    group[0] = data[0];
    if (left == 2) group[1] = data[1];
    Base64EncodeGroup(group, out);
    out[3] = Base64Padding;
    if (left == 1) out[2] = Base64Padding;
    out += 4;
  }
  *out = '\0';
  return 1;
}

namespace {

// The 6-bit value of every byte that is an alphabet character, -1 for every
// other byte: one lookup instead of a chain of range tests.
constexpr std::array<signed char, 256> MakeValueTable() {
  std::array<signed char, 256> table{};
  for (int u = 0; u < 256; ++u) {
    int v = -1;
    if (u >= 'A' && u <= 'Z') v = u - 'A';
    if (u >= 'a' && u <= 'z') v = u - 'a' + 26;
    if (u >= '0' && u <= '9') v = u - '0' + 52;
    if (u == '+') v = 62;
    if (u == '/') v = 63;
    table[static_cast<std::size_t>(u)] = static_cast<signed char>(v);
  }
  return table;
}
constexpr std::array<signed char, 256> kValues = MakeValueTable();

}  // namespace

int Base64Value(char c) { return kValues[static_cast<unsigned char>(c)]; }

int Base64DecodeGroup(const char* in, unsigned char* out) {
  int slice[4];
  int count = 3;
  bool trailing = true;
  for (int i = 3; i >= 0; --i) {
    slice[i] = Base64Value(in[i]);
    if (slice[i] < 0) {
      // Padding is accepted only as an unbroken run at the end of the group.
      if (!trailing || in[i] != Base64Padding) return 0;
      slice[i] = 0;
      --count;
    } else {
      trailing = false;
    }
  }
  if (count < 0) count = 0;
  const std::uint32_t value = (static_cast<std::uint32_t>(slice[0]) << 18) |
                              (static_cast<std::uint32_t>(slice[1]) << 12) |
                              (static_cast<std::uint32_t>(slice[2]) << 6) | static_cast<std::uint32_t>(slice[3]);
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(value >> (16 - 8 * i));
  return count;
}

std::int64_t Base64Decode(const char* text, unsigned char* out, std::uint32_t capacity) {
  return Base64Decode(text, out, capacity, nullptr);
}

std::int64_t Base64Decode(const char* text, unsigned char* out, std::uint32_t capacity, bool* noMemory) {
  if (noMemory != nullptr) *noMemory = false;
  const std::size_t length = std::strlen(text);
  const std::size_t sentinelLength = sizeof Base64Sentinel - 1;
  HeapPtr<char> work(static_cast<char*>(AllocBytes(length + sentinelLength + 1)));
  if (!work) {
    if (noMemory != nullptr) *noMemory = true;
    return -1;
  }
  std::memcpy(work.get(), text, length);
  std::memcpy(work.get() + length, Base64Sentinel, sentinelLength + 1);

  // Every group that takes a sentinel "=" yields fewer than 3 bytes and ends
  // the loop, so collecting never runs past the sentinel.
  const char* next = work.get();
  std::int64_t total = 0;
  for (;;) {
    // Four alphabet characters in a row are a full group of three bytes, as
    // the collecting below would take them. The loop goes on only after a
    // full group, whose characters all lie in the text, so the four bytes
    // read here end within the sentinel at the latest.
    const int v0 = Base64Value(next[0]);
    const int v1 = Base64Value(next[1]);
    const int v2 = Base64Value(next[2]);
    const int v3 = Base64Value(next[3]);
    if ((v0 | v1 | v2 | v3) >= 0) {
      if (capacity < 3) return -1;
      const std::uint32_t value = (static_cast<std::uint32_t>(v0) << 18) | (static_cast<std::uint32_t>(v1) << 12) |
                                  (static_cast<std::uint32_t>(v2) << 6) | static_cast<std::uint32_t>(v3);
      out[0] = static_cast<unsigned char>(value >> 16);
      out[1] = static_cast<unsigned char>(value >> 8);
      out[2] = static_cast<unsigned char>(value);
      out += 3;
      capacity -= 3;
      total += 3;
      next += 4;
      continue;
    }
    char group[4];
    for (int taken = 0; taken < 4; ++next) {
      if (*next == Base64Padding || Base64Value(*next) >= 0) group[taken++] = *next;
    }
    unsigned char bytes[3];
    const int n = Base64DecodeGroup(group, bytes);
    if (capacity < static_cast<std::uint32_t>(n)) return -1;
    for (int i = 0; i < n; ++i) *out++ = bytes[i];
    capacity -= static_cast<std::uint32_t>(n);
    total += n;
    if (n != 3) break;
  }
  return total;
}
