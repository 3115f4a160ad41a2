// End-to-end runs with an attachment directory (-p) that looks wrong for
// the mail client: the warnings on standard error.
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

// The advice of the -p warnings: on Windows the form that cmd.exe and
// PowerShell take (double quotes, no backslash before the closing one),
// elsewhere the POSIX shell's.
#ifdef _WIN32
const std::string kDriveAdvice =
    "Give the whole folder, in double quotes for cmd.exe and PowerShell and with no backslash before the closing "
    "one: -p \"D:\\Mail\\Box\\Attach\"\n";
const std::string kBackslashAdvice =
    ". Give it without, in cmd.exe and PowerShell -p \"E:\\New\" (a backslash before the closing quote would be "
    "read as a quote)\n";
#else
const std::string kDriveAdvice = "quote it, -p 'D:\\Mail\\Box\\Attach'\n";
const std::string kBackslashAdvice = "\n";
#endif

// An attachment directory that looks wrong for the mail client gets a
// warning on standard error; standard output, the status and the files are
// those of the same run with a directory that looks right.
TEST(AttachDirWarnings, NameTheDirectoryAndWhatWillBeWritten) {
  struct Case {
    const char* name;
    std::string dir;
    int lines;                       // warning lines
    std::vector<std::string> parts;  // texts of the warnings, in order
  };
  const std::vector<Case> cases = {
      {"drive and backslash", "E:\\New", 0, {}},
      {"a share", "\\\\server\\share\\Attach", 0, {}},
      {"drive without backslash",
       "D:MailBoxAttach",
       1,
       {"Warning: -p D:MailBoxAttach has no backslash after its drive; attachment paths will be written as "
        "D:MailBoxAttach\\NAME. ",
        kDriveAdvice}},
      {"no drive",
       "Attach",
       1,
       {"Warning: -p Attach names no drive (D:\\...) and no share (\\\\server\\share); attachment paths will be "
        "written as Attach\\NAME\n"}},
      {"half a share", "\\\\server", 1, {"Warning: -p \\\\server names no drive"}},
      {"trailing backslash",
       "E:\\New\\",
       1,
       {"Warning: -p E:\\New\\ ends in a backslash; attachment paths will be written as E:\\New\\\\NAME, with two "
        "backslashes before the name" +
        kBackslashAdvice}},
      {"no drive and a trailing backslash",
       "Attach\\",
       2,
       {"Warning: -p Attach\\ names no drive", "Warning: -p Attach\\ ends in a backslash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "b.kvb", PreviewBase()));
    const RunResult r = Kvfix(dir.path, {"-f", "b.kvb", "-p", c.dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "It is a KVB file\nHeader size is 32\nend of file reached!\n");
    std::size_t at = 0;
    for (const std::string& part : c.parts) {
      const std::size_t found = r.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\nin\n" << r.err;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(CountLines(r.err, "Warning: "), c.lines) << r.err;
    EXPECT_EQ(CountLines(r.err, ""), c.lines) << r.err;
  }
  // Not in the option errors, the help or the usage line, where nothing runs.
  ScratchDir dir;
  EXPECT_EQ(Kvfix(dir.path, {"-p", "Attach"}).err, "");
  EXPECT_EQ(Kvfix(dir.path, {"-h", "-f", "b.kvb", "-p", "Attach"}).err, "");
}

}  // namespace
