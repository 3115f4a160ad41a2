#include <cstring>

#include "msgbase/rewrite.h"

// Tries the start offsets in increasing order, jumping with strchr to the next
// one that holds the pattern's first character; the comparison stops at the
// first differing byte, so nothing after the text's NUL is read. That is the
// quickest way to a match a short way off. A text in which the first
// character keeps coming back without a match (kNearMisses times) is handed
// to strstr from the next offset on: the C library's scan returns the same
// first match and stays fast however densely the near misses come.
namespace {
constexpr int kNearMisses = 32;
}  // namespace

std::int64_t FindText(const char* text, const char* pattern) {
  if (pattern[0] == '\0') return text[0] == '\0' ? -1 : 0;
  int misses = 0;
  for (const char* at = std::strchr(text, pattern[0]); at != nullptr; at = std::strchr(at + 1, pattern[0])) {
    std::size_t k = 1;
    while (pattern[k] != '\0' && at[k] == pattern[k]) ++k;
    if (pattern[k] == '\0') return static_cast<std::int64_t>(at - text);
    if (++misses == kNearMisses) {
      const char* hit = std::strstr(at + 1, pattern);
      return hit == nullptr ? -1 : static_cast<std::int64_t>(hit - text);
    }
  }
  return -1;
}
