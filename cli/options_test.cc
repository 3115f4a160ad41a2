/*
 * Feeds whole command lines of letter options to ScanLongOption until it returns -1, and compares
 * each option and argument it gave with the expected list. The scanner keeps its position in
 * optind and heeds POSIXLY_CORRECT, both shared by the whole process, so every case sets the
 * variable and resets optind before its first call.
 */
#include "cli/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

#ifdef _WIN32
int setenv(const char* name, const char* value, int /* overwrite */) { return _putenv_s(name, value); }

// With _putenv_s an empty value removes the variable.
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

TEST(ScanLongOption, HasGnuBehaviourForLetters) {
  struct Scanned {
    int option;
    std::string argument;
  };
  struct Case {
    const char* name;
    bool posixlyCorrect;
    std::vector<std::string> args;
    std::vector<Scanned> expected;
  };
  // In the first case -p takes "-x" as its argument although that looks like an option, and "--"
  // keeps -a from being read.
  const Case cases[] = {
      {"mixed, attached and detached arguments, -- ends",
       false,
       {"kvfix", "extra", "-fbase", "-d", "-p", "-x", "--", "-a", "z"},
       {{'f', "base"}, {'d', "<null>"}, {'p', "-x"}}},
      {"unknown letter and missing argument", false, {"kvfix", "-z", "-a"}, {{'?', "<null>"}, {'?', "<null>"}}},
      {"POSIXLY_CORRECT stops at the first non-option", true, {"kvfix", "-h", "extra", "-f", "b"}, {{'h', "<null>"}}},
  };
  const char* saved = std::getenv("POSIXLY_CORRECT");
  // Copied because changing the environment may invalidate the pointer getenv returned.
  std::string savedValue = saved != nullptr ? saved : "";
  int savedOpterr = opterr;
  opterr = 0;  // The scanner's own diagnostics are not under test here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.posixlyCorrect) {
      setenv("POSIXLY_CORRECT", "1", 1);
    } else {
      unsetenv("POSIXLY_CORRECT");
    }
    // The scanner needs writable argument pointers and may reorder them, so it works on a copy of
    // the case.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    optind = 0;  // Makes the scanner start afresh (and read the environment).
    std::vector<Scanned> got;
    const LongOption noLongOptions[] = {{nullptr, false, 0}};
    const char* argument = "stale";
    bool longError = true;
    int option;
    while ((option = ScanLongOption(static_cast<int>(storage.size()), argv.data(), "f:p:hda:", noLongOptions, &argument,
                                    &longError)) != -1) {
      got.push_back({option, argument != nullptr ? argument : "<null>"});
      EXPECT_FALSE(longError);
      // Stale values again, so a call that left either output unset would show.
      argument = "stale";
      longError = true;
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].option, c.expected[i].option) << i;
      EXPECT_EQ(got[i].argument, c.expected[i].argument) << i;
    }
  }
  opterr = savedOpterr;
  if (saved != nullptr) {
    setenv("POSIXLY_CORRECT", savedValue.c_str(), 1);
  } else {
    unsetenv("POSIXLY_CORRECT");
  }
}

}  // namespace
