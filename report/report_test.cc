// The reporting module: which stream each kind of text reaches, debug mode,
// and captures.
#include "report/report.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Report, EachKindOfTextReachesItsStream) {
  const std::string wide(10000, 'w');  // more than any stack buffer of a line
  ReportCaptureScope capture;
  ReportOut("Header size is %d\n", 35);
  ReportErr("Illegal file name: %s\n", "");
  ReportOut("%s", "Check mailbox 'x': ");
  ReportOut("%s|%lld|%lX\n", wide.c_str(), -5LL, 0xABCDEFUL);
  ReportErr("%s", "\r 45%\r");
  EXPECT_EQ(capture.text.out, "Header size is 35\nCheck mailbox 'x': " + wide + "|-5|ABCDEF\n");
  EXPECT_EQ(capture.text.err, "Illegal file name: \n\r 45%\r");
}

TEST(Report, DebugLinesAppearOnlyInDebugMode) {
  ReportCaptureScope capture;
  SetDebugMode(false);
  EXPECT_FALSE(DebugMode());
  ReportDebug("Size: old - %d, new - %d\n", 138, 139);
  SetDebugMode(true);
  EXPECT_TRUE(DebugMode());
  ReportDebug("Old CRC32:%lX   New CRC32:%lX\n", 0x1UL, 0x2UL);
  SetDebugMode(false);
  ReportDebug("%s\n", "after");
  EXPECT_EQ(capture.text.out, "Old CRC32:1   New CRC32:2\n");
  EXPECT_EQ(capture.text.err, "");
}

TEST(Report, ControlBytesOnStandardOutputAreEscapedWhileAsked) {
  struct Case {
    const char* text;
    const char* escaped;  // the output while escapes are on; off, it is the text itself
  };
  const Case cases[] = {
      {"Processing file: Box/x\nDone.\ny/messages.kvb\n", "Processing file: Box/x\\nDone.\\ny/messages.kvb\n"},
      {"Processing file: Box/\x1b[2J\tA\r\x7f/messages.kvb\n",
       "Processing file: Box/\\x1B[2J\\tA\\r\\x7F/messages.kvb\n"},
      {"Check mailbox 'M\n': ", "Check mailbox 'M\\n': "},
      {"plain \xc3\xa4 bytes\n", "plain \xc3\xa4 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    for (bool on : {true, false}) {
      ReportCaptureScope capture;
      SetOutputEscapes(on);
      ReportOut("%s", c.text);
      ReportErr("%s", c.text);
      SetOutputEscapes(false);
      EXPECT_EQ(capture.text.out, on ? c.escaped : c.text);
      EXPECT_EQ(capture.text.err, c.text);  // standard error is never escaped
    }
  }
}

// The standing line's eraser runs before every other text on standard
// error, before text on standard output where that output erases it, and
// never before the standing line's own text.
TEST(Report, AStandingLineIsErasedBeforeOtherText) {
  struct Case {
    const char* name;
    bool outputErases;
    void (*write)();
    int erased;
    const char* err;
  };
  const Case cases[] = {
      {"standard output", true, [] { ReportOut("KVB file seems to be corrupt!\n"); }, 1, "progress[erased]"},
      {"standard output apart", false, [] { ReportOut("KVB file seems to be corrupt!\n"); }, 0, "progress"},
      {"a wait on standard error", false, [] { ReportErr("Waiting\n"); }, 1, "progress[erased]Waiting\nWaiting\n"},
      {"the line's own text", true, [] { ReportStanding("\rprogress"); }, 0, "progress\rprogress\rprogress"},
  };
  static int erased = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCaptureScope capture;
    erased = 0;
    ReportStanding("progress");
    SetStandingLine(
        [](void*) {
          ++erased;
          SetStandingLine(nullptr, nullptr, false);
          ReportStanding("[erased]");
        },
        nullptr, c.outputErases);
    c.write();
    c.write();
    EXPECT_EQ(erased, c.erased);
    EXPECT_EQ(capture.text.err, c.err);
    SetStandingLine(nullptr, nullptr, false);
  }
}

}  // namespace
