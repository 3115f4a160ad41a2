// The scan of the command line's options: the system's getopt_long, with
// the long options of the tool given as a plain table.
#ifndef KVFIX_CLI_OPTIONS_H_
#define KVFIX_CLI_OPTIONS_H_

// A long option "--name" for ScanLongOption; value is what the scanner
// returns for it and must be 256 or more, so that it never reads as a letter.
struct LongOption {
  const char* name;
  bool hasArgument;
  int value;
};

// getopt with long options too (the system's getopt_long): longOptions
// ends with an entry whose name is null and holds at most 15 options. A long
// option may be shortened to any prefix that names only one. Returns like
// getopt_long(). For an unknown or ambiguous long option, or one given an
// argument it does not take, the scanner writes its diagnostic, the result
// is '?' and *longError is set to true; for a letter that is no option it is
// '?' with *longError false.
int ScanLongOption(int argc, char** argv, const char* optionString, const LongOption* longOptions,
                   const char** argument, bool* longError);

#endif  // KVFIX_CLI_OPTIONS_H_
