// The character-set service: which texts of the command line have known
// characters, and the bytes of a directory in the character sets of mail.
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A text whose characters are known in UTF-8, as the command line of a
// UTF-8 locale (and every Windows command line) gives it.
ArgumentText Utf8Text(const std::string& bytes) {
  ArgumentText text;
  // Only the pointer is kept, so the string passed in must outlive the returned text; callers pass
  // table rows or constants, not temporaries.
  text.bytes = bytes.c_str();
  text.length = bytes.size();
  // Set by hand instead of through SettleArgumentText, so these conversions do not depend on the
  // locale the tests run in.
  text.known = true;
  std::snprintf(text.charset, sizeof text.charset, "UTF-8");
  return text;
}

// Gives a result as words, so that a failed EXPECT_STREQ prints "cannot hold" rather than a bare
// enum value.
const char* ResultName(CharsetResult r) {
  switch (r) {
    case CharsetResult::kConverted: return "converted";
    case CharsetResult::kCannotHold: return "cannot hold";
    case CharsetResult::kUnknownCharset: return "unknown charset";
    case CharsetResult::kNoMemory: return "no memory";
  }
  return "?";
}

struct ConversionCase {
  std::string dir;  // UTF-8
  const char* charset;
  CharsetResult result;
  // Compared only after a conversion; rows with another result leave it empty.
  std::string bytes;  // when converted
};

// 17 characters, 13 of them Cyrillic: 30 bytes in UTF-8 but 17 in a single-byte set such as
// windows-1251, so a length taken from the source instead of the output shows up.
const std::string kCyrillic = "D:\\Почта\\Вложения";
const std::string kGerman = "D:\\Mail\\Anhänge";

// The rows copy kCyrillic and kGerman when the program starts. Initialisation within a file runs
// in order of definition, so both constants must stay above this table.
const ConversionCase kConversions[] = {
    {kCyrillic, "utf-8", CharsetResult::kConverted, kCyrillic},
    {kCyrillic, "UTF-8", CharsetResult::kConverted, kCyrillic},
    {kCyrillic, "windows-1251", CharsetResult::kConverted,
     "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF"},
    {kCyrillic, "Windows-1251", CharsetResult::kConverted,
     "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF"},
    {kCyrillic, "koi8-r", CharsetResult::kConverted, "D:\\\xF0\xCF\xDE\xD4\xC1\\\xF7\xCC\xCF\xD6\xC5\xCE\xC9\xD1"},
    {kCyrillic, "KOI8-U", CharsetResult::kConverted, "D:\\\xF0\xCF\xDE\xD4\xC1\\\xF7\xCC\xCF\xD6\xC5\xCE\xC9\xD1"},
    {kCyrillic, "cp866", CharsetResult::kConverted, "D:\\\x8F\xAE\xE7\xE2\xA0\\\x82\xAB\xAE\xA6\xA5\xAD\xA8\xEF"},
    {kCyrillic, "iso-8859-5", CharsetResult::kConverted, "D:\\\xBF\xDE\xE7\xE2\xD0\\\xB2\xDB\xDE\xD6\xD5\xDD\xD8\xEF"},
    {kCyrillic, "iso-8859-1", CharsetResult::kCannotHold, ""},
    {kCyrillic, "windows-1252", CharsetResult::kCannotHold, ""},
    {kCyrillic, "us-ascii", CharsetResult::kCannotHold, ""},
    {kGerman, "iso-8859-1", CharsetResult::kConverted, "D:\\Mail\\Anh\xE4nge"},
    {kGerman, "ISO-8859-15", CharsetResult::kConverted, "D:\\Mail\\Anh\xE4nge"},
    {kGerman, "windows-1252", CharsetResult::kConverted, "D:\\Mail\\Anh\xE4nge"},
    {kGerman, "utf-8", CharsetResult::kConverted, kGerman},
    {kGerman, "windows-1251", CharsetResult::kCannotHold, ""},
    {kGerman, "koi8-r", CharsetResult::kCannotHold, ""},
    // A best-fit conversion would write 'A' for the A with macron.
    {"D:\\Ā", "windows-1252", CharsetResult::kCannotHold, ""},
    {"D:\\Ā", "iso-8859-1", CharsetResult::kCannotHold, ""},
    // A character past U+FFFF.
    {"D:\\📁", "utf-8", CharsetResult::kConverted, "D:\\📁"},
    {"D:\\📁", "windows-1251", CharsetResult::kCannotHold, ""},
    // Names no converter is asked for, or that none knows.
    {kCyrillic, "x-no-such-charset", CharsetResult::kUnknownCharset, ""},
    {kCyrillic, "", CharsetResult::kUnknownCharset, ""},
    {kCyrillic, "utf-8//TRANSLIT", CharsetResult::kUnknownCharset, ""},
    {kCyrillic, "ascii,utf-8", CharsetResult::kUnknownCharset, ""},
    {kCyrillic, "windows-1251 ", CharsetResult::kUnknownCharset, ""},
};

// The same rows run against iconv on POSIX and the code page table on Windows, so a new row must
// hold for both.
TEST(BytesInCharset, ConvertsKeepsOrDoesNotKnow) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(c.dir + " in \"" + c.charset + "\"");
    const ArgumentText text = Utf8Text(c.dir);
    HeapPtr<char> out;
    std::size_t length = 0;
    const CharsetResult r = BytesInCharset(text, c.charset, &out, &length);
    EXPECT_STREQ(ResultName(r), ResultName(c.result));
    // Tests the actual result, not the expected one, so a row that fails unexpectedly is reported
    // above without reading a null buffer.
    if (r == CharsetResult::kConverted) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out.get(), length), c.bytes);
      // The terminator lies just past the reported length and is not counted in it.
      EXPECT_EQ(out.get()[length], '\0');
    } else {
      // A refused text must leave no buffer behind. On POSIX the converter has already taken one
      // when it meets a character the target cannot hold, and has to release it again.
      EXPECT_EQ(out, nullptr);
    }
  }
}

// The character sets of East Asian mail, under their mail names, and other
// names mail uses: the directory in each set's own bytes. A Windows system
// without a writer for a code page (Wine lacks some of the stateful ones)
// may answer that it cannot, never with other bytes.
TEST(BytesInCharset, EastAsianAndOtherMailSets) {
  const std::string shiryo = "D:\\資料";
  const struct {
    const char* charset;
    unsigned codePage;  // Windows
    std::string bytes;
  } rows[] = {
      {"shift_jis", 932, "D:\\\x8E\x91\x97\xBF"},     {"Shift_JIS", 932, "D:\\\x8E\x91\x97\xBF"},
      {"windows-31j", 932, "D:\\\x8E\x91\x97\xBF"},   {"cp932", 932, "D:\\\x8E\x91\x97\xBF"},
      {"euc-jp", 20932, "D:\\\xBB\xF1\xCE\xC1"},      {"EUC-JP", 20932, "D:\\\xBB\xF1\xCE\xC1"},
      {"iso-2022-jp", 50220, "D:\\\x1B$B;qNA\x1B(B"}, {"gbk", 936, "D:\\\xD9Y\xC1\xCF"},
      {"gb18030", 54936, "D:\\\xD9Y\xC1\xCF"},        {"cp936", 936, "D:\\\xD9Y\xC1\xCF"},
      {"big5", 950, "D:\\\xB8\xEA\xAE\xC6"},          {"big5-hkscs", 950, "D:\\\xB8\xEA\xAE\xC6"},
      {"cp950", 950, "D:\\\xB8\xEA\xAE\xC6"},         {"euc-kr", 51949, "D:\\\xED\xC0\xD6\xF9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.charset);
    HeapPtr<char> out;
    std::size_t length = 0;
    const CharsetResult r = BytesInCharset(Utf8Text(shiryo), row.charset, &out, &length);
#ifdef _WIN32
    if (r != CharsetResult::kConverted) {
      // Only where the system itself cannot write the code page.
      const wchar_t wide[] = L"D:\\\u8CC7\u6599";
      char bytes[64];
      const int n = IsValidCodePage(row.codePage)
                        ? WideCharToMultiByte(row.codePage, 0, wide, 5, bytes, sizeof bytes, nullptr, nullptr)
                        : 0;
      EXPECT_NE(std::string(bytes, static_cast<std::size_t>(n > 0 ? n : 0)), row.bytes) << ResultName(r);
      continue;
    }
#endif
    ASSERT_STREQ(ResultName(r), "converted");
    EXPECT_EQ(std::string(out.get(), length), row.bytes);
  }
  // KOI8-U holds the Ukrainian letters, cp852 the Central European ones.
  HeapPtr<char> out;
  std::size_t length = 0;
  ASSERT_EQ(BytesInCharset(Utf8Text("D:\\Ґ"), "koi8-u", &out, &length), CharsetResult::kConverted);
  EXPECT_EQ(std::string(out.get(), length), "D:\\\xBD");
  ASSERT_EQ(BytesInCharset(Utf8Text("D:\\ó"), "ibm852", &out, &length), CharsetResult::kConverted);
  EXPECT_EQ(std::string(out.get(), length), "D:\\\xA2");
}

// Even "utf-8", the set the text itself names, is refused: the known flag decides before any
// conversion is tried.
TEST(BytesInCharset, TextWhoseCharactersAreNotKnownIsNeverConverted) {
  ArgumentText text = Utf8Text(kCyrillic);
  text.known = false;
  HeapPtr<char> out;
  std::size_t length = 0;
  EXPECT_EQ(BytesInCharset(text, "utf-8", &out, &length), CharsetResult::kUnknownCharset);
  EXPECT_EQ(BytesInCharset(text, "windows-1251", &out, &length), CharsetResult::kUnknownCharset);
}

TEST(BytesInCharset, NoMemoryAtEveryBufferOfTheConversion) {
  const ArgumentText text = Utf8Text(kCyrillic);
  for (const char* charset : {"windows-1251", "utf-8"}) {
    SCOPED_TRACE(charset);
    HeapPtr<char> out;
    std::size_t length = 0;
    // Starts as kNoMemory so that the loop condition lets the first pass in.
    CharsetResult r = CharsetResult::kNoMemory;
    // The failAt-th buffer fails, until the conversion needs fewer.
    long failAt = 1;
    // On POSIX the windows-1251 pass starts with a capacity of 4 * 30 + 16 = 136 bytes, enough for
    // the 17 of output, so one buffer is taken. Pass 1 refuses it; pass 2 waits for a second
    // request that does not come and converts. The increment still runs after that, so failAt ends
    // at 3. The bound of 10 ends the loop if memory keeps being refused.
    for (; failAt < 10 && r == CharsetResult::kNoMemory; ++failAt) {
      SetAllocFailAt(failAt);
      r = BytesInCharset(text, charset, &out, &length);
      // Read before injection is turned off, because SetAllocFailAt also sets the counter back to
      // 0.
      const long taken = AllocCount();
      // The setting is global. After a pass that converts, the refusal is still pending: with
      // failAt 2 and one buffer taken, the next allocation of a later test would fail.
      SetAllocFailAt(0);
      if (r == CharsetResult::kNoMemory) {
        EXPECT_EQ(out, nullptr);
        // Shows that the refusal was the injected one: the count must have reached the allocation
        // chosen to fail.
        EXPECT_GE(taken, failAt);
      }
    }
    // A first pass that converted at once would leave failAt at 2, so this also catches a
    // conversion that bypasses AllocBytes.
    EXPECT_GT(failAt, 2);  // the first buffer at least was refused
    EXPECT_EQ(r, CharsetResult::kConverted);
  }
}

TEST(IsAsciiText, EveryByteBelow0x80) {
  EXPECT_TRUE(IsAsciiText("D:\\Mail\\Attach", 14));
  EXPECT_TRUE(IsAsciiText("", 0));
  // The lowest byte that is not ASCII, in the last place: a length of 3 would miss it, as would a
  // loop that stops one short.
  EXPECT_FALSE(IsAsciiText("D:\\\x80", 4));
  EXPECT_FALSE(IsAsciiText(kGerman.c_str(), kGerman.size()));
}

#ifndef _WIN32
// Sets a variable of the environment for the life of the holder.
struct ScopedVariable {
  std::string name;
  std::string old;
  // Tells a variable that was unset from one set to the empty string, so the destructor knows
  // whether to restore or remove it.
  bool had;
  ScopedVariable(const char* n, const char* value) : name(n) {
    const char* before = std::getenv(n);
    had = before != nullptr;
    // Copied before setenv runs, since the pointer from getenv may no longer be valid once the
    // variable changes.
    if (had) old = before;
    setenv(n, value, 1);
  }
  ~ScopedVariable() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

struct SettleCase {
  const char* locale;
  std::string bytes;
  // False in the "C" and "POSIX" rows whatever the bytes are, because a plain ASCII character set
  // ends the check before any conversion.
  bool known;
};

TEST(SettleArgumentText, CharactersKnownInTheLocaleOfTheEnvironment) {
  const SettleCase cases[] = {
      {"C.UTF-8", kCyrillic, true},
      {"C.UTF-8", "D:\\Mail", true},
      {"C.UTF-8", "D:\\\xCF\xEE\xF7\xF2\xE0", false},  // windows-1251 bytes, no UTF-8
      {"C.UTF-8", "D:\\\xD0", false},                  // a sequence cut short
      {"C", kCyrillic, false},
      {"POSIX", kCyrillic, false},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + ": " + c.bytes);
    // LC_ALL overrides LC_CTYPE and LANG, so the outer environment cannot change a row. The holder
    // dies at the end of the pass and puts the old value back before the next row.
    ScopedVariable all("LC_ALL", c.locale);
    ArgumentText text;
    // Bytes that are not valid still give kConverted: the result reports only a lack of memory,
    // and the verdict on the characters is in known.
    ASSERT_EQ(SettleArgumentText(c.bytes.c_str(), &text), CharsetResult::kConverted);
    EXPECT_EQ(text.known, c.known);
    // The bytes must stay as given in rows with known false too, since plain values are written
    // from them.
    EXPECT_EQ(std::string(text.bytes, text.length), c.bytes);
  }
  // The program's own locale stays the C locale.
  EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
}

TEST(SettleArgumentText, KnownTextConvertsFromTheLocale) {
  ScopedVariable all("LC_ALL", "C.UTF-8");
  ArgumentText text;
  ASSERT_EQ(SettleArgumentText(kCyrillic.c_str(), &text), CharsetResult::kConverted);
  ASSERT_TRUE(text.known);
  HeapPtr<char> out;
  std::size_t length = 0;
  // The source set is the name stored in text.charset by the call above; the environment is not
  // read again here.
  ASSERT_EQ(BytesInCharset(text, "koi8-r", &out, &length), CharsetResult::kConverted);
  EXPECT_EQ(std::string(out.get(), length), "D:\\\xF0\xCF\xDE\xD4\xC1\\\xF7\xCC\xCF\xD6\xC5\xCE\xC9\xD1");
}

TEST(PlainValueBytes, TheBytesAsGiven) {
  // On POSIX a plain value is a straight copy, so the known flag must make no difference.
  for (bool known : {true, false}) {
    ArgumentText text = Utf8Text(kCyrillic);
    text.known = known;
    HeapPtr<char> out;
    std::size_t length = 0;
    ASSERT_EQ(PlainValueBytes(text, &out, &length), CharsetResult::kConverted);
    EXPECT_EQ(std::string(out.get(), length), kCyrillic);
  }
  EXPECT_EQ(PlainValueCodePage(), 0u);
}
#else
// No locale is set here: on Windows the verdict rests on the bytes alone, so neither the
// environment nor the ANSI code page matters.
TEST(SettleArgumentText, CharactersKnownWhenTheTextIsUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {kCyrillic, true},
      {"D:\\Mail", true},
      {"D:\\\xCF\xEE\xF7\xF2\xE0", false},  // ANSI bytes, no UTF-8
      {"D:\\\xD0", false},
  };
  for (const auto& [bytes, known] : cases) {
    SCOPED_TRACE(bytes);
    ArgumentText text;
    ASSERT_EQ(SettleArgumentText(bytes.c_str(), &text), CharsetResult::kConverted);
    EXPECT_EQ(text.known, known);
  }
}

// Plain values are written in the ANSI code page of the run: the rows that
// hold for the code pages the tests run under.
TEST(PlainValueBytes, InTheAnsiCodePage) {
  const unsigned codePage = PlainValueCodePage();
  EXPECT_EQ(codePage, GetACP());
  struct Row {
    unsigned codePage;
    std::string dir;
    CharsetResult result;
    std::string bytes;
  };
  const Row rows[] = {
      {1252, kGerman, CharsetResult::kConverted, "D:\\Mail\\Anh\xE4nge"},
      {1252, kCyrillic, CharsetResult::kCannotHold, ""},
      {1252, "D:\\Ā", CharsetResult::kCannotHold, ""},
      {1251, kCyrillic, CharsetResult::kConverted, "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF"},
      {1251, kGerman, CharsetResult::kCannotHold, ""},
      {1251, "D:\\📁", CharsetResult::kCannotHold, ""},
  };
  int checked = 0;
  for (const Row& row : rows) {
    // Only rows of the active code page can be checked: a run under 1252 takes the first three,
    // one under 1251 the last three.
    if (row.codePage != codePage) continue;
    SCOPED_TRACE(row.dir);
    ++checked;
    HeapPtr<char> out;
    std::size_t length = 0;
    // The temporary text lives until the call returns, and its pointer refers to row.dir, which
    // outlasts it.
    const CharsetResult r = PlainValueBytes(Utf8Text(row.dir), &out, &length);
    EXPECT_STREQ(ResultName(r), ResultName(row.result));
    if (r == CharsetResult::kConverted) {
      EXPECT_EQ(std::string(out.get(), length), row.bytes);
    }
  }
  // Skipping returns from the test, so under another code page the part below does not run either.
  if (checked == 0) GTEST_SKIP() << "no rows for code page " << codePage;
  // Bytes that are no UTF-8 (here a lone surrogate, as the command line
  // gives one) are in no code page.
  ArgumentText lone;
  // ED A0 80 carries the bits 1101 100000 000000, which is U+D800, a surrogate that strict UTF-8
  // excludes. Settling still answers kConverted and only leaves known false.
  ASSERT_EQ(SettleArgumentText("D:\\\xED\xA0\x80", &lone), CharsetResult::kConverted);
  EXPECT_FALSE(lone.known);
  HeapPtr<char> out;
  std::size_t length = 0;
  EXPECT_EQ(PlainValueBytes(lone, &out, &length), CharsetResult::kCannotHold);
  // The refusal comes before any buffer is taken, so out keeps its initial null.
  EXPECT_EQ(out, nullptr);
}
#endif

}  // namespace
