/*
 * Checks which splitting rule a charset name selects, and where that rule finds the last backslash
 * character in raw bytes. Two small helpers turn C strings and std::string values into the pointer
 * and length arguments of the functions under test. Table rows carry a trace label, and the
 * expectations are non-fatal, so one failing row does not hide the rest. On Windows the lead-byte
 * ranges are also compared with those of the system.
 */
#include "msgbase/name_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The search reports a miss as the end position, so with no backslash character this returns
// bytes.size(), not npos.
std::size_t Last(NameSplit split, const std::string& bytes, std::size_t from = 0) {
  return FindLastBackslashChar(split, bytes.data(), from, bytes.size());
}

NameSplit Of(const char* name) { return SplitOfCharset(name, std::strlen(name)); }

}  // namespace

TEST(SplitOfCharset, NamesOfTheSetsWithBackslashTrailBytes) {
  struct Case {
    const char* name;
    NameSplit split;
  };
  // The near misses at the end pin whole-name matching: "shift_jisx" runs past "shift_jis" but
  // stops short of "shift_jisx0213", and "shift_ji" is one letter short. "shift_jis*ja" is cut at
  // the star before the lookup.
  const Case cases[] = {
      {"shift_jis", NameSplit::kShiftJis},
      {"Shift_JIS", NameSplit::kShiftJis},
      {"SHIFT_JIS", NameSplit::kShiftJis},
      {"SJIS", NameSplit::kShiftJis},
      {"windows-31j", NameSplit::kShiftJis},
      {"cp932", NameSplit::kShiftJis},
      {"CP932", NameSplit::kShiftJis},
      {"shift_jis*ja", NameSplit::kShiftJis},
      {"gbk", NameSplit::kGbk},
      {"GBK", NameSplit::kGbk},
      {"cp936", NameSplit::kGbk},
      {"gb2312", NameSplit::kGbk},
      {"GB18030", NameSplit::kGb18030},
      {"big5", NameSplit::kBig5},
      {"BIG5-HKSCS", NameSplit::kBig5},
      {"cp950", NameSplit::kBig5},
      {"utf-8", NameSplit::kBytes},
      {"UTF-8", NameSplit::kBytes},
      {"iso-8859-1", NameSplit::kBytes},
      {"euc-jp", NameSplit::kBytes},
      {"iso-2022-jp", NameSplit::kBytes},
      {"cp1252", NameSplit::kBytes},
      {"", NameSplit::kBytes},
      {"shift_jisx", NameSplit::kBytes},
      {"shift_ji", NameSplit::kBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Of(c.name), c.split);
  }
}

TEST(FindLastBackslashChar, TrailBytesBelongToTheirCharacter) {
  struct Case {
    const char* what;
    NameSplit split;
    std::string bytes;
    std::size_t at;  // npos: none (the end)
  };
  constexpr std::size_t kNone = std::string::npos;
  // In the Big5 row B3 A4 5C, both bytes before the 0x5C are in the lead range. Stepping back only
  // one byte would pair A4 with 5C; going back to B3 gives the pair B3 A4 and a backslash at 2.
  const Case cases[] = {
      {"bytes: every 0x5C", NameSplit::kBytes, "a\\\x95\\", 3},
      {"Shift_JIS trail", NameSplit::kShiftJis, "C:\\\x95\\.doc", 2},
      {"Shift_JIS trail only", NameSplit::kShiftJis, "\x95\\.doc", kNone},
      {"Shift_JIS pairs before", NameSplit::kShiftJis, "\x95\\\x95\\\\x", 4},
      {"Shift_JIS lead alone at the end", NameSplit::kShiftJis, "a\\\x95", 1},
      {"Shift_JIS single-byte kana is no lead", NameSplit::kShiftJis, "\xB1\\x", 1},
      {"Shift_JIS lead takes any byte", NameSplit::kShiftJis, "\x95 \\x", 2},
      {"GBK trail", NameSplit::kGbk, "\\\x81\\", 0},
      {"GBK lead 0xFE", NameSplit::kGbk, "\xFE\\", kNone},
      {"GB18030 four bytes then backslash", NameSplit::kGb18030, "\x81\x30\x81\x30\\", 4},
      {"GB18030 pair", NameSplit::kGb18030, "x\\\x81\\", 1},
      {"Big5 trail", NameSplit::kBig5, "\\\xB3\\\xA5\\", 0},
      {"Big5 lead 0xA4 after a lead", NameSplit::kBig5, "\xB3\xA4\\", 2},
      {"no backslash", NameSplit::kShiftJis, "abc", kNone},
      {"empty", NameSplit::kShiftJis, "", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Last(c.split, c.bytes), c.at == kNone ? c.bytes.size() : c.at);
  }
}

// A search from a later start sees only what lies at or after it, and long
// stretches of trail bytes with no byte that surely ends a character are
// read through.
TEST(FindLastBackslashChar, FromAndLongStretches) {
  // The backslash at 0 lies before from, and the 0x5C at 4 is the second half of 95 5C, so the
  // result is the size, 5.
  EXPECT_EQ(Last(NameSplit::kShiftJis, "\\ab\x95\\", 1), 5u);
  std::string pairs;
  for (int i = 0; i < 100000; ++i) pairs += "\x95\\";
  EXPECT_EQ(Last(NameSplit::kShiftJis, "C:\\" + pairs), 2u);
  EXPECT_EQ(Last(NameSplit::kShiftJis, pairs), pairs.size());
  // The lone backslash follows 100000 two-byte pairs, so it stands at 200000, which is
  // pairs.size().
  EXPECT_EQ(Last(NameSplit::kShiftJis, pairs + "\\" + pairs), pairs.size());
  EXPECT_EQ(Last(NameSplit::kBig5, "x" + pairs), pairs.size() + 1);                 // x | 95 5C | ... | 95 5C
  EXPECT_EQ(Last(NameSplit::kBig5, "\\" + pairs.substr(0, pairs.size() - 1)), 0u);  // 5C | 95 5C | ... | 95
}

#ifdef _WIN32
// The lead bytes are the system's own for the code pages of these sets: a
// 0x5C after byte b is a backslash exactly when the system takes b for no
// lead byte.
TEST(FindLastBackslashChar, LeadBytesAreTheSystems) {
  const struct {
    UINT codePage;
    NameSplit split;
  } pages[] = {{932, NameSplit::kShiftJis}, {936, NameSplit::kGbk}, {950, NameSplit::kBig5}};
  for (const auto& page : pages) {
    if (!IsValidCodePage(page.codePage)) {
      // The skip returns from the whole test, so pages later in the table are not compared either.
      GTEST_SKIP() << "code page " << page.codePage << " is not installed";
    }
    for (int b = 0x80; b <= 0xFF; ++b) {
      SCOPED_TRACE(std::to_string(page.codePage) + " byte " + std::to_string(b));
      const std::string bytes{static_cast<char>(b), '\\'};
      const bool lead = IsDBCSLeadByteEx(page.codePage, static_cast<BYTE>(b)) != 0;
      // For a lead byte the 0x5C is its second half and the result is 2, the end; otherwise the
      // backslash stands at 1.
      EXPECT_EQ(Last(page.split, bytes), lead ? bytes.size() : 1u);
    }
  }
}
#endif
