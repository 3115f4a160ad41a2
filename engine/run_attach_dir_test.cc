// Settling the attachment directory of a run: what plain values get, which
// words are converted, and the refusal of a directory plain values cannot
// hold.
#include "engine/run_attach_dir.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/alloc.h"
#include "report/report.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Each of these letters takes two bytes in UTF-8, so the value is 30 bytes long for 17 characters.
const std::string kCyrillic = "D:\\Почта\\Вложения";

// Built from the stored length, since a non-ASCII directory gets its plainLength together with its
// converted bytes.
std::string PlainOf(const RunAttachDir& settled) { return std::string(settled.dir.plain, settled.dir.plainLength); }

TEST(SettleAttachDir, AsciiDirectoryIsWrittenAsItStands) {
  const char* given = "D:\\Mail\\Attach";
  RunAttachDir settled;
  ASSERT_EQ(SettleAttachDir(given, &settled), SettleOutcome::kReady);
  // This compares addresses, not text: the record points at the caller's own string, which is why
  // that string must outlive the run.
  EXPECT_EQ(settled.dir.plain, given);
  EXPECT_EQ(settled.dir.convert, nullptr);
}

// The directory has to be non-ASCII, because an ASCII one returns kReady before any conversion is
// tried.
TEST(SettleAttachDir, NoMemoryPrintsNothing) {
#ifdef _WIN32
  // A directory that the code page holds.
  const std::string given = GetACP() == 1251 ? kCyrillic : "D:\\Mail\\Anhänge";
#else
  const std::string given = kCyrillic;
#endif
  RunAttachDir settled;
  ReportCaptureScope capture;
  // Armed after the capture is set up and disarmed before the expectations, so that only the
  // settling meets the failure.
  SetAllocFailAt(1);
  const SettleOutcome outcome = SettleAttachDir(given.c_str(), &settled);
  SetAllocFailAt(0);
  EXPECT_EQ(outcome, SettleOutcome::kNoMemory);
  EXPECT_EQ(capture.text.out, "");
  EXPECT_EQ(capture.text.err, "");
}

#ifndef _WIN32
TEST(SettleAttachDir, WordsAreConvertedOnlyWhenTheLocaleKnowsTheCharacters) {
  const std::pair<const char*, bool> locales[] = {{"C.UTF-8", true}, {"C", false}};
  for (const auto& [locale, converts] : locales) {
    SCOPED_TRACE(locale);
    // The locale counts while the directory is settled. The lookups below run with the variable
    // unset again, so their differing answers come from what the record holds.
    setenv("LC_ALL", locale, 1);
    RunAttachDir settled;
    ASSERT_EQ(SettleAttachDir(kCyrillic.c_str(), &settled), SettleOutcome::kReady);
    unsetenv("LC_ALL");
    EXPECT_EQ(PlainOf(settled), kCyrillic);
    const char* bytes = nullptr;
    std::size_t length = 0;
    // Where the characters are not known, no word's bytes are guessed:
    // every word in a named set is kept.
    if (!converts) {
      // Refused even for UTF-8, although the given bytes already are UTF-8: under "C" nothing
      // vouches for that.
      EXPECT_EQ(AttachDirInCharset(&settled.dir, "utf-8", 5, &bytes, &length), DirLookup::kCannotHold);
      EXPECT_EQ(AttachDirInCharset(&settled.dir, "", 0, &bytes, &length), DirLookup::kBytes);
      EXPECT_EQ(std::string(bytes, length), kCyrillic);
      continue;
    }
    // One byte per letter now: the five letters of the first folder shrink from ten bytes to CF EE
    // F7 F2 E0.
    ASSERT_EQ(AttachDirInCharset(&settled.dir, "windows-1251", 12, &bytes, &length), DirLookup::kBytes);
    EXPECT_EQ(std::string(bytes, length), "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF");
    // Here the characters are known, but Latin-1 has no Cyrillic letters.
    EXPECT_EQ(AttachDirInCharset(&settled.dir, "ISO-8859-1", 10, &bytes, &length), DirLookup::kCannotHold);
  }
}
#else
// Rows for the code pages the tests run under.
TEST(SettleAttachDir, PlainValuesInTheAnsiCodePageOrRefused) {
  struct Row {
    unsigned codePage;
    std::string given;
    std::string plain;  // empty: refused
  };
  // The same two directories swap roles: each code page holds one and refuses the other.
  const Row rows[] = {
      {1252, kCyrillic, ""},
      {1252, "D:\\Mail\\Anhänge", "D:\\Mail\\Anh\xE4nge"},
      {1251, kCyrillic, "D:\\\xCF\xEE\xF7\xF2\xE0\\\xC2\xEB\xEE\xE6\xE5\xED\xE8\xFF"},
      {1251, "D:\\Mail\\Anhänge", ""},
  };
  int checked = 0;
  for (const Row& row : rows) {
    // The code page belongs to the process, so rows for another one cannot be tried in this run.
    if (row.codePage != GetACP()) continue;
    SCOPED_TRACE(row.given);
    ++checked;
    RunAttachDir settled;
    ReportCaptureScope capture;
    const SettleOutcome outcome = SettleAttachDir(row.given.c_str(), &settled);
    if (row.plain.empty()) {
      EXPECT_EQ(outcome, SettleOutcome::kRefused);
      EXPECT_EQ(capture.text.out, "Attachment directory " + row.given + " can't be written in code page " +
                                      std::to_string(row.codePage) + "\n");
    } else {
      ASSERT_EQ(outcome, SettleOutcome::kReady);
      EXPECT_EQ(PlainOf(settled), row.plain);
      // Unlike an ASCII directory, this one needs the converter, as its bytes differ between
      // character sets.
      EXPECT_NE(settled.dir.convert, nullptr);
      EXPECT_EQ(capture.text.out, "");
    }
  }
  // Without this, a run where no row matched would pass having checked nothing.
  if (checked == 0) GTEST_SKIP() << "no rows for code page " << GetACP();
}
#endif

}  // namespace
