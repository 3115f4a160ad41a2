#include <cstring>

#include "base/rewrite.h"

std::int32_t FindText(const char* text, const char* pattern) {
  const char* hit = std::strstr(text, pattern);
  return hit == nullptr ? -1 : static_cast<std::int32_t>(hit - text);
}
