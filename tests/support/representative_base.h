// The base that the allocation-fault sweeps repair: one that reaches every
// buffer of a repair. Header-only, since it is built by the generator,
// which the sweeps link and the rest of the support library does not.
#ifndef KVFIX_TESTS_SUPPORT_REPRESENTATIVE_BASE_H_
#define KVFIX_TESTS_SUPPORT_REPRESENTATIVE_BASE_H_

#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/scratch.h"
#include "tools/kvgen/gen.h"

// The edge base (plain and encoded headers of every kind, several mails)
// and a tail that is no mail, so that the tail's buffer is reached too.
inline std::string RepresentativeBase() {
  ScratchDir dir;
  GenReport report;
  EXPECT_TRUE(GenerateEdgeBase(dir / "edge.kvb", &report)) << report.failedPath;
  std::string tail = MailBytes("Subject: after an unknown header\r\n");
  tail[0] = 0x20;
  return ReadFileBytes(dir / "edge.kvb") + tail;
}

#endif  // KVFIX_TESTS_SUPPORT_REPRESENTATIVE_BASE_H_
