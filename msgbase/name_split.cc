#include "msgbase/name_split.h"

#include <cstdint>
#include <cstring>

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct SplitName {
  const char* name;  // in small letters
  NameSplit split;
};

// The names under which mail and the systems' converters know the sets
// whose second bytes include 0x5C.
constexpr SplitName kSplitNames[] = {
    {"shift_jis", NameSplit::kShiftJis},
    {"shift-jis", NameSplit::kShiftJis},
    {"sjis", NameSplit::kShiftJis},
    {"x-sjis", NameSplit::kShiftJis},
    {"ms_kanji", NameSplit::kShiftJis},
    {"csshiftjis", NameSplit::kShiftJis},
    {"windows-31j", NameSplit::kShiftJis},
    {"cswindows31j", NameSplit::kShiftJis},
    {"cp932", NameSplit::kShiftJis},
    {"ms932", NameSplit::kShiftJis},
    {"x-ms-cp932", NameSplit::kShiftJis},
    {"ibm-943", NameSplit::kShiftJis},
    {"ibm943", NameSplit::kShiftJis},
    {"shift_jisx0213", NameSplit::kShiftJis},
    {"gbk", NameSplit::kGbk},
    {"x-gbk", NameSplit::kGbk},
    {"cp936", NameSplit::kGbk},
    {"ms936", NameSplit::kGbk},
    {"windows-936", NameSplit::kGbk},
    {"gb2312", NameSplit::kGbk},
    {"csgb2312", NameSplit::kGbk},
    {"euc-cn", NameSplit::kGbk},
    {"gb18030", NameSplit::kGb18030},
    {"cp54936", NameSplit::kGb18030},
    {"windows-54936", NameSplit::kGb18030},
    {"big5", NameSplit::kBig5},
    {"big-5", NameSplit::kBig5},
    {"cn-big5", NameSplit::kBig5},
    {"csbig5", NameSplit::kBig5},
    {"x-x-big5", NameSplit::kBig5},
    {"cp950", NameSplit::kBig5},
    {"ms950", NameSplit::kBig5},
    {"windows-950", NameSplit::kBig5},
    {"big5-hkscs", NameSplit::kBig5},
    {"big5hkscs", NameSplit::kBig5},
    {"cp951", NameSplit::kBig5},
};

bool SameName(const char* known, const char* name, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (known[i] == '\0' || known[i] != AsciiLower(name[i])) return false;
  }
  return known[length] == '\0';
}

bool IsLead(NameSplit split, unsigned char b) {
  switch (split) {
    case NameSplit::kShiftJis: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case NameSplit::kGbk:
    case NameSplit::kGb18030:
    case NameSplit::kBig5: return b >= 0x81 && b <= 0xFE;
    default: return false;
  }
}

bool IsDigit(unsigned char b) { return b >= 0x30 && b <= 0x39; }

// The length of the character that starts at i (before end).
std::size_t CharLength(NameSplit split, const unsigned char* b, std::size_t i, std::size_t end) {
  if (!IsLead(split, b[i]) || i + 1 >= end) return 1;
  if (split == NameSplit::kGb18030 && IsDigit(b[i + 1]) && i + 3 < end && IsLead(split, b[i + 2]) &&
      IsDigit(b[i + 3])) {
    return 4;
  }
  return 2;
}

// True when a character always ends right after byte b: b is no lead byte
// (and, in GB18030, no digit, which may stand inside a four-byte character).
bool EndsACharacter(NameSplit split, unsigned char b) {
  if (IsLead(split, b)) return false;
  return split != NameSplit::kGb18030 || !IsDigit(b);
}

}  // namespace

// Eight bytes are tested at a time until a group holds c, so a long
// stretch without it costs an eighth of a byte-by-byte scan.
std::size_t FindLastByte(const char* bytes, std::size_t from, std::size_t end, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint64_t pattern = kOnes * static_cast<unsigned char>(c);
  std::size_t i = end;
  while (i - from >= 8) {
    std::uint64_t group;
    std::memcpy(&group, bytes + i - 8, 8);
    group ^= pattern;  // a byte equal to c is now 0
    if (((group - kOnes) & ~group & kHighs) != 0) break;
    i -= 8;
  }
  for (; i > from; --i) {
    if (bytes[i - 1] == c) return i - 1;
  }
  return end;
}

NameSplit SplitOfCharset(const char* name, std::size_t length) {
  const void* star = std::memchr(name, '*', length);
  if (star != nullptr) length = static_cast<std::size_t>(static_cast<const char*>(star) - name);
  // Every value of a run asks: most names differ in their first letter,
  // which is tested first.
  if (length == 0) return NameSplit::kBytes;
  const char first = AsciiLower(name[0]);
  for (const SplitName& entry : kSplitNames) {
    if (entry.name[0] == first && SameName(entry.name, name, length)) return entry.split;
  }
  return NameSplit::kBytes;
}

std::size_t FindLastBackslashChar(NameSplit split, const char* bytes, std::size_t from, std::size_t end) {
  if (split == NameSplit::kBytes) return FindLastByte(bytes, from, end, '\\');
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  // From the last 0x5C byte back to a position where a character surely
  // starts, then forward character by character over that stretch: a
  // backslash found there is the last one; otherwise the search goes on
  // before the stretch, which no character crosses. Every byte is looked
  // at a bounded number of times.
  std::size_t limit = end;
  while (limit > from) {
    const std::size_t candidate = FindLastByte(bytes, from, limit, '\\');
    if (candidate == limit) return end;
    std::size_t start = candidate;
    while (start > from && !EndsACharacter(split, b[start - 1])) --start;
    std::size_t found = end;
    for (std::size_t i = start; i < limit; i += CharLength(split, b, i, end)) {
      if (b[i] == '\\') found = i;
    }
    if (found != end) return found;
    limit = start;
  }
  return end;
}
