/*
 * Checks the arithmetic of msgbase/offsets.h around 2^31 and 2^32 - 1, where a 32-bit intermediate
 * result would wrap or turn negative. The first test looks only at types, and its decltype
 * operands are never run. The second compares a table of calls with constants worked out
 * beforehand, then checks the growth bound and the limit of the size field. No buffer of these
 * sizes is needed, as only numbers are computed.
 */
#include "msgbase/offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "codec/base64.h"
#include "msgbase/rewrite.h"

namespace {

constexpr std::uint64_t k2p31 = std::uint64_t{1} << 31;
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu;  // 2^32 - 1, the largest mail text

// The results that hold positions and counts can hold every one of a text
// of up to 2^32 - 1 bytes, and -1 besides.
TEST(Offsets, ResultTypesHoldTheLargestText) {
  using FindResult = decltype(FindText("", ""));
  using DecodeResult = decltype(Base64Decode("", nullptr, 0));
  static_assert(std::is_signed_v<FindResult> && std::is_signed_v<DecodeResult>);
  EXPECT_GE(static_cast<std::uint64_t>(std::numeric_limits<FindResult>::max()), kMaxSize);
  EXPECT_GE(static_cast<std::uint64_t>(std::numeric_limits<DecodeResult>::max()), kMaxSize);
  // The buffer for the largest text takes 2^32 bytes with its NUL, one more than a 32-bit size can
  // express.
  EXPECT_GE(std::numeric_limits<std::size_t>::max(), kMaxSize + 1);
}

TEST(Offsets, ArithmeticAtTwoToTheThirtyFirstAndTwoToTheThirtySecondMinusOne) {
  struct Case {
    const char* what;
    std::uint64_t got;
    std::uint64_t expected;
  };
  // The expected values include the rounding down: for 2^31 bytes, (2^31 + 2) / 3 is 715827883,
  // and 4 times that is 0xAAAAAAAC; (14 + 2^31 + 1) * 3 / 2 drops a half and gives 0xC0000016.
  const Case cases[] = {
      {"text buffer at 2^31", TextBufferSize(0x80000000u), 0x80000001u},
      {"text buffer at 2^32 - 1", TextBufferSize(0xFFFFFFFFu), 0x100000000u},
      {"next record after a text of 2^31", static_cast<std::uint64_t>(NextRecordStart(1024, 0x80000000u)),
       1024 + 48 + k2p31},
      {"next record after 2^32 - 1 bytes, from 2^31",
       static_cast<std::uint64_t>(NextRecordStart(static_cast<std::int64_t>(k2p31), 0xFFFFFFFFu)),
       k2p31 + 48 + kMaxSize},
      {"match 2^31 past the start", MatchPosition(0, static_cast<std::int64_t>(k2p31), kMaxSize), k2p31},
      {"match from 2^31, 2^31 - 2 further", MatchPosition(k2p31, static_cast<std::int64_t>(k2p31 - 2), kMaxSize),
       kMaxSize - 1},
      {"no match in a text of 2^32 - 1", MatchPosition(k2p31, -1, kMaxSize), kMaxSize},
      {"Base64 text of 2^31 bytes", Base64TextLength(k2p31), 0xAAAAAAACu},
      {"Base64 text of 2^32 - 1 bytes", Base64TextLength(kMaxSize), 0x155555554u},
      {"bytes of 2^32 - 1 Base64 characters", DecodedLimit(kMaxSize), 0xBFFFFFFFu},
      {"decoded name buffer of a 2^32 - 1 value", DecodedNameSize(kMaxSize), 0x100000000u},
      {"prerecoded buffer, 2^31 value", PrerecodedNameSize(14, k2p31), k2p31 + 15},
      {"prerecoded buffer, 2^32 - 1 value", PrerecodedNameSize(14, kMaxSize), 0x10000000Eu},
      {"recoded buffer, 2^31 value", RecodedNameSize(14, k2p31), 0xC0000016u},
      {"recoded buffer, 2^32 - 1 value", RecodedNameSize(14, kMaxSize), 0x180000015u},
  };
  for (const Case& c : cases) {
    // The rows share one EXPECT_EQ, so this trace is what names the row that failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  // The quick bound of the new text: a 2^32 - 1 byte text of 2^28 headers
  // (one every 16 bytes) for a 14-byte directory grows by 21 bytes a header.
  EXPECT_EQ(ValueGrowthLimit(14), 21u);
  EXPECT_EQ(QuickTextBound(kMaxSize, std::uint64_t{1} << 28, 14), kMaxSize + 21 * (std::uint64_t{1} << 28));
  EXPECT_EQ(QuickTextBound(k2p31, 1, 0), k2p31 + 2);
  // 2^27 headers at 21 bytes each add 2818572288 to 2^31, which makes 4966055936, more than 2^32 -
  // 1.
  EXPECT_FALSE(FitsSizeField(QuickTextBound(k2p31, k2p31 / 16, 14)));
  EXPECT_TRUE(FitsSizeField(k2p31));
  EXPECT_TRUE(FitsSizeField(kMaxSize));
  EXPECT_FALSE(FitsSizeField(kMaxSize + 1));
}

}  // namespace
