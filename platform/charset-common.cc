// The parts of the character-set service that are the same on every
// system.
#include <cstring>

#include "platform/alloc.h"
#include "platform/charset-internal.h"
#include "platform/charset.h"

namespace {

// Works on ASCII letters alone, whatever the locale; bytes above 0x7F pass unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '+';
}

}  // namespace

bool IsAsciiText(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // The cast matters where char is signed: there 0xE9 would be negative and pass as ASCII.
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

// Bytes below 0x80 are not proof enough: the sets listed here write other characters in 7-bit
// bytes too. They are matched by prefix, so "hz" also covers "HZ-GB-2312".
bool ReadsAsAscii(const char* charset, const char* bytes, std::size_t length) {
  if (!IsAsciiText(bytes, length)) return false;
  const char* const shifting[] = {"iso-2022", "iso2022", "csiso2022", "hz", "utf-7", "utf7", "unicode-1-1-utf-7"};
  for (const char* prefix : shifting) {
    const std::size_t n = std::strlen(prefix);
    bool same = true;
    // Stops at the first difference, so a charset shorter than the prefix is not read past its
    // NUL.
    for (std::size_t i = 0; i < n && same; ++i) same = AsciiLower(charset[i]) == prefix[i];
    if (same) return false;
  }
  return true;
}

bool IsPlainCharsetName(const char* name) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > 63) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsNameByte(name[i])) return false;
  }
  return true;
}

bool SameAsciiName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // Equal only if both ended together: "utf" against "utf-8" compares NUL with '-'.
  return *a == *b;
}

CharsetResult CopyBytes(const char* bytes, std::size_t length, HeapPtr<char>* out, std::size_t* outLength) {
  // The old block is freed here, before the copy, so bytes must not point into it.
  out->reset(static_cast<char*>(AllocBytes(length + 1)));
  if (!*out) return CharsetResult::kNoMemory;
  std::memcpy(out->get(), bytes, length);
  out->get()[length] = '\0';
  *outLength = length;
  return CharsetResult::kConverted;
}
