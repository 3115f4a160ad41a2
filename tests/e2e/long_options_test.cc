// End-to-end runs of the long options: --help, --version, the errors of
// the option scanner, and "/?" as cmd.exe users ask for help.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/extensions.h"
#include "tests/support/fixture.h"
#include "tests/support/launch.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = KVFIX_BINARY;
// The last line of --help names the manual of the platform.
#ifdef _WIN32
const char kManualLine[] = "The manual: kvfix.txt, beside kvfix.exe in its zip.\n";
#else
const char kManualLine[] = "The manual: man kvfix\n";
#endif
const std::string kLongHelp = kHelp +
                              "Further options:\n"
                              "   -n, --dry-run             - show what a repair would change; write nothing\n"
                              "       --no-progress         - no progress line on a terminal\n"
                              "       --summary             - end a repair or a restore with a line of counts\n"
                              "       --check               - report what is wrong in the bases; write nothing\n"
                              "       --attach-folder DIR   - with --check: the local attachment folder\n"
                              "       --restore             - put each base's latest backup back, if unchanged\n"
                              "       --help                - this help\n"
                              "       --version             - print the version\n" +
                              kManualLine;

const std::string kVersion = std::string("kvfix ") + KVFIX_VERSION +
                             "\n"
                             "Copyright (C) 2026 the kvfix authors\n"
                             "License MIT: <https://opensource.org/licenses/MIT>\n";

TEST(LongOptions, HelpVersionAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string errPart;  // empty: nothing on standard error
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, kVersion, ""},
      {"version shortened", {"--vers"}, kVersion, ""},
      {"version before a repair", {"-f", "messages.kvb", "-p", "D:\\A", "--version"}, kVersion, ""},
      {"long help", {"--help"}, kLongHelp, ""},
      {"short help unchanged", {"-h", "--help"}, kHelp, ""},
      {"unknown long option", {"-f", "messages.kvb", "-p", "D:\\A", "--bogus"}, kLongUsage, "bogus"},
      {"misspelt long option first", {"--dryrun", "-f", "messages.kvb", "-p", "D:\\A"}, kLongUsage, "dryrun"},
      {"argument to a long option",
       {"--no-progress=yes", "-f", "messages.kvb", "-p", "D:\\A"},
       kLongUsage,
       "no-progress"},
      {"dry run without a mode", {"-n"}, kLongUsage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    if (c.errPart.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
      EXPECT_EQ(r.err.rfind(kBin + ": ", 0), 0u) << r.err;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Snapshot(dir.path), before);
  }
#ifndef _WIN32
  // The GNU scanner's own wording.
  ScratchDir dir;
  EXPECT_EQ(Kvfix(dir.path, {"--bogus"}).err, kBin + ": unrecognized option '--bogus'\n");
#endif
}

// "/?", as cmd.exe users ask for help, is no option: where the run ends in
// the usage line, the help follows on standard error, and standard output
// and the status stay the usage line's; elsewhere it changes nothing.
TEST(LongOptions, SlashQuestionMarkAddsTheHelpWhereTheUsageLineIs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"alone", {"/?"}, kLongUsage, kLongHelp, 0},
      {"after other arguments", {"-d", "Box", "/?"}, kLongUsage, kLongHelp, 0},
      {"a check of nothing", {"--check", "/?"}, kLongUsage, kLongHelp, 2},
      {"a restore of nothing", {"--restore", "/?"}, kLongUsage, kLongHelp, 0},
      {"after -h", {"-h", "/?"}, kHelp, "", 0},
      {"with --help", {"/?", "--help"}, kLongHelp, "", 0},
      {"only a text like it", {"/??", "-/?"}, kLongUsage, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
    const TreeSnapshot before = Snapshot(dir.path);
    RunResult r = Kvfix(dir.path, c.args);
    EXPECT_EQ(r.out, c.out);
    if (c.args.back() == "-/?") {
      // The scanner's diagnostics for the letters of "-/?".
      EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Snapshot(dir.path), before);
  }

  // With a mode, "/?" is an argument that is not an option: the repair
  // runs as without it.
  ScratchDir dir;
  ASSERT_TRUE(WriteFileBytes(dir / "messages.kvb", PreviewBase()));
  RunResult r = Kvfix(dir.path, {"/?", "-f", "messages.kvb", "-p", "E:\\New"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("It is a KVB file\n", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(dir / "messages.kvb.old"));
}

}  // namespace
