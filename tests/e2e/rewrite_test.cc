// End-to-end repair of a base that mixes every kind of attachment header:
// the output must be, mail by mail, what the step-by-step reference makes of
// the input, and only rewritten mails may differ from it.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/crc32.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/reference_rewrite.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

namespace {

struct ExpectedRepair {
  std::string bytes;                    // the repaired base
  std::vector<std::string> debugLines;  // the size and CRC lines of rewritten mails
  int rewritten = 0;
};

// Builds the repaired base from the reference, mail by mail.
ExpectedRepair Expect(const std::string& input, const std::string& dir) {
  ExpectedRepair e;
  // The size of the header block stands at offset 4. The block is copied as it is, and the first
  // mail starts right after it.
  std::size_t at = UInt32LEAt(input, 4);
  e.bytes = input.substr(0, at);
  // A mail is a 48-byte header and a text whose length the header holds at offset 36. The loop
  // ends when no whole header is left, and a shorter rest is not carried over, so the input must
  // end with a whole mail.
  while (at + 48 <= input.size()) {
    std::string header = input.substr(at, 48);
    const std::uint32_t size = UInt32LEAt(header, 36);
    const std::string text = input.substr(at + 48, size);
    Expected ref = Reference(text, dir);
    if (!ref.rewritten) {
      e.bytes += header + text;
    } else {
      const std::uint32_t crc = Crc32String(CrcInitial, ref.text.c_str());
      char line[128];
      std::snprintf(line, sizeof line, "Size: old - %d, new - %d\n", static_cast<int>(size),
                    static_cast<int>(ref.text.size()));
      e.debugLines.push_back(line);
      // The old CRC is read from the header here, so this line must be built before the CRC field
      // is overwritten below.
      std::snprintf(line, sizeof line, "Old CRC32:%lX   New CRC32:%lX\n",
                    static_cast<unsigned long>(UInt32LEAt(header, 8)), static_cast<unsigned long>(crc));
      e.debugLines.push_back(line);
      // The CRC at offset 8 and the size at offset 36 are replaced; the other 40 bytes of the
      // header must come through the repair unchanged.
      PutUInt32LEAt(&header, 8, crc);
      PutUInt32LEAt(&header, 36, static_cast<std::uint32_t>(ref.text.size()));
      e.bytes += header + ref.text;
      ++e.rewritten;
    }
    // This steps through the input, so it needs the old text size even when the rewritten text has
    // another length.
    at += 48 + size;
  }
  return e;
}

TEST(Repair, EveryKindOfAttachmentHeaderAsTheReferenceRewritesIt) {
  const std::string dir = "E:\\New Mail\\Attach";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with -d" : "without -d");
    ScratchDir scratch;
    GenReport report;
    ASSERT_TRUE(GenerateEdgeBase(scratch / "edge.kvb", &report));
    const std::string input = ReadFileBytes(scratch / "edge.kvb");
    const ExpectedRepair expected = Expect(input, dir);
    // Without enough rewritten mails the comparisons below would prove little.
    ASSERT_GT(expected.rewritten, 10);

    std::vector<std::string> args = {"-f", "edge.kvb", "-p", dir};
    if (debug) args.insert(args.begin(), "-d");
    RunResult r = Kvfix(scratch.path, args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(ReadFileBytes(scratch / "edge.kvb"), expected.bytes);
    EXPECT_EQ(ReadFileBytes(scratch / "edge.kvb.old"), input);

    std::vector<std::string> debugLines;
    for (std::size_t pos = 0; pos < r.out.size();) {
      std::size_t end = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, end - pos + 1);
      // Debug mode prints more than these two kinds of line. Just these are picked out, in the
      // order printed, to match the reference's pair for each rewritten mail.
      if (line.rfind("Size: old", 0) == 0 || line.rfind("Old CRC32:", 0) == 0) debugLines.push_back(line);
      pos = end + 1;
    }
    if (debug) {
      EXPECT_EQ(debugLines, expected.debugLines);
    } else {
      EXPECT_TRUE(debugLines.empty());
      EXPECT_EQ(r.out, "It is a KVB file\nHeader size is " + std::to_string(UInt32LEAt(input, 4)) +
                           "\nend of file reached!\n");
    }
  }
}

}  // namespace
