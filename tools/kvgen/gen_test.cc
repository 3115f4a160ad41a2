/*
 * Runs the generators into a scratch directory and reads the results back. ParseBase checks the
 * binary structure on its own and returns the mails, and the tests then examine their texts, sizes
 * and counts. Bounds on random outcomes are wide, but the seeds are fixed, so a run gives the same
 * figures each time until the order or number of draws changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/crc32.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

namespace fs = std::filesystem;

// One parsed record; crc is the value stored in the file, not a computed one.
struct Mail {
  std::uint32_t crc;
  std::int32_t priority;
  std::string text;
};

// Walks a base: signatures, sizes that chain to the exact end, and CRCs.
::testing::AssertionResult ParseBase(const std::string& bytes, std::vector<Mail>* mails) {
  // The lengths given to compare leave out the NUL that closes each literal.
  static const char kBase[] = "\x20\x06\x79\x19";
  static const char kMail[] = "\x21\x09\x70\x19\x30";
  if (bytes.size() < 8 || bytes.compare(0, 4, kBase, 4) != 0)
    return ::testing::AssertionFailure() << "no base signature";
  // The header size doubles as the offset of the first mail. It may equal the file size, which is
  // a base without mails.
  std::size_t at = UInt32LEAt(bytes, 4);
  if (at < 8 || at > bytes.size()) return ::testing::AssertionFailure() << "bad header size " << at;
  while (at < bytes.size()) {
    // Making sure that 48 header bytes remain also keeps the unsigned subtraction in the size
    // check below from wrapping.
    if (bytes.size() - at < 48 || bytes.compare(at, 5, kMail, 5) != 0) {
      return ::testing::AssertionFailure() << "no mail header at " << at;
    }
    std::uint32_t size = UInt32LEAt(bytes, at + 36);
    if (bytes.size() - at - 48 < size) return ::testing::AssertionFailure() << "mail at " << at << " cut short";
    Mail mail{UInt32LEAt(bytes, at + 8), static_cast<std::int32_t>(UInt32LEAt(bytes, at + 32)),
              bytes.substr(at + 48, size)};
    // c_str() ends the checksum at the first NUL, matching what is stored: for "ab", NUL, "cd"
    // only "ab" counts. The size field still covers the whole text.
    if (mail.crc != Crc32String(CrcInitial, mail.text.c_str()))
      return ::testing::AssertionFailure() << "bad crc at " << at;
    mails->push_back(mail);
    // A text of 100 bytes puts the next header 148 bytes further on. A wrong size lands on bytes
    // without the signature or past the end, and so fails.
    at += 48 + size;
  }
  return ::testing::AssertionSuccess();
}

// Resumes one byte after each hit, so overlapping matches count: "aa" is found twice in "aaa".
int Count(const std::string& text, const char* pattern) {
  int n = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) ++n;
  return n;
}

class GenTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return scratch_ / name; }
  // Must stay declared before dir_, which is initialised from it; members are initialised in order
  // of declaration.
  ScratchDir scratch_;
  const fs::path dir_ = scratch_.path;
};

TEST_F(GenTest, RealisticBaseIsWellFormedAndDeterministic) {
  BaseShape shape;
  shape.seed = 7;
  shape.mails = 200;
  GenReport a, b, c;
  ASSERT_TRUE(GenerateBase(Path("a.kvb"), shape, &a));
  ASSERT_TRUE(GenerateBase(Path("b.kvb"), shape, &b));
  shape.seed = 8;
  ASSERT_TRUE(GenerateBase(Path("c.kvb"), shape, &c));
  std::string bytes = ReadFileBytes(Path("a.kvb"));
  // The same seed must give the same bytes even under another file name, and a different seed must
  // not.
  EXPECT_EQ(bytes, ReadFileBytes(Path("b.kvb")));
  EXPECT_NE(bytes, ReadFileBytes(Path("c.kvb")));
  EXPECT_EQ(a.bytes, bytes.size());

  std::vector<Mail> mails;
  ASSERT_TRUE(ParseBase(bytes, &mails));
  ASSERT_EQ(mails.size(), 200u);
  int withHeaders = 0, high = 0, low = 0;
  for (const Mail& m : mails) {
    EXPECT_GE(m.text.size(), 1024u);
    EXPECT_LE(m.text.size(), 20u * 1024);
    // Counts mails, not headers: a mail with several attachments adds one.
    if (m.text.find("X-Content-File: ") != std::string::npos) ++withHeaders;
    // The comparison adds 1 or 0.
    high += m.priority == 5;
    low += m.priority == -4;
  }
  EXPECT_GT(withHeaders, 20);
  EXPECT_LT(withHeaders, 70);
  EXPECT_GT(high, 0);
  EXPECT_GT(low, 0);
}

TEST_F(GenTest, RewriteAllAndNone) {
  BaseShape shape;
  shape.mails = 50;
  shape.mix = AttachMix::kRewriteAll;
  GenReport report;
  ASSERT_TRUE(GenerateBase(Path("all.kvb"), shape, &report));
  shape.mix = AttachMix::kNone;
  ASSERT_TRUE(GenerateBase(Path("none.kvb"), shape, &report));
  std::vector<Mail> all, none;
  ASSERT_TRUE(ParseBase(ReadFileBytes(Path("all.kvb")), &all));
  ASSERT_TRUE(ParseBase(ReadFileBytes(Path("none.kvb")), &none));
  bool decodedOne = false;
  for (const Mail& m : all) {
    ASSERT_NE(m.text.find("X-Content-File: "), std::string::npos);
    std::size_t word = m.text.find("=?utf-8?B?");
    // One decoded word is enough for the whole base, but the loop goes on because each mail must
    // still have a header.
    if (word == std::string::npos || decodedOne) continue;
    // The opening "=?utf-8?B?" is 10 characters long. Base64 has no '?', so the next "?=" is the
    // end of the word.
    std::size_t end = m.text.find("?=", word + 10);
    std::string b64 = m.text.substr(word + 10, end - word - 10);
    unsigned char path[512] = {};
    // One byte of the zeroed buffer is held back, so the path stays terminated whatever its
    // length.
    ASSERT_GT(Base64Decode(b64.c_str(), path, sizeof path - 1), 3);
    // Characters 1 and 2 follow the drive letter, so "C:\\Mail" gives ":\\".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(path) + 1, 2), ":\\");
    decodedOne = true;
  }
  EXPECT_TRUE(decodedOne);
  for (const Mail& m : none) EXPECT_EQ(m.text.find("X-Content-File"), std::string::npos);
}

TEST_F(GenTest, BytesEndsExactlyWithBigMailInTheMiddle) {
  BaseShape shape;
  shape.bytes = 3u << 20;
  shape.bigMail = 1u << 20;
  GenReport report;
  ASSERT_TRUE(GenerateBase(Path("sized.kvb"), shape, &report));
  std::string bytes = ReadFileBytes(Path("sized.kvb"));
  // The requested size covers the whole file, with the base header and all mail headers included.
  EXPECT_EQ(bytes.size(), 3u << 20);
  std::vector<Mail> mails;
  ASSERT_TRUE(ParseBase(bytes, &mails));
  // As many bytes of other mails before the big one as after it, give or take one mail.
  std::uint64_t before = 0, after = 0;
  int bigMails = 0;
  for (const Mail& m : mails) {
    // The big mail is known by its exact text size. Mails seen until then count as before it,
    // later ones as after.
    if (m.text.size() == (1u << 20)) {
      ++bigMails;
    } else {
      (bigMails == 0 ? before : after) += 48 + m.text.size();
    }
  }
  EXPECT_EQ(bigMails, 1);
  // The sums are unsigned, so the smaller is taken from the larger. The limit is two mails of the
  // largest ordinary size, 2 * (48 + 20480) = 41056 bytes.
  EXPECT_LT(before > after ? before - after : after - before, 2u * (48 + 20 * 1024));
}

TEST_F(GenTest, EdgeBaseHoldsTheHardCases) {
  GenReport report;
  ASSERT_TRUE(GenerateEdgeBase(Path("edge.kvb"), &report));
  std::vector<Mail> mails;
  ASSERT_TRUE(ParseBase(ReadFileBytes(Path("edge.kvb")), &mails));
  // Each flag needs just one matching mail somewhere in the base, and one mail may set several.
  bool empty = false, nulInside = false, openEnd = false, classic = false, many = false, joined = false,
       trailer = false;
  for (const Mail& m : mails) {
    empty |= m.text.empty();
    nulInside |= m.text.find('\0') != std::string::npos;
    // The size test comes first so that size() - 2 can't wrap on a short text.
    openEnd |= m.text.size() > 2 && m.text.compare(m.text.size() - 2, 2, "\r\n") != 0;
    // rfind with position 0 matches only at the very start, so it works as a prefix test.
    classic |= m.text.size() == 138 && m.text.rfind("Subject: Report\r\n", 0) == 0;
    many |= Count(m.text, "X-Content-File: ") >= 300;
    // Both separators have to occur in the same mail: a single space before an upper-case charset,
    // and a tab with two spaces before a lower-case one.
    joined |= m.text.find("?= =?UTF-8?B?") != std::string::npos && m.text.find("?=\t  =?utf-8?B?") != std::string::npos;
    trailer |= m.text.find("?=; size=1234\r\n") != std::string::npos;
  }
  EXPECT_TRUE(empty && nulInside && openEnd && classic && many && joined && trailer);
}

TEST_F(GenTest, AdversarialKinds) {
  const AdversarialKind kinds[] = {AdversarialKind::kNoCrlf, AdversarialKind::kNoBackslash,
                                   AdversarialKind::kEncodedWords, AdversarialKind::kOneValue,
                                   AdversarialKind::kOrdinary};
  // Every kind overwrites the same file and must yield a single mail whose text has exactly the
  // requested length.
  for (AdversarialKind kind : kinds) {
    GenReport report;
    ASSERT_TRUE(GenerateAdversarialBase(Path("adv.kvb"), kind, 256 * 1024, &report));
    std::vector<Mail> mails;
    ASSERT_TRUE(ParseBase(ReadFileBytes(Path("adv.kvb")), &mails));
    ASSERT_EQ(mails.size(), 1u);
    const std::string& text = mails[0].text;
    EXPECT_EQ(text.size(), 256u * 1024);
    int headers = Count(text, "X-Content-File: ");
    switch (kind) {
      case AdversarialKind::kNoCrlf:
        EXPECT_EQ(text.find("\r\n"), std::string::npos);
        EXPECT_GT(headers, 5000);
        break;
      case AdversarialKind::kNoBackslash:
        EXPECT_EQ(text.find('\\'), std::string::npos);
        // One line end per header and a single one besides, so no other lines fit in.
        EXPECT_EQ(Count(text, "\r\n"), headers + 1);
        break;
      case AdversarialKind::kEncodedWords:
        // As many encoded words as headers, so none is left plain on average; the count alone
        // doesn't tie each word to its header.
        EXPECT_EQ(Count(text, "=?utf-8?B?"), headers);
        EXPECT_GT(headers, 1000);
        break;
      case AdversarialKind::kOneValue:
        EXPECT_EQ(text.find("\r\n"), std::string::npos);
        EXPECT_EQ(text.find('\\'), std::string::npos);
        EXPECT_GT(headers, 8000);
        break;
      case AdversarialKind::kOrdinary: EXPECT_EQ(headers, 2); break;
    }
  }
}

TEST_F(GenTest, MailboxLayout) {
  MailboxShape shape;
  shape.folders = 40;
  GenReport report;
  ASSERT_TRUE(GenerateMailbox(Path("box"), shape, &report));
  fs::path box = dir_ / "box";
  ASSERT_TRUE(fs::is_directory(box / "Inbox"));
  ASSERT_TRUE(fs::is_directory(box / "Sent"));
  ASSERT_TRUE(fs::is_regular_file(box / "Attach" / "report.doc"));
  int bases = 0, otherCase = 0, deepest = 0, sentBases = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(box)) {
    std::string name = e.path().filename().string();
    std::string lower = name;
    // Lowers ASCII letters only, which is enough to recognise a base name in any letter case.
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    if (lower != "messages.kvb") continue;
    ++bases;
    otherCase += name != lower;
    std::string rel = fs::relative(e.path(), box).generic_string();
    sentBases += rel.rfind("Sent/", 0) == 0;
    // Slashes minus one give the folder depth: "Inbox/messages.kvb" is 0 and
    // "Inbox/Work/messages.kvb" is 1.
    deepest = std::max(deepest, Count(rel, "/") - 1);
    std::vector<Mail> mails;
    ASSERT_TRUE(ParseBase(ReadFileBytes(e.path().string()), &mails)) << rel;
    EXPECT_EQ(mails.size(), 5u);
  }
  // The 40 requested folders plus Inbox and Sent, with one base in each.
  EXPECT_EQ(bases, 42);
  EXPECT_EQ(report.bases, 42u);
  // With 42 bases, the indexes 3, 11, 19, 27 and 35 get a mixed-case name, which makes five.
  EXPECT_GT(otherCase, 2);
  EXPECT_GT(sentBases, 5);
  EXPECT_EQ(deepest, 3);
}

TEST_F(GenTest, DemoMailsCarryPlainAndEncodedPaths) {
  GenReport report;
  ASSERT_TRUE(GenerateDemoMailbox(Path("demo"), &report));
  std::vector<Mail> mails;
  ASSERT_TRUE(ParseBase(ReadFileBytes((dir_ / "demo" / "Inbox" / "messages.kvb").string()), &mails));
  int plain = 0, encoded = 0;
  for (const Mail& m : mails) {
    // C, D and E are the drive letters that AppendOldPath writes. An encoded path can't match
    // here, since its header value starts with "=?".
    plain += Count(m.text, "X-Content-File: C:\\") + Count(m.text, "X-Content-File: D:\\") +
             Count(m.text, "X-Content-File: E:\\");
    encoded += Count(m.text, "X-Content-File: =?utf-8?B?");
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(encoded, 0);
}

}  // namespace
