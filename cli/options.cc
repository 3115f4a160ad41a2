#include "cli/options.h"

#include <getopt.h>

// The GNU C Library and MinGW-w64 both have getopt_long(), which permutes
// the arguments and honours POSIXLY_CORRECT alike.
int ScanLongOption(int argc, char** argv, const char* optionString, const LongOption* longOptions,
                   const char** argument, bool* longError) {
  struct option table[16] = {};
  for (int i = 0; i < 15 && longOptions[i].name != nullptr; ++i) {
    table[i] = {longOptions[i].name, longOptions[i].hasArgument ? required_argument : no_argument, nullptr,
                longOptions[i].value};
  }
  optarg = nullptr;
  optopt = 0;
  int option = getopt_long(argc, argv, optionString, table, nullptr);
  if (argument != nullptr) *argument = optarg;
  // The scanner leaves optopt at 0 for an unknown or ambiguous long option
  // and at the option's value for a misused one; a letter leaves itself.
  *longError = (option == '?' || option == ':') && (optopt == 0 || optopt >= 256);
  return option;
}
