// The record reader: field decoding, the debug lines and every kind of end.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/base_lines.h"
#include "msgbase/message_base.h"
#include "platform/alloc.h"
#include "report/report.h"
#include "tests/support/fixture.h"
#include "tests/support/scratch.h"

// Prints a MailInfo field by field in a failed comparison.
void PrintTo(const MailInfo& m, std::ostream* os) {
  *os << "{id " << m.id << ", size " << m.size << ", received " << m.received << ", colorGroup " << m.colorGroup
      << ", deleted " << m.deleted << ", read " << m.read << ", answered " << m.answered << ", parked " << m.parked
      << ", hasAttachments " << m.hasAttachments << ", hasDeletedAttachments " << m.hasDeletedAttachments
      << ", flagged " << m.flagged << ", forwarded " << m.forwarded << ", highPriority " << m.highPriority
      << ", lowPriority " << m.lowPriority << "}";
}

namespace {

// A stream holding bytes, positioned at its start: a new file in a folder
// of this test program's own (std::tmpfile's names can clash with another
// program's under Wine). A stream that cannot be made ends the program with
// its reason, so that no test reads from a null stream.
std::FILE* StreamOf(const std::string& bytes) {
  // Both statics outlive each call: one folder serves the whole run, and the counter gives each
  // stream a file name of its own.
  static ScratchDir dir;
  static int made = 0;
  const std::string path = dir / ("stream-" + std::to_string(++made));
  // Binary mode keeps "\r\n" and other bytes unchanged, and the update mode lets the same stream
  // be written first and then read.
  std::FILE* f = dir.path.empty() ? nullptr : std::fopen(path.c_str(), "w+b");
  // A short write counts as a failure too. For empty bytes both sides are 0, so an empty stream
  // passes.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot make the stream file %s\n", path.c_str());
    std::abort();
  }
  // Going back to the start also makes the switch from writing to reading valid, which an update
  // stream needs.
  std::rewind(f);
  return f;
}

// Returns the debug hex line of bytes.
std::string HexLine(const std::string& bytes) {
  std::string hex;
  // Holds two hex digits, the blank and the NUL.
  char group[4];
  // Read as unsigned char, since a negative char would be widened to eight digits: 0xFF would
  // print as ffffffff and be cut to fit group.
  for (unsigned char b : bytes) {
    std::snprintf(group, sizeof group, "%02x ", b);
    hex += group;
  }
  return hex + "\n";
}

// What one read gave. A non-null record belongs to the test, which must pass it to FreeMailRecord.
struct Captured {
  MailRecord* record;
  RecordEnd why;
  std::string out;
};

// Reads one record from bytes, capturing the lines of what the reader tells.
Captured ReadOne(const std::string& bytes, int debug = 0) {
  std::FILE* f = StreamOf(bytes);
  // Debug mode outlasts this call, so it is set for this read and cleared again below; otherwise
  // the next test would get debug lines.
  SetDebugMode(debug != 0);
  ReportCapture printed;
  BeginReportCapture(&printed);
  Captured c;
  BaseTalk talk = BaseLines();
  c.record = ReadMailRecord(f, &c.why, &talk);
  // The failure waits in talk and is printed here, while the capture still runs; after
  // EndReportCapture its line would be missing from out.
  PrintBaseNote(talk.failure);
  EndReportCapture();
  c.out = printed.out;
  SetDebugMode(false);
  std::fclose(f);
  return c;
}

TEST(Reader, DecodesTheFieldsLittleEndian) {
  struct Case {
    MailFields fields;
    MailInfo expected;
  };
  // Fields left out take the defaults of MailBytes: id 1 and received 0x5F000000. Flags 0xFF sets
  // all eight marks, and 0x24 sets just two. Only priority 5 reads as high and -4 as low; their
  // neighbours 4 and -5 are neither. 261 is 0x105, so a reader looking at the low byte alone would
  // take it for 5.
  const Case cases[] = {
      {{.received = 0xFFFFFFFFu, .id = 0x1234, .flags = 0xFF, .colorGroup = 0x00ABCDEF, .priority = 5},
       {.id = 0x1234,
        .size = 3,
        .received = 0xFFFFFFFFu,
        .colorGroup = 0x00ABCDEF,
        .deleted = 1,
        .read = 1,
        .answered = 1,
        .parked = 1,
        .hasAttachments = 1,
        .hasDeletedAttachments = 1,
        .flagged = 1,
        .forwarded = 1,
        .highPriority = 1}},
      {{.received = 7, .id = 0xFFFF, .flags = 0x00, .priority = -4},
       {.id = 0xFFFF, .size = 3, .received = 7, .lowPriority = 1}},
      {{.flags = 0x01, .priority = 261}, {.id = 1, .size = 3, .received = 0x5F000000u, .deleted = 1}},
      {{.flags = 0x80, .priority = 4}, {.id = 1, .size = 3, .received = 0x5F000000u, .forwarded = 1}},
      {{.flags = 0x24, .priority = -5},
       {.id = 1, .size = 3, .received = 0x5F000000u, .answered = 1, .hasDeletedAttachments = 1}},
  };
  for (const Case& c : cases) {
    Captured r = ReadOne(MailBytes("abc", c.fields));
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.record->info, c.expected);
    EXPECT_EQ(std::string(r.record->text), "abc");
    EXPECT_EQ(r.out, "");  // nothing without debug mode
    FreeMailRecord(r.record);
  }
}

TEST(Reader, KeepsTheRawHeaderAndAppendsANul) {
  // The length is given because the literal alone would end at its inner NUL.
  const std::string text("a\0b", 3);
  const std::string bytes = MailBytes(text, {.opaque = 0x5A});
  // The bytes after the mail show that the NUL comes from the reader: a fourth byte taken from the
  // stream would be 'n'.
  Captured r = ReadOne(bytes + "next");
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.record->header), 48), bytes.substr(0, 48));
  EXPECT_EQ(std::string(r.record->text, 4), std::string("a\0b\0", 4));
  FreeMailRecord(r.record);
}

TEST(Reader, DebugModePrintsTheHexLineAndTheFields) {
  // With an empty text the mail is just its header, so the hex line covers all of bytes.
  const std::string bytes = MailBytes("", {.id = 9, .flags = 0x42, .colorGroup = 0x10, .priority = 5});
  Captured r = ReadOne(bytes, 1);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->info.size, 0u);
  // The received default 0x5F000000 prints in decimal as 1593835520, while color group 0x10 prints
  // in hex as 10. Flags 0x42 holds two bits, 0x02 for read and 0x40 for flagged.
  EXPECT_EQ(r.out, HexLine(bytes) +
                       "id is: 9\nreceived: 1593835520\ncolor group: 10\nsize is: 0 bytes\n"
                       "  read\n  flagged\n  high priority\n\n");
  FreeMailRecord(r.record);
}

TEST(Reader, EndsWithALineForEveryKindOfNull) {
  std::string unknown = MailBytes("abc");
  // One changed header byte is enough for the header to count as unknown; the rest stays a valid
  // mail.
  unknown[4] = 0x31;
  struct Case {
    const char* name;
    std::string bytes;
    int debug;
    RecordEnd why;
    std::string out;
  };
  const std::string shortHeader = MailBytes("x").substr(0, 7);
  // No bytes at all is a clean end, but 7 bytes of a header is corruption. The cut text keeps 648
  // bytes: the 48 of the header and 600 of the 1000 announced. In debug mode the hex line comes
  // before the error and shows only the header bytes that were read.
  const std::vector<Case> cases = {
      {"clean end", "", 0, RecordEnd::kEnd, "end of file reached!\n"},
      {"unknown header", unknown, 0, RecordEnd::kCorrupt,
       "Your KVB file has a currently unknown mail header. Please contact the authors.\n"},
      {"unknown header in debug mode", unknown, 1, RecordEnd::kCorrupt,
       HexLine(unknown.substr(0, 48)) +
           "Your KVB file has a currently unknown mail header. Please contact the authors.\n"},
      {"text cut short", MailBytes(std::string(1000, 'x')).substr(0, 648), 0, RecordEnd::kCorrupt,
       "KVB file seems to be corrupt! Size of mail was supposed to be 1000 bytes but the program could only read "
       "600 bytes!\n"},
      {"header cut short", shortHeader, 1, RecordEnd::kCorrupt,
       HexLine(shortHeader) + "KVB file seems to be corrupt! Mail header was supposed to be 48 bytes but the "
                              "program could only read 7 bytes!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured r = ReadOne(c.bytes, c.debug);
    EXPECT_EQ(r.record, nullptr);
    EXPECT_EQ(r.why, c.why);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Reader, NamesEachBufferThatCannotBeHad) {
  struct Case {
    // Which allocation of the read fails, counted from 1: header, record, then text, whose 4 bytes
    // are "abc" and its NUL.
    long failAt;
    std::string out;
  };
  const Case cases[] = {
      {1, "Can't alloc 48 bytes for mail header\n"},
      {2, "Can't alloc " + std::to_string(sizeof(MailRecord)) + " bytes for mail record\n"},
      {3, "Can't alloc 4 bytes for mail text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    SetAllocFailAt(c.failAt);
    Captured r = ReadOne(MailBytes("abc"));
    // Switched off before the checks, so that no later allocation is made to fail.
    SetAllocFailAt(0);
    EXPECT_EQ(r.record, nullptr);
    EXPECT_EQ(r.why, RecordEnd::kNoMemory);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Reader, SignatureAndBytes) {
  EXPECT_TRUE(MatchBytes(BaseSignature, 4, BaseSignature, 4));
  // Equal leading bytes are not a match when the lengths differ.
  EXPECT_FALSE(MatchBytes(BaseSignature, 3, BaseSignature, 4));
  const std::string base = BaseHeaderBytes(8);
  // An empty stream, a signature one byte short, and four bytes that differ from the signature.
  for (const std::string& bytes : {std::string(""), base.substr(0, 3), std::string("\x20\x06\x79\x18", 4)}) {
    std::FILE* f = StreamOf(bytes);
    EXPECT_FALSE(IsMessageBase(f));
    std::fclose(f);
  }
  std::FILE* f = StreamOf(base);
  // Starting at 6 shows that IsMessageBase goes to the start by itself; it then leaves the stream
  // just after the 4 signature bytes.
  std::fseek(f, 6, SEEK_SET);
  EXPECT_TRUE(IsMessageBase(f));
  EXPECT_EQ(std::ftell(f), 4);
  std::fclose(f);
  const unsigned char le[4] = {0xFC, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ReadUInt32LE(le), 0xFFFFFFFCu);
  unsigned char out[4];
  WriteUInt32LE(out, 0x81524242u);
  EXPECT_EQ(ReadUInt32LE(out), 0x81524242u);
  // The round trip alone would also pass if both functions used another byte order; the lowest
  // byte standing first settles it.
  EXPECT_EQ(out[0], 0x42);
}

}  // namespace
