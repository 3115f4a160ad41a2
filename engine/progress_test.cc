#include "engine/progress.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "report/report.h"
#include "tests/support/launch.h"

namespace {

constexpr long long kMiB = 1LL << 20;

// Returns everything the line has written on standard error so far.
std::string Contents(const ReportCaptureScope& capture) { return capture.text.err; }

// Counts the drawings of the line in what was written.
int Draws(const std::string& written) {
  int n = 0;
  for (std::size_t at = 0; (at = written.find("MiB/s", at)) != std::string::npos; at += 5) ++n;
  return n;
}

TEST(Progress, FormatsPercentMebibytesAndRate) {
  struct Case {
    long long done, total, elapsedMs;
    const char* text;
  };
  const Case cases[] = {
      {0, 64 * kMiB, 0, "  0%  0 / 64 MiB  0.0 MiB/s"},
      {32 * kMiB, 64 * kMiB, 1000, " 50%  32 / 64 MiB  32.0 MiB/s"},
      {kMiB + kMiB / 2, 100 * kMiB, 3000, "  1%  1 / 100 MiB  0.5 MiB/s"},
      {4096 * kMiB - 1, 4096 * kMiB, 2000, " 99%  4095 / 4096 MiB  2048.0 MiB/s"},
      {65 * kMiB, 64 * kMiB, 500, "100%  64 / 64 MiB  128.0 MiB/s"},  // clamped to the total
  };
  for (const Case& c : cases) EXPECT_STREQ(FormatProgress(c.done, c.total, c.elapsedMs).text, c.text);
}

TEST(Progress, RedrawsAtMostTenTimesASecondAndErasesAtTheEnd) {
  ReportCaptureScope out;
  ProgressLine line;
  const long long total = 100 * kMiB;
  ProgressBegin(&line, true, total, 5000);
  // A mail every millisecond for 2.5 seconds.
  for (long long ms = 1; ms <= 2500; ++ms) ProgressAdvance(&line, ms * 1000, 5000 + ms);
  std::string written = Contents(out);
  EXPECT_EQ(Draws(written), 26);  // at 0, 100, ..., 2500 ms
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.rfind("\r  0%  0 / 100 MiB  0.0 MiB/s", 0), 0u);

  // Reaching the total erases the line, and nothing is drawn after that.
  ProgressAdvance(&line, total, 7600);
  ProgressAdvance(&line, total, 9000);
  ProgressEnd(&line);
  written = Contents(out);
  EXPECT_EQ(Draws(written), 26);
  const std::string last = FormatProgress(2500 * 1000, total, 2500).text;
  EXPECT_EQ(written.substr(written.size() - last.size() - 2), "\r" + std::string(last.size(), ' ') + "\r");
}

TEST(Progress, HiddenLineComesBackAtTheNextDueRedraw) {
  ReportCaptureScope out;
  ProgressLine line;
  ProgressBegin(&line, true, 64 * kMiB, 0);
  ProgressHide(&line);
  ProgressAdvance(&line, kMiB, 50);  // not yet due
  EXPECT_EQ(Draws(Contents(out)), 1);
  EXPECT_EQ(line.shown, 0u);
  ProgressAdvance(&line, 2 * kMiB, 100);
  EXPECT_EQ(Draws(Contents(out)), 2);
  EXPECT_GT(line.shown, 0u);
}

TEST(Progress, NothingIsWrittenForSmallBasesOrWhenNotWanted) {
  struct Case {
    bool wanted;
    long long total;
  };
  const Case cases[] = {{true, kProgressMinBytes - 1}, {true, -1}, {false, 4096 * kMiB}};
  for (const Case& c : cases) {
    ReportCaptureScope out;
    ProgressLine line;
    ProgressBegin(&line, c.wanted, c.total, 0);
    for (long long ms = 0; ms < 1000; ms += 50) ProgressAdvance(&line, ms, ms);
    ProgressHide(&line);
    ProgressEnd(&line);
    EXPECT_EQ(Contents(out), "") << c.total;
  }
  // A base of exactly the threshold does get the line.
  ReportCaptureScope out;
  ProgressLine line;
  ProgressBegin(&line, true, kProgressMinBytes, 0);
  EXPECT_EQ(Contents(out), std::string("\r") + FormatProgress(0, kProgressMinBytes, 0).text);
}

}  // namespace

namespace {

TEST(Progress, MailboxLineShowsTheBaseTheBytesAndTheTimeLeft) {
  struct Case {
    const char* name;
    MailboxProgress mailbox;
    long long doneInBase, nowMs;
    const char* text;
  };
  const Case cases[] = {
      {"at the start", {true, 12, 4096 * kMiB, 1, 0, 1000}, 0, 1000, "base 1 of 12  0 / 4096 MiB  --:-- left"},
      {"no time yet",
       {true, 12, 4096 * kMiB, 1, 0, 1000},
       100 * kMiB,
       1000,
       "base 1 of 12  100 / 4096 MiB  --:-- left"},
      // A quarter in 50 s: 150 s left.
      {"minutes",
       {true, 12, 4096 * kMiB, 3, 1000 * kMiB, 0},
       24 * kMiB,
       50000,
       "base 3 of 12  1024 / 4096 MiB  2:30 left"},
      // A tenth in 10 min: 90 min left.
      {"hours", {true, 2, 1000 * kMiB, 1, 0, 0}, 100 * kMiB, 600000, "base 1 of 2  100 / 1000 MiB  1:30:00 left"},
      {"done beyond the total",
       {true, 2, 100 * kMiB, 2, 90 * kMiB, 0},
       50 * kMiB,
       1000,
       "base 2 of 2  100 / 100 MiB  0:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(FormatMailboxProgress(c.mailbox, c.doneInBase, c.nowMs).text, c.text);
  }
}

// Counts the drawings of the mailbox's line in what was written.
int MailboxDraws(const std::string& written) {
  int n = 0;
  for (std::size_t at = 0; (at = written.find("\rbase ", at)) != std::string::npos; at += 6) ++n;
  return n;
}

// The mailbox's line stands from one pass to the next on one 100 ms clock:
// small bases 10 ms apart draw it every tenth base, and it is not erased
// between them. Text on standard output erases it, and the next pass draws
// it again at once, unless that output cannot reach a terminal. The end of
// the mailbox erases it.
TEST(Progress, TheMailboxLineStandsFromBaseToBaseOnOneClock) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "standard output apart" : "standard output on a terminal");
    MailboxProgress mailbox{true, 100, 100 * kMiB, 0, 0, 0};
    ProgressLine line;
    line.mailbox = &mailbox;
    line.outputApart = apart;
    ReportCaptureScope capture;
    const auto pass = [&](long long nowMs) {
      ++mailbox.current;
      ProgressBegin(&line, true, kMiB, nowMs);
      ProgressAdvance(&line, kMiB / 2, nowMs + 1);
      ProgressAdvance(&line, kMiB, nowMs + 2);
      ProgressPassEnd(&line);
      mailbox.doneBefore += kMiB;
    };
    for (long long ms = 0; ms < 300; ms += 10) pass(ms);
    std::string written = Contents(capture);
    EXPECT_EQ(MailboxDraws(written), 3) << written;  // at 0, 100 and 200 ms
    for (const char* drawn : {"\rbase 1 of 100  0 /", "\rbase 11 of 100  10 /", "\rbase 21 of 100  20 /"}) {
      EXPECT_NE(written.find(drawn), std::string::npos) << drawn << "\n" << written;
    }
    EXPECT_EQ(ProgressErasures(written), 0) << written;
    EXPECT_GT(line.shown, 0u);

    ReportOut("Processing file: Box/Inbox/messages.kvb\n");
    EXPECT_EQ(line.shown > 0, apart);
    pass(250);  // 50 ms after the last drawing
    written = Contents(capture);
    EXPECT_EQ(MailboxDraws(written), apart ? 3 : 4) << written;
    EXPECT_EQ(ProgressErasures(written), apart ? 0 : 1) << written;

    ProgressEnd(&line);
    written = Contents(capture);
    EXPECT_EQ(ProgressErasures(written), apart ? 1 : 2) << written;
    EXPECT_EQ(written.back(), '\r');
    EXPECT_EQ(line.shown, 0u);
  }
}

// With the mailbox's progress active, a pass over a small base draws the
// mailbox's line; without it, a small base draws nothing.
TEST(Progress, ASmallBaseOfALargeMailboxShowsTheMailboxLine) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "large mailbox" : "small mailbox");
    MailboxProgress mailbox{active, 2, 100 * kMiB, 2, 90 * kMiB, 0};
    ProgressLine line;
    line.mailbox = &mailbox;
    ReportCaptureScope capture;
    ProgressBegin(&line, true, kMiB, 1000);
    ProgressAdvance(&line, kMiB / 2, 2000);
    ProgressEnd(&line);
    const std::string written = Contents(capture);
    EXPECT_EQ(written.find("base 2 of 2  90 / 100 MiB") != std::string::npos, active) << written;
    if (!active) {
      EXPECT_EQ(written, "");
    }
    EXPECT_EQ(line.mailbox, &mailbox);
  }
}

}  // namespace
