// The reporting module: which stream each kind of text reaches, debug mode,
// and captures.
#include "base/report.h"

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

}  // namespace
