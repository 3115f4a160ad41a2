#include "msgbase/rewrite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "codec/base64.h"
#include "codec/crc32.h"
#include "engine/base_lines.h"
#include "msgbase/attach_dir.h"
#include "platform/alloc.h"
#include "report/report.h"
#include "tests/support/reference_rewrite.h"

namespace {

const std::string kDir = "D:\\Mail\\Attach";
constexpr std::uint32_t kOldCrc = 0x1234ABCDu;

std::uint32_t LoadLE(const unsigned char* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

void StoreLE(unsigned char* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::string Hex(std::uint32_t v) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%lX", static_cast<unsigned long>(v));
  return digits;
}

// A text with the bytes of a literal, NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

struct RunResult {
  RewriteOutcome outcome;
  std::string text;  // the new text, record size bytes, when rewritten
  std::uint32_t recordSize;
  std::uint32_t headerCrc;
  std::uint32_t headerSize;
  std::string printed;
  long allocations;
};

// Rewrites a mail holding bytes as its text, checking on the way what holds
// for every call: the old text is never changed; unless rewritten, the record
// stays as it was and nothing is handed over; when rewritten, only the crc and
// size header fields change and the new text ends in a NUL.
// With into, the directory is that record (and dir is not used).
RunResult RunRewrite(const std::string& bytes, const std::string& dir, bool debug = false, long failAt = 0,
                     const ValueWatch& watch = {}, AttachDir* into = nullptr) {
  std::vector<unsigned char> header(MailHeader::kSize);
  for (int i = 0; i < MailHeader::kSize; ++i) header[i] = static_cast<unsigned char>(0xA0 + i);
  StoreLE(&header[MailHeader::kCrc], kOldCrc);
  StoreLE(&header[MailHeader::kTextSize], static_cast<std::uint32_t>(bytes.size()));
  const std::vector<unsigned char> headerBefore = header;
  std::vector<char> text(bytes.begin(), bytes.end());
  text.push_back('\0');
  const std::vector<char> textBefore = text;

  MailRecord mail{};
  mail.info.size = static_cast<std::uint32_t>(bytes.size());
  mail.header = header.data();
  mail.text = text.data();
  // A block already held, so that leaving the holder empty can be seen.
  HeapPtr<char> newText(static_cast<char*>(AllocBytes(1)));

  RunResult r{};
  SetDebugMode(debug);
  ReportCapture printed;
  BeginReportCapture(&printed);
  SetAllocFailAt(failAt);
  BaseTalk talk = BaseLines();
  r.outcome = into != nullptr ? RewriteAttachmentHeaders(&mail, into, &newText, watch, &talk)
                              : RewriteAttachmentHeaders(&mail, dir.c_str(), &newText, watch, &talk);
  r.allocations = AllocCount();
  SetAllocFailAt(0);
  PrintBaseNote(talk.failure);
  EndReportCapture();
  r.printed = printed.out;
  SetDebugMode(false);

  EXPECT_EQ(text, textBefore);
  r.recordSize = mail.info.size;
  r.headerCrc = LoadLE(&header[MailHeader::kCrc]);
  r.headerSize = LoadLE(&header[MailHeader::kTextSize]);
  if (r.outcome == RewriteOutcome::kRewritten) {
    EXPECT_NE(newText, nullptr);
    if (newText != nullptr) {
      r.text.assign(newText.get(), mail.info.size);
      EXPECT_EQ(newText.get()[mail.info.size], '\0');
    }
    for (int i = 0; i < MailHeader::kSize; ++i) {
      const bool field = (i >= MailHeader::kCrc && i < MailHeader::kCrc + 4) ||
                         (i >= MailHeader::kTextSize && i < MailHeader::kTextSize + 4);
      if (!field) {
        EXPECT_EQ(header[i], headerBefore[i]) << "header byte " << i;
      }
    }
  } else {
    EXPECT_EQ(newText, nullptr);
    EXPECT_EQ(header, headerBefore);
    EXPECT_EQ(mail.info.size, bytes.size());
  }
  return r;
}

std::string DebugLines(std::size_t oldSize, const std::string& newText) {
  return "Size: old - " + std::to_string(oldSize) + ", new - " + std::to_string(newText.size()) + "\n" +
         "Old CRC32:" + Hex(kOldCrc) + "   New CRC32:" + Hex(Crc32String(CrcInitial, newText.c_str())) + "\n";
}

void ExpectRewrittenTo(const RunResult& r, const std::string& expected) {
  ASSERT_EQ(r.outcome, RewriteOutcome::kRewritten);
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.recordSize, expected.size());
  EXPECT_EQ(r.headerSize, expected.size());
  EXPECT_EQ(r.headerCrc, Crc32String(CrcInitial, expected.c_str()));
}

// Compares one rewriting, in debug mode, with the reference: outcome, text,
// size and CRC fields, the debug lines and the number of allocations.
void ExpectMatchesReference(const std::string& bytes, const std::string& dir) {
  const Expected e = Reference(bytes, dir);
  const RunResult r = RunRewrite(bytes, dir, true);
  EXPECT_EQ(r.allocations, static_cast<long>(e.allocLines.size()));
  if (!e.rewritten) {
    EXPECT_EQ(r.outcome, RewriteOutcome::kUnchanged);
    EXPECT_EQ(r.printed, "");
    return;
  }
  ExpectRewrittenTo(r, e.text);
  EXPECT_EQ(r.printed, DebugLines(bytes.size(), e.text));
}

// Makes each allocation of the rewriting fail in turn: each must end in the
// out-of-memory outcome with the reference's line for that allocation.
void ExpectFailuresFollowReference(const std::string& bytes, const std::string& dir) {
  const Expected e = Reference(bytes, dir);
  ASSERT_TRUE(e.rewritten);
  for (std::size_t k = 1; k <= e.allocLines.size(); ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    const RunResult r = RunRewrite(bytes, dir, true, static_cast<long>(k));
    EXPECT_EQ(r.outcome, RewriteOutcome::kOutOfMemory);
    EXPECT_EQ(r.printed, e.allocLines[k - 1]);
  }
  const RunResult last = RunRewrite(bytes, dir, false, static_cast<long>(e.allocLines.size() + 1));
  ExpectRewrittenTo(last, e.text);
  EXPECT_EQ(last.printed, "");
}

std::string Encoded(const std::string& charset, const std::string& path) {
  std::vector<char> out(4 * ((path.size() + 2) / 3) + 1);
  Base64Encode(reinterpret_cast<const unsigned char*>(path.data()), static_cast<std::uint32_t>(path.size()), out.data(),
               static_cast<std::uint32_t>(out.size()));
  return "=?" + charset + "?B?" + out.data() + "?=";
}

const std::string kWorkedMail =
    "Subject: Report\r\n"
    "X-Content-File: C:\\Old\\Attach\\report.doc\r\n"
    "X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n"
    "\r\n"
    "See attached.\r\n";

// ---------------------------------------------------------------------------

TEST(FindText, FirstOccurrenceOrMinusOne) {
  struct Case {
    std::string text;
    const char* pattern;
    int at;
  };
  const Case cases[] = {
      {"abc X-Content-File: x", "X-Content-File: ", 4},
      {"X-Content-File:x", "X-Content-File: ", -1},
      {"aaab", "aab", 1},
      {"a\r\r\n", "\r\n", 2},
      {"", "\r\n", -1},
      {std::string("ab\0?B?", 6), "?B?", -1},  // nothing after the NUL is seen
      {"x?B", "?B?", -1},
      {"?B??B?", "?B?", 0},
      {"abc", "", 0},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(FindText(c.text.c_str(), c.pattern), c.at);
  }
}

struct ValueCase {
  const char* oldValue;
  const char* newValue;
};

TEST(RewriteAttachmentHeaders, WorkedValues) {
  const ValueCase cases[] = {
      {"C:\\Old\\Attach\\report.doc", "D:\\Mail\\Attach\\report.doc"},
      {"report.doc", "D:\\Mail\\Attachreport.doc"},
      {"=?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=", "=?utf-8?B?RDpcTWFpbFxBdHRhY2hccGxhbi5wZGY=?="},
      {"=?utf-8?B?cGxhbi5wZGY=?=", "=?utf-8?B?RDpcTWFpbFxBdHRhY2hwbGFuLnBkZg==?="},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.oldValue);
    const std::string text = std::string("X-Content-File: ") + c.oldValue + "\r\n";
    ExpectRewrittenTo(RunRewrite(text, kDir), std::string("X-Content-File: ") + c.newValue + "\r\n");
  }
}

TEST(RewriteAttachmentHeaders, WorkedMailWithDebugLines) {
  ASSERT_EQ(kWorkedMail.size(), 138u);
  const RunResult r = RunRewrite(kWorkedMail, kDir, true);
  const std::string expected =
      "Subject: Report\r\n"
      "X-Content-File: D:\\Mail\\Attach\\report.doc\r\n"
      "X-Content-File: =?utf-8?B?RDpcTWFpbFxBdHRhY2hccGxhbi5wZGY=?=\r\n"
      "\r\n"
      "See attached.\r\n";
  ExpectRewrittenTo(r, expected);
  EXPECT_EQ(r.recordSize, 139u);
  EXPECT_EQ(r.headerCrc, 0x81524242u);
  EXPECT_EQ(r.printed, "Size: old - 138, new - 139\nOld CRC32:1234ABCD   New CRC32:81524242\n");
}

// Each allocation of the worked mail failing in turn: the numbers are the
// requested sizes (V = 44, D = 14; the Base64 text has 32 characters).
TEST(RewriteAttachmentHeaders, WorkedMailAllocationFailures) {
  struct Case {
    long failAt;
    const char* line;
  };
  const Case cases[] = {
      {1, "Fault! Can't alloc memory for tempMailContent\n"},
      {2, "Can't alloc 45 bytes for value copy\n"},
      {3, "Can't alloc 45 bytes for Base64DecodedFilename\n"},
      {4, "Can't alloc 88 bytes for Base64RecodedFilename\n"},
      {5, "Can't alloc 59 bytes for Base64PrerecodedFilename\n"},
      {6, "Can't alloc 37 bytes for Base64 working copy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RunResult r = RunRewrite(kWorkedMail, kDir, true, c.failAt);
    EXPECT_EQ(r.outcome, RewriteOutcome::kOutOfMemory);
    EXPECT_EQ(r.printed, c.line);  // no debug lines after running out of memory
  }
  EXPECT_EQ(RunRewrite(kWorkedMail, kDir, false, 7).outcome, RewriteOutcome::kRewritten);
}

TEST(RewriteAttachmentHeaders, AllocationFailuresInOrderOverSeveralValues) {
  const std::string mail = "X-Content-File: " + Encoded("utf-8", "C:\\a\\one.txt") + "\r\n" +
                           "X-Content-File: C:\\b\\two.txt\r\n" + "X-Content-File: pre " +
                           Encoded("iso-8859-1", "three.txt") + " post\r\n" + "X-Content-File: =?x?B?unterminated\r\n";
  ExpectFailuresFollowReference(mail, kDir);
  ExpectFailuresFollowReference(mail, "");
}

struct EdgeCase {
  const char* what;
  std::string text;
  std::string dir;
  bool rewritten;
  std::string expected;  // the new text when rewritten
};

TEST(RewriteAttachmentHeaders, EdgeCases) {
  const std::string b64Plan = "=?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=";  // C:\Old\Attach\plan.pdf
  const std::string b64PlanNew = "=?utf-8?B?RDpcTWFpbFxBdHRhY2hccGxhbi5wZGY=?=";
  const EdgeCase cases[] = {
      {"no header before the NUL", Bytes("Subject: hi\r\n\r\nbody\0X-Content-File: C:\\a\\b\r\n"), kDir, false, ""},
      {"header name in other letter case", "x-content-file: C:\\a\\b\r\n", kDir, false, ""},
      {"no blank after the colon", "X-Content-File:C:\\a\\b\r\n", kDir, true, "X-Content-File:C:\\a\\b\r\n"},
      {"NUL inside the text", Bytes("X-Content-File: C:\\a\\b.txt\r\n\0junk"), kDir, true,
       "X-Content-File: D:\\Mail\\Attach\\b.txt\r\n"},
      {"empty value", "X-Content-File: \r\nNext", kDir, true, "X-Content-File: D:\\Mail\\Attach\r\nNext"},
      {"forward slashes only", "X-Content-File: C:/Old/report.doc\r\n", kDir, true,
       "X-Content-File: D:\\Mail\\AttachC:/Old/report.doc\r\n"},
      {"directory ending in a backslash", "X-Content-File: C:\\Old\\f.txt\r\n", "D:\\Att\\", true,
       "X-Content-File: D:\\Att\\\\f.txt\r\n"},
      {"empty directory", "X-Content-File: C:\\Old\\f.txt\r\n", "", true, "X-Content-File: \\f.txt\r\n"},
      {"header in the middle of a line", "Fwd: > X-Content-File: C:\\x\\y.z\r\nok", kDir, true,
       "Fwd: > X-Content-File: D:\\Mail\\Attach\\y.z\r\nok"},
      {"bare LF does not end the value", "X-Content-File: C:\\a\\one.txt\nX-Other: C:\\b\\two.txt\r\nEnd", kDir, true,
       "X-Content-File: D:\\Mail\\Attach\\two.txt\r\nEnd"},
      {"bare LF, next header searched from the last backslash", "X-Content-File: C:\\a\\one\nX-Content-File: two\r\n",
       kDir, true, "X-Content-File: D:\\Mail\\Attach\\one\nX-Content-File: D:\\Mail\\Attachtwo\r\n"},
      {"header inside a value without backslash", "X-Content-File: X-Content-File: x\r\n", kDir, true,
       "X-Content-File: D:\\Mail\\AttachX-Content-File: D:\\Mail\\Attachx\r\n"},
      {"lower-case b is a plain value", "X-Content-File: =?utf-8?b?cGxhbi5wZGY=?=\r\n", kDir, true,
       "X-Content-File: D:\\Mail\\Attach=?utf-8?b?cGxhbi5wZGY=?=\r\n"},
      {"Q encoding is a plain value", "X-Content-File: =?utf-8?Q?plan.pdf?=\r\n", kDir, true,
       "X-Content-File: D:\\Mail\\Attach=?utf-8?Q?plan.pdf?=\r\n"},
      {"two encoded words in one character set are joined", "X-Content-File: " + b64Plan + " =?utf-8?B?eHl6?=\r\n",
       kDir, true, "X-Content-File: " + Encoded("utf-8", kDir + "\\plan.pdfxyz") + "\r\n"},
      {"text before the encoded word", "X-Content-File: file " + b64Plan + "\r\n", kDir, true,
       "X-Content-File: file " + b64PlanNew + "\r\n"},
      {"?B? before =?", "X-Content-File: x?B?cGxhbi5wZGY=?= =?\r\n", kDir, true,
       "X-Content-File: x?B?RDpcTWFpbFxBdHRhY2hwbGFuLnBkZg==?= =?\r\n"},
      {"shorter encoded value on the last line", "Subject\r\nX-Content-File: " + b64Plan + "\r\n", "E:", true,
       "Subject\r\nX-Content-File: =?utf-8?B?RTpccGxhbi5wZGY=?=\r\n"},
      {"bytes above 0x7F pass as they are", "X-Content-File: C:\\Gr\xFC\xDF\\d\xE9j\xE0.txt\r\n", "D:\\\xC4nderung",
       true, "X-Content-File: D:\\\xC4nderung\\d\xE9j\xE0.txt\r\n"},
      // A value without "\r\n" after it runs to the end of the text.
      {"plain value without line end", "X-Content-File: C:\\a\\b.txt", kDir, true,
       "X-Content-File: D:\\Mail\\Attach\\b.txt"},
      {"empty value at the end", "Subject\r\nX-Content-File: ", kDir, true,
       "Subject\r\nX-Content-File: D:\\Mail\\Attach"},
      {"encoded value without line end", "X-Content-File: " + b64Plan, "E:", true,
       "X-Content-File: =?utf-8?B?RTpccGxhbi5wZGY=?="},
      // An encoded value whose Base64 text has no end is kept as it stands.
      {"no ?= at all", "X-Content-File: =?utf-8?B?QzpcT2xk\r\nrest", kDir, true,
       "X-Content-File: =?utf-8?B?QzpcT2xk\r\nrest"},
      {"?= before ?B?", "X-Content-File: ?= =?utf-8?B?QzpcT2xk\r\n", kDir, true,
       "X-Content-File: ?= =?utf-8?B?QzpcT2xk\r\n"},
      {"?= overlapping ?B?", "X-Content-File: =?utf-8?B?=\r\n", kDir, true, "X-Content-File: =?utf-8?B?=\r\n"},
      {"kept value, next header found inside it", "X-Content-File: =?a?B?X-Content-File: C:\\q\\r.txt\r\n", kDir, true,
       "X-Content-File: =?a?B?X-Content-File: D:\\Mail\\Attach\\r.txt\r\n"},
      {"kept value, next line rewritten", "X-Content-File: =?a?B?x\\y\r\nX-Content-File: C:\\q\\r.txt\r\n", kDir, true,
       "X-Content-File: =?a?B?x\\y\r\nX-Content-File: D:\\Mail\\Attach\\r.txt\r\n"},
      {"empty Base64 text",
       "X-Content-File: =?a?B?"
       "?=\r\n",
       kDir, true, "X-Content-File: =?a?B?RDpcTWFpbFxBdHRhY2g=?=\r\n"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = RunRewrite(c.text, c.dir, true);
    if (c.rewritten) {
      ExpectRewrittenTo(r, c.expected);
      EXPECT_EQ(r.printed, DebugLines(c.text.size(), c.expected));
    } else {
      EXPECT_EQ(r.outcome, RewriteOutcome::kUnchanged);
      EXPECT_EQ(r.printed, "");
      EXPECT_EQ(r.allocations, 0);
    }
    ExpectMatchesReference(c.text, c.dir);
  }
}

// Encoded words that continue the first one are decoded one by one, their
// bytes joined and the path rewritten as one; whatever follows the last
// joined word stays.
TEST(RewriteAttachmentHeaders, JoinedEncodedWords) {
  const std::string dir = "D:\\New";
  const std::string first = "=?utf-8?B?QzpcYS50eHQ=?=";        // C:\a.txt
  const std::string renamed = "=?utf-8?B?RDpcTmV3XGEudHh0?=";  // D:\New\a.txt
  const std::string longPath =
      "C:\\Documents and Settings\\Ann\\Application Data\\Kelvane\\Mail\\Attach\\Quarterly report.doc";
  const std::string longNew = Encoded("utf-8", dir + "\\Quarterly report.doc");
  struct Case {
    const char* what;
    std::string oldValue;
    std::string newValue;
  };
  const Case cases[] = {
      {"two words, the second in capitals", "=?utf-8?B?QzpcRG9j?= =?UTF-8?B?c1xhLnR4dA==?=", renamed},
      {"a trailer after the only word", first + "; size=12", renamed + "; size=12"},
      {"a word in another character set", first + " =?koi8-r?B?Yg==?=", renamed + " =?koi8-r?B?Yg==?="},
      {"one word alone", first, renamed},
      {"three words apart by blanks and tabs",
       Encoded("utf-8", longPath.substr(0, 30)) + " \t " + Encoded("utf-8", longPath.substr(30, 31)) + "\t" +
           Encoded("UtF-8", longPath.substr(61)),
       longNew},
      {"joined words, then a trailer", "=?utf-8?B?QzpcRG9j?= =?utf-8?B?c1xhLnR4dA==?=  ; size=5",
       renamed + "  ; size=5"},
      {"joined words, then one in another set",
       "=?utf-8?B?QzpcRG9j?= =?utf-8?B?c1xhLnR4dA==?= =?koi8-r?B?Yg==?= =?utf-8?B?Yw==?=",
       renamed + " =?koi8-r?B?Yg==?= =?utf-8?B?Yw==?="},
      {"text before the first word",
       "name=" + first + " =?utf-8?B?Yg==?=", "name=" + Encoded("utf-8", dir + "\\a.txtb")},
      {"a Q-encoded word is not joined", first + " =?utf-8?Q?b?=", renamed + " =?utf-8?Q?b?="},
      {"a lower-case b is not joined", first + " =?utf-8?b?Yg==?=", renamed + " =?utf-8?b?Yg==?="},
      {"no blank before the word", first + "=?utf-8?B?Yg==?=", renamed + "=?utf-8?B?Yg==?="},
      {"a blank inside the Base64 text", first + " =?utf-8?B?Y g==?=", renamed + " =?utf-8?B?Y g==?="},
      {"a word without end", first + " =?utf-8?B?Yg==", renamed + " =?utf-8?B?Yg=="},
      {"a longer character set", first + " =?utf-8x?B?Yg==?=", renamed + " =?utf-8x?B?Yg==?="},
      {"an empty first character set",
       "=?"
       "?B?QzpcYS50eHQ=?= =?"
       "?B?Yg==?=",
       "=?"
       "?B?RDpcTmV3XGEudHh0?= =?"
       "?B?Yg==?="},
      {"a first character set holding ?",
       "=?a?x?B?QzpcYS50eHQ=?= =?a?x?B?Yg==?=", "=?a?x?B?RDpcTmV3XGEudHh0?= =?a?x?B?Yg==?="},
      {"no =? before the first ?B?",
       "x?B?QzpcYS50eHQ=?= =?"
       "?B?Yg==?=",
       "x?B?RDpcTmV3XGEudHh0?= =?"
       "?B?Yg==?="},
      {"an empty joined word",
       first + " =?utf-8?B?"
               "?= tail",
       renamed + " tail"},
      {"the name's backslash in the joined word", "=?utf-8?B?QzpcYQ==?= =?utf-8?B?XGIudHh0?=",  // C:\a + \b.txt
       Encoded("utf-8", dir + "\\b.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "Subject: x\r\nX-Content-File: " + c.oldValue + "\r\nBody";
    ExpectRewrittenTo(RunRewrite(text, dir), "Subject: x\r\nX-Content-File: " + c.newValue + "\r\nBody");
    ExpectMatchesReference(text, dir);
    // The same value as the last of a text without a line end.
    ExpectMatchesReference("X-Content-File: " + c.oldValue, dir);
  }
  // Every allocation failing in turn, a working copy for each joined word.
  ExpectFailuresFollowReference("X-Content-File: " + cases[4].oldValue + "\r\nX-Content-File: " + cases[6].oldValue,
                                dir);
}

// An encoded value grows by more than the directory's length when its old
// path has a short directory part: here by 20 bytes for a 14-byte directory.
TEST(RewriteAttachmentHeaders, EncodedValuesGrowBeyondDirectoryLength) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    text += "X-Content-File: =?u?B?eC5wZGY=?=\r\n";  // x.pdf
    expected += "X-Content-File: =?u?B?RDpcTWFpbFxBdHRhY2h4LnBkZg==?=\r\n";
  }
  const RunResult r = RunRewrite(text, kDir);
  ExpectRewrittenTo(r, expected);
  EXPECT_GT(r.recordSize, kDir.size() * 3 + text.size());
}

// Shapes in which a search started afresh for every value rescans the same
// stretch of text again and again.
TEST(RewriteAttachmentHeaders, RepetitiveShapesMatchReference) {
  const int n = 1500;
  auto repeat = [](const std::string& piece, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += piece;
    return s;
  };
  const std::string shapes[] = {
      repeat("X-Content-File: a\n", n) + "\r\ntail",
      repeat("X-Content-File: C:\\d\\f\n", n) + "\r\n",
      repeat("X-Content-File: ", n) + "\r\n",
      repeat("X-Content-File: ", n),
      repeat("X-Content-File: ab/", n),
      repeat("X-Content-File: x ?= \n", n) + "=?u?B?abc\r\n",
      repeat("X-Content-File: =?a?B?\n", n) + "\r\n",
      repeat("X-Content-File: a\n", n) + "=?x?B?eC5wZGY=?=\r\n",
      "X-Content-File: " + repeat("=?utf-8?B?eC5wZGY=?= ", n) + "\r\n",
      repeat("X-Content-File: =?utf-8?B?eC5wZGY=?=\r\n", n),
      repeat("X-Content-File: =?u?B?eC5wZGY=?=\nX-Content-File: q\\r\n", n) + "\r\n",
      repeat("X-Content-File: p\\" + repeat("\n", 20), n),
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape.substr(0, 40));
    ExpectMatchesReference(shape, kDir);
  }
}

// The buffer of the new text is sized from the number of headers and the
// most that one value can grow by. When that bound would not fit a mail's
// size field, the values are looked at one by one: here every value is an
// encoded word without an end, kept as it stands, so the text does not grow
// at all although 3,200 headers with a 1 MiB directory would allow 4.4 GB.
TEST(RewriteAttachmentHeaders, ExactBoundWhenTheQuickOneWouldNotFit) {
  const std::string dir(1 << 20, 'd');
  std::string text;
  for (int i = 0; i < 3200; ++i) text += "X-Content-File: =?a?B?x\n";
  text += "\r\nBody";
  ExpectRewrittenTo(RunRewrite(text, dir), text);
}

// Many megabytes of headers with no line end: every value runs to the end of
// the text and holds no backslash, so each header gets the directory inserted.
TEST(RewriteAttachmentHeaders, LongRunOfHeadersWithoutLineEnd) {
  const std::string piece = "X-Content-File: a\n";
  std::string text;
  std::string expected;
  while (text.size() < (4u << 20)) {
    text += piece;
    expected += "X-Content-File: " + kDir + "a\n";
  }
  ExpectRewrittenTo(RunRewrite(text, kDir), expected);
}

// Bytes of memory that can still be had without paging, or 0 when unknown.
std::uint64_t AvailableMemory() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
#else
  std::FILE* info = std::fopen("/proc/meminfo", "r");
  if (info == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  }
  std::fclose(info);
  return std::uint64_t{kib} * 1024;
#endif
}

// A text of just over 2 GiB whose headers lie past 2^31: both are found and
// rewritten, and the size and CRC cover the whole new text.
TEST(RewriteAttachmentHeaders, HeadersPastTwoGiB) {
  const std::size_t headerAt = (std::size_t{1} << 31) + 4096;
  const std::string tail =
      "X-Content-File: C:\\Old\\far.doc\r\nX-Content-File: " + Encoded("utf-8", "C:\\Old\\plan.pdf") + "\r\n\r\nend";
  const std::string newTail = "X-Content-File: " + kDir +
                              "\\far.doc\r\nX-Content-File: " + Encoded("utf-8", kDir + "\\plan.pdf") + "\r\n\r\nend";
  const std::size_t size = headerAt + tail.size();
  // The old and the new text, and room for the rest of the process.
  const std::uint64_t needed = 2 * std::uint64_t{size} + (std::uint64_t{1} << 30);
  const std::uint64_t available = AvailableMemory();
  if (available < needed) {
    GTEST_SKIP() << "needs " << (needed >> 20) << " MiB of free memory; " << (available >> 20) << " MiB available";
  }
  HeapPtr<char> text(static_cast<char*>(AllocBytes(size + 1)));
  ASSERT_TRUE(text) << "no memory for the old text";
  // Lines of 64 bytes, so that the text looks like a mail body.
  for (std::size_t at = 0; at < headerAt; at += 64) {
    const std::size_t n = std::min<std::size_t>(64, headerAt - at);
    std::memset(text.get() + at, 'a', n);
    if (n == 64) std::memcpy(text.get() + at + 62, "\r\n", 2);
  }
  std::memcpy(text.get() + headerAt, tail.data(), tail.size());
  text.get()[size] = '\0';

  std::vector<unsigned char> header(MailHeader::kSize, 0xA5);
  StoreLE(&header[MailHeader::kTextSize], static_cast<std::uint32_t>(size));
  MailRecord mail{};
  mail.info.size = static_cast<std::uint32_t>(size);
  mail.header = header.data();
  mail.text = text.get();
  HeapPtr<char> rewritten;
  ASSERT_EQ(RewriteAttachmentHeaders(&mail, kDir.c_str(), &rewritten), RewriteOutcome::kRewritten);
  const std::size_t newSize = headerAt + newTail.size();
  ASSERT_EQ(mail.info.size, newSize);
  EXPECT_EQ(LoadLE(&header[MailHeader::kTextSize]), newSize);
  EXPECT_EQ(std::memcmp(rewritten.get(), text.get(), headerAt), 0);
  EXPECT_EQ(std::string(rewritten.get() + headerAt), newTail);
  EXPECT_EQ(LoadLE(&header[MailHeader::kCrc]), Crc32String(CrcInitial, rewritten.get()));
}

TEST(RewriteAttachmentHeaders, RandomTextsMatchReference) {
  std::mt19937 rng(0x6B766678u);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> pathPieces = {"C:",   "\\", "Old", "Attach", "f.txt", "x", std::string(1, '\0'),
                                               "\xFF", "/",  " "};
  const std::vector<std::string> tokens = {"X-Content-File: ",
                                           "X-Content-File: ",
                                           "X-Content-File: ",
                                           "X-Content-File:",
                                           "x-content-file: ",
                                           "\r\n",
                                           "\r\n",
                                           "\n",
                                           "\r",
                                           "\\",
                                           "/",
                                           "=?",
                                           "?B?",
                                           "?b?",
                                           "?=",
                                           "utf-8",
                                           "C:\\Old\\Attach\\",
                                           "report.doc",
                                           " ",
                                           "a",
                                           "Zq",
                                           "\xE9",
                                           "=",
                                           "?",
                                           "B",
                                           "YWJj",
                                           std::string(1, '\0')};
  const std::vector<std::string> dirs = {
      kDir, "", "E:", "X\\", "\\\\server\\share\\Very Long Directory\\2024", "D:\\\xC4nderung"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = pick(40);
    for (std::size_t i = 0; i < count; ++i) {
      if (pick(6) == 0) {
        std::string path;
        const std::size_t parts = pick(8);
        for (std::size_t j = 0; j < parts; ++j) path += pathPieces[pick(pathPieces.size())];
        text += Encoded(pick(2) ? "utf-8" : "", path);
      } else {
        text += tokens[pick(tokens.size())];
      }
    }
    const std::string& dir = dirs[pick(dirs.size())];
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectMatchesReference(text, dir);
    if (HasFailure()) break;
  }
}

}  // namespace

// The observer sees every changed value whole, as it stands in the old and in
// the new text, and as a mail client reads it; a value carried over as it
// stands is not reported.
TEST(RewriteAttachmentHeaders, ObserverSeesEveryChangedValue) {
  struct Seen {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::vector<std::string>> read;  // lead, old path, new path, trail
  } seen;
  const ValueWatch watch{[](void* context, const ValueChange& change) {
                           auto* s = static_cast<Seen*>(context);
                           s->values.emplace_back(std::string(change.oldValue), std::string(change.newValue));
                           s->read.push_back({std::string(change.lead), std::string(change.oldPath),
                                              std::string(change.newPath), std::string(change.trail)});
                         },
                         &seen};
  const std::string text =
      "A\r\nX-Content-File: C:\\Old\\a.doc\r\n"
      "X-Content-File: b.txt\r\n"
      "X-Content-File: =?utf-8?B?QzpcYS50eHQ=?=\r\n"
      "X-Content-File: =?utf-8?B?QzpcYS50eHQ=\r\n"
      "X-Content-File: x =?utf-8?B?QzpcRG9j?= =?UTF-8?B?c1xhLnR4dA==?= ; size=1\r\n"
      "X-Content-File: =?utf-8?B?YQpiAGM=?=\r\n"
      "X-Content-File: C:\\x\\y\nX-Content-File: Q:\\z";
  const RunResult r = RunRewrite(text, "D:\\New", false, 0, watch);
  ASSERT_EQ(r.outcome, RewriteOutcome::kRewritten);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"C:\\Old\\a.doc", "D:\\New\\a.doc"},
      {"b.txt", "D:\\Newb.txt"},
      {"=?utf-8?B?QzpcYS50eHQ=?=", "=?utf-8?B?RDpcTmV3XGEudHh0?="},
      {"x =?utf-8?B?QzpcRG9j?= =?UTF-8?B?c1xhLnR4dA==?= ; size=1", "x =?utf-8?B?RDpcTmV3XGEudHh0?= ; size=1"},
      {"=?utf-8?B?YQpiAGM=?=", "=?utf-8?B?RDpcTmV3YQpi?="},
      // A value runs to its "\r\n": the last backslash lies past the header
      // on the bare line feed, which therefore belongs to the directory part.
      {"C:\\x\\y\nX-Content-File: Q:\\z", "D:\\New\\z"},
  };
  EXPECT_EQ(seen.values, expected);
  // Decoded bytes are handed over whole, a NUL among them included; the new
  // path ends at the name's first NUL.
  const std::vector<std::vector<std::string>> read = {
      {"", "C:\\Old\\a.doc", "D:\\New\\a.doc", ""},
      {"", "b.txt", "D:\\Newb.txt", ""},
      {"", "C:\\a.txt", "D:\\New\\a.txt", ""},
      {"x ", "C:\\Docs\\a.txt", "D:\\New\\a.txt", " ; size=1"},
      {"", std::string("a\nb\0c", 5), "D:\\Newa\nb", ""},
      {"", "C:\\x\\y\nX-Content-File: Q:\\z", "D:\\New\\z", ""},
  };
  EXPECT_EQ(seen.read, read);
}

namespace {

// A converter over a table: the directory's bytes in each character set a
// test names, and how often it was asked.
struct CharsetTable {
  struct Row {
    const char* charset;  // as the converter is asked, ASCII letters in small
    DirConversion answer;
    std::string bytes;
  };
  std::vector<Row> rows;
  std::vector<std::string> asked;
};

DirConversion ConvertByTable(void* context, const char* charset, HeapPtr<char>* bytes, std::size_t* length) {
  auto* table = static_cast<CharsetTable*>(context);
  table->asked.emplace_back(charset);
  std::string lower(charset);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  for (const CharsetTable::Row& row : table->rows) {
    if (lower != row.charset) continue;
    if (row.answer == DirConversion::kConverted) {
      bytes->reset(static_cast<char*>(AllocBytes(row.bytes.size() + 1)));
      if (!*bytes) return DirConversion::kNoMemory;
      std::memcpy(bytes->get(), row.bytes.c_str(), row.bytes.size() + 1);
      *length = row.bytes.size();
    }
    return row.answer;
  }
  return DirConversion::kUnknownCharset;
}

// The directory of these tests: "P:\Почта" as plain values hold it (here in
// windows-1251), in UTF-8 and in KOI8-R; ISO-8859-1 cannot hold it.
const std::string kPlainDir = "P:\\\xCF\xEE\xF7\xF2\xE0";
const std::string kUtf8Dir = "P:\\Почта";
const std::string kKoiDir = "P:\\\xF0\xCF\xDE\xD4\xC1";

CharsetTable DirTable() {
  return CharsetTable{{
      {"utf-8", DirConversion::kConverted, kUtf8Dir},
      {"koi8-r", DirConversion::kConverted, kKoiDir},
      {"iso-8859-1", DirConversion::kCannotHold, ""},
      {"utf-16", DirConversion::kConverted, std::string("P\0:\0", 4)},
      {"x-no-memory", DirConversion::kNoMemory, ""},
  }};
}

void UseTable(AttachDir* dir, CharsetTable* table) {
  SetPlainAttachDir(dir, kPlainDir.c_str());
  dir->convert = ConvertByTable;
  dir->context = table;
}

std::string Header(const std::string& value) { return "X-Content-File: " + value + "\r\n"; }

std::string KeptLine(const std::string& charset, const std::string& value) {
  return "Can't write the attachment directory in charset " + charset + ", value kept: " + value + "\n";
}

}  // namespace

// Each value gets the directory in its own character set: plain values the
// plain bytes, encoded words the bytes of their set, the name part as the
// word holds it; a set that cannot hold the directory keeps the value.
TEST(RewriteAttachmentHeaders, DirectoryInTheCharsetOfEachValue) {
  // The name part "имя.pdf" in the word's own bytes.
  const std::string utf8Name = "\\имя.pdf";
  const std::string koiName = "\\\xC9\xCD\xD1.pdf";
  struct Case {
    const char* what;
    std::string oldValue;
    std::string newValue;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "C:\\Old\\a.doc", kPlainDir + "\\a.doc", ""},
      {"utf-8", Encoded("utf-8", "C:\\Old" + utf8Name), Encoded("utf-8", kUtf8Dir + utf8Name), ""},
      {"letters in either case", Encoded("UTF-8", "C:\\Old" + utf8Name), Encoded("UTF-8", kUtf8Dir + utf8Name), ""},
      {"koi8-r", Encoded("koi8-r", "C:\\Old" + koiName), Encoded("koi8-r", kKoiDir + koiName), ""},
      {"a language after the name", Encoded("utf-8*ru", "C:\\x" + utf8Name), Encoded("utf-8*ru", kUtf8Dir + utf8Name),
       ""},
      {"a set that cannot hold it", Encoded("iso-8859-1", "C:\\Old\\b.pdf"), Encoded("iso-8859-1", "C:\\Old\\b.pdf"),
       KeptLine("iso-8859-1", Encoded("iso-8859-1", "C:\\Old\\b.pdf"))},
      {"named as the word spells it", Encoded("ISO-8859-1", "C:\\b.pdf") + " ; x",
       Encoded("ISO-8859-1", "C:\\b.pdf") + " ; x",
       KeptLine("ISO-8859-1", Encoded("ISO-8859-1", "C:\\b.pdf") + " ; x")},
      {"joined words kept whole", Encoded("iso-8859-1", "C:\\O") + " " + Encoded("iso-8859-1", "ld\\b.pdf"),
       Encoded("iso-8859-1", "C:\\O") + " " + Encoded("iso-8859-1", "ld\\b.pdf"),
       KeptLine("iso-8859-1", Encoded("iso-8859-1", "C:\\O") + " " + Encoded("iso-8859-1", "ld\\b.pdf"))},
      {"a directory with a NUL in the set", Encoded("utf-16", "C:\\b"), Encoded("utf-16", "C:\\b"),
       KeptLine("utf-16", Encoded("utf-16", "C:\\b"))},
      // Its bytes are never guessed: the plain bytes would be a guess.
      {"an unknown set", Encoded("x-unknown", "C:\\Old\\c.pdf"), Encoded("x-unknown", "C:\\Old\\c.pdf"),
       KeptLine("x-unknown", Encoded("x-unknown", "C:\\Old\\c.pdf"))},
      {"no set at all", Encoded("", "C:\\Old\\c.pdf"), Encoded("", kPlainDir + "\\c.pdf"), ""},
      {"a word without end", "=?iso-8859-1?B?QzpcYg==", "=?iso-8859-1?B?QzpcYg==", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CharsetTable table = DirTable();
    AttachDir dir;
    UseTable(&dir, &table);
    const RunResult r = RunRewrite("A\r\n" + Header(c.oldValue) + "B", "", false, 0, {}, &dir);
    ExpectRewrittenTo(r, "A\r\n" + Header(c.newValue) + "B");
    EXPECT_EQ(r.printed, c.line);
  }
}

// A mail of many values: the directory is converted once per character
// set, whatever the letter case of its name, also when more sets turn up
// than the record remembers; a value is kept with its line every time.
TEST(RewriteAttachmentHeaders, ConvertsOncePerCharsetName) {
  CharsetTable table = DirTable();
  for (int i = 0; i < 10; ++i) table.rows.push_back({"", DirConversion::kConverted, "Q" + std::to_string(i)});
  std::vector<std::string> names(10);
  for (int i = 0; i < 10; ++i) {
    names[i] = "x-set-" + std::to_string(i);
    table.rows[5 + i].charset = names[i].c_str();
  }
  AttachDir dir;
  UseTable(&dir, &table);
  std::string text;
  std::string expected;
  std::string lines;
  for (int round = 0; round < 3; ++round) {
    for (const char* charset : {"utf-8", "UTF-8", "Koi8-R", "iso-8859-1"}) {
      text += Header(Encoded(charset, "C:\\a\\b"));
      if (std::string(charset) == "iso-8859-1") {
        expected += Header(Encoded(charset, "C:\\a\\b"));
        lines += KeptLine(charset, Encoded(charset, "C:\\a\\b"));
      } else {
        expected += Header(Encoded(charset, (charset[0] == 'K' ? kKoiDir : kUtf8Dir) + "\\b"));
      }
    }
  }
  const RunResult r = RunRewrite(text, "", false, 0, {}, &dir);
  ExpectRewrittenTo(r, expected);
  EXPECT_EQ(r.printed, lines);
  EXPECT_EQ(table.asked, (std::vector<std::string>{"utf-8", "Koi8-R", "iso-8859-1"}));

  // Ten more sets than the record remembers, twice over: every value still
  // gets the bytes of its own set.
  text.clear();
  expected.clear();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) {
      text += Header(Encoded(names[i], "C:\\a\\b"));
      expected += Header(Encoded(names[i], "Q" + std::to_string(i) + "\\b"));
    }
  }
  ExpectRewrittenTo(RunRewrite(text, "", false, 0, {}, &dir), expected);
}

// The buffer of the new text holds a directory that grows in conversion
// far beyond the plain one, for many short values.
TEST(RewriteAttachmentHeaders, ConvertedDirectoryLongerThanThePlainOne) {
  const std::string longDir = "P:\\" + std::string(300, 'x') + "\\Почта";
  CharsetTable table{{{"utf-8", DirConversion::kConverted, longDir}}};
  AttachDir dir;
  SetPlainAttachDir(&dir, "P");
  dir.convert = ConvertByTable;
  dir.context = &table;
  std::string text;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    text += Header(Encoded("utf-8", "a"));
    expected += Header(Encoded("utf-8", longDir + "a"));
  }
  ExpectRewrittenTo(RunRewrite(text, "", false, 0, {}, &dir), expected);
}

// Without memory for the converter's result, or for the name it is asked
// with, the mail ends in the out-of-memory outcome with one line.
TEST(RewriteAttachmentHeaders, NoMemoryForTheDirectoryInACharset) {
  {
    CharsetTable table = DirTable();
    AttachDir dir;
    UseTable(&dir, &table);
    const RunResult r = RunRewrite(Header(Encoded("x-no-memory", "C:\\a")), "", false, 0, {}, &dir);
    EXPECT_EQ(r.outcome, RewriteOutcome::kOutOfMemory);
    EXPECT_EQ(r.printed, "Can't alloc memory for the attachment directory in charset x-no-memory\n");
  }
  // The first allocation of a mail with an encoded word: the name to ask
  // the converter with.
  CharsetTable table = DirTable();
  AttachDir dir;
  UseTable(&dir, &table);
  const std::string text = Header("C:\\x\\y") + Header(Encoded("koi8-r", "C:\\a"));
  const RunResult r = RunRewrite(text, "", false, 1, {}, &dir);
  EXPECT_EQ(r.outcome, RewriteOutcome::kOutOfMemory);
  EXPECT_EQ(r.printed, "Can't alloc memory for the attachment directory in charset koi8-r\n");
  EXPECT_TRUE(table.asked.empty());
  // Once remembered, the set costs nothing more.
  ExpectRewrittenTo(RunRewrite(text, "", false, 0, {}, &dir),
                    Header(kPlainDir + "\\y") + Header(Encoded("koi8-r", kKoiDir + "\\a")));
  const long withLookup = RunRewrite(text, "", false, 0, {}, &dir).allocations;
  AttachDir plain;
  SetPlainAttachDir(&plain, kPlainDir.c_str());
  EXPECT_EQ(RunRewrite(text, "", false, 0, {}, &plain).allocations, withLookup);
}

// The converter is asked once for each character-set name however many
// names a run meets, whatever their letter case: nothing is forgotten.
TEST(RewriteAttachmentHeaders, ConvertsOncePerNameForFiftyNames) {
  CharsetTable table;
  std::vector<std::string> names(50);
  for (int i = 0; i < 50; ++i) names[i] = "x-set-" + std::to_string(i);
  for (int i = 0; i < 50; ++i)
    table.rows.push_back({names[i].c_str(), DirConversion::kConverted, "Q" + std::to_string(i)});
  AttachDir dir;
  UseTable(&dir, &table);
  std::string text;
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::string spelled = names[i];
      if (round == 1) spelled[0] = 'X';
      text += Header(Encoded(spelled, "C:\\a\\b"));
      expected += Header(Encoded(spelled, "Q" + std::to_string(i) + "\\b"));
    }
  }
  ExpectRewrittenTo(RunRewrite(text, "", false, 0, {}, &dir), expected);
  EXPECT_EQ(table.asked, names);
}

namespace {

// Shift_JIS: 表 is 95 5C, 紙 8E 86, ソフト 83 5C 83 74 83 67, 資料 8E 91 97 BF.
const std::string kSjisHyo = "\x95\x5C";
const std::string kSjisHyoshi = "\x95\x5C\x8E\x86";
const std::string kSjisSofuto = "\x83\x5C\x83\x74\x83\x67";
const std::string kSjisShiryo = "\x8E\x91\x97\xBF";
// GBK and GB18030: 乗 is 81 5C; a four-byte GB18030 character 81 30 81 30.
const std::string kGbkJo = "\x81\x5C";
const std::string kGb18030Four = "\x81\x30\x81\x30";
// Big5: 許功 is B3 5C A5 5C.
const std::string kBig5Xugong = "\xB3\x5C\xA5\x5C";

}  // namespace

// The name part starts at the last backslash character: in Shift_JIS, GBK,
// GB18030 and Big5 a 0x5C after a lead byte belongs to its character. Plain
// values follow the rule of the plain values' character set, encoded words
// that of their own; every other set, and UTF-8, keeps the byte rule.
TEST(RewriteAttachmentHeaders, NamePartEndsAtTheLastBackslashCharacter) {
  struct Case {
    const char* what;
    NameSplit plainSplit;
    std::string oldValue;
    std::string newValue;
  };
  const Case cases[] = {
      {"plain Shift_JIS", NameSplit::kShiftJis, "C:\\Old\\" + kSjisHyo + ".doc", kDir + "\\" + kSjisHyo + ".doc"},
      {"plain Shift_JIS, two characters", NameSplit::kShiftJis, "C:\\Old\\" + kSjisHyoshi + ".doc",
       kDir + "\\" + kSjisHyoshi + ".doc"},
      {"plain Shift_JIS folder", NameSplit::kShiftJis, "C:\\" + kSjisSofuto + "\\" + kSjisShiryo + ".doc",
       kDir + "\\" + kSjisShiryo + ".doc"},
      {"plain Shift_JIS, no backslash character", NameSplit::kShiftJis, kSjisHyo + ".doc", kDir + kSjisHyo + ".doc"},
      {"plain Shift_JIS, trail byte last", NameSplit::kShiftJis, "C:\\Old\\" + kSjisHyo, kDir + "\\" + kSjisHyo},
      {"plain GBK", NameSplit::kGbk, "C:\\Old\\" + kGbkJo + ".doc", kDir + "\\" + kGbkJo + ".doc"},
      {"plain GB18030, four bytes", NameSplit::kGb18030, "C:\\" + kGb18030Four + "\\" + kGbkJo + ".doc",
       kDir + "\\" + kGbkJo + ".doc"},
      {"plain Big5", NameSplit::kBig5, "C:\\Old\\" + kBig5Xugong + ".doc", kDir + "\\" + kBig5Xugong + ".doc"},
      {"plain, byte rule", NameSplit::kBytes, "C:\\Old\\" + kSjisHyo + ".doc", kDir + "\\.doc"},
      {"shift_jis word", NameSplit::kBytes, Encoded("shift_jis", "C:\\Old\\" + kSjisHyo + ".doc"),
       Encoded("shift_jis", kDir + "\\" + kSjisHyo + ".doc")},
      {"Shift_JIS word, two characters", NameSplit::kBytes, Encoded("Shift_JIS", "C:\\Old\\" + kSjisHyoshi + ".doc"),
       Encoded("Shift_JIS", kDir + "\\" + kSjisHyoshi + ".doc")},
      {"windows-31j word", NameSplit::kBytes,
       Encoded("windows-31j", "C:\\" + kSjisSofuto + "\\" + kSjisShiryo + ".doc"),
       Encoded("windows-31j", kDir + "\\" + kSjisShiryo + ".doc")},
      {"cp932 word without backslash character", NameSplit::kBytes, Encoded("cp932", kSjisHyo + ".doc"),
       Encoded("cp932", kDir + kSjisHyo + ".doc")},
      {"gbk word", NameSplit::kBytes, Encoded("gbk", "C:\\Old\\" + kGbkJo + ".doc"),
       Encoded("gbk", kDir + "\\" + kGbkJo + ".doc")},
      {"cp936 word", NameSplit::kBytes, Encoded("cp936", "C:\\Old\\" + kGbkJo + ".doc"),
       Encoded("cp936", kDir + "\\" + kGbkJo + ".doc")},
      {"gb18030 word", NameSplit::kBytes, Encoded("GB18030", "C:\\" + kGb18030Four + "\\" + kGbkJo + kGbkJo),
       Encoded("GB18030", kDir + "\\" + kGbkJo + kGbkJo)},
      {"big5 word", NameSplit::kBytes, Encoded("big5", "C:\\Old\\" + kBig5Xugong + ".doc"),
       Encoded("big5", kDir + "\\" + kBig5Xugong + ".doc")},
      {"big5-hkscs word", NameSplit::kBytes, Encoded("big5-hkscs", "C:\\Old\\" + kBig5Xugong + ".doc"),
       Encoded("big5-hkscs", kDir + "\\" + kBig5Xugong + ".doc")},
      {"cp950 word with a language", NameSplit::kBytes, Encoded("cp950*zh", "C:\\Old\\" + kBig5Xugong + ".doc"),
       Encoded("cp950*zh", kDir + "\\" + kBig5Xugong + ".doc")},
      {"joined shift_jis words", NameSplit::kBytes,
       Encoded("shift_jis", "C:\\Old\\\x95") + " " + Encoded("shift_jis", "\x5C.doc"),
       Encoded("shift_jis", kDir + "\\" + kSjisHyo + ".doc")},
      // Every other set keeps the byte rule, whatever the plain values' one.
      {"iso-8859-1 word, byte rule", NameSplit::kShiftJis, Encoded("iso-8859-1", "C:\\Old\\" + kSjisHyo + ".doc"),
       Encoded("iso-8859-1", kDir + "\\.doc")},
      {"utf-8 word, byte rule", NameSplit::kShiftJis, Encoded("utf-8", "C:\\Old\\\xE8\xA1\xA8.doc"),
       Encoded("utf-8", kDir + "\\\xE8\xA1\xA8.doc")},
      {"word without a set, byte rule", NameSplit::kShiftJis, Encoded("", "C:\\Old\\" + kSjisHyo + ".doc"),
       Encoded("", kDir + "\\.doc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttachDir dir;
    SetPlainAttachDir(&dir, kDir.c_str());
    dir.plainSplit = c.plainSplit;
    const RunResult r = RunRewrite("A\r\n" + Header(c.oldValue) + "B", "", false, 0, {}, &dir);
    ExpectRewrittenTo(r, "A\r\n" + Header(c.newValue) + "B");
  }
}

// The check's names are split as the rewriting splits them.
TEST(ForEachAttachmentName, SplitAsTheRewritingSplits) {
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::string> charsets;
  } seen;
  const std::string text = Header("C:\\Old\\" + kSjisHyoshi + ".doc") +
                           Header(Encoded("big5", "C:\\Old\\" + kBig5Xugong + ".doc")) +
                           Header(Encoded("utf-8", "C:\\Old\\x.doc"));
  ASSERT_TRUE(ForEachAttachmentName(
      text.c_str(), NameSplit::kShiftJis,
      [](void* context, const AttachmentName& name) {
        static_cast<Seen*>(context)->names.emplace_back(name.name);
        static_cast<Seen*>(context)->charsets.emplace_back(name.charset);
      },
      &seen));
  EXPECT_EQ(seen.names, (std::vector<std::string>{kSjisHyoshi + ".doc", kBig5Xugong + ".doc", "x.doc"}));
  EXPECT_EQ(seen.charsets, (std::vector<std::string>{"", "big5", "utf-8"}));
}
