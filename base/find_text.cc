#include <cstring>

#include "base/rewrite.h"

// Tries the start offsets in increasing order, jumping with strchr to the next
// one that holds the pattern's first character. The comparison stops at the
// first differing byte, so nothing after the text's NUL is read.
std::int32_t FindText(const char* text, const char* pattern) {
  if (pattern[0] == '\0') return text[0] == '\0' ? -1 : 0;
  for (const char* at = std::strchr(text, pattern[0]); at != nullptr; at = std::strchr(at + 1, pattern[0])) {
    std::size_t k = 1;
    while (pattern[k] != '\0' && at[k] == pattern[k]) ++k;
    if (pattern[k] == '\0') return static_cast<std::int32_t>(at - text);
  }
  return -1;
}
