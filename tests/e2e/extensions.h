// What the end-to-end tests of the extensions around the repair share (the
// long options, the dry run, --summary, the warnings about -p, the progress
// line and write errors on standard output, each in a file of its own): a
// base that shows every kind of value, and line filters for the outputs.
#ifndef KVFIX_TESTS_E2E_EXTENSIONS_H_
#define KVFIX_TESTS_E2E_EXTENSIONS_H_

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

// The lines of text that do not start with any of the prefixes.
inline std::string LinesWithout(const std::string& text, const std::vector<std::string>& prefixes) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const std::string& p : prefixes) drop = drop || line.rfind(p, 0) == 0;
    if (!drop) kept += line + "\n";
  }
  return kept;
}

// The number of lines of text that start with prefix.
inline int CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A base whose mails cover every kind of value the preview shows.
inline std::string PreviewBase() {
  return BaseHeaderBytes(32) + MailBytes("Subject: none\r\n\r\nno attachment\r\n") +
         MailBytes("X-Content-File: C:\\Old\\Attach\\file.doc\r\n\r\nbody\r\n") +
         MailBytes("X-Content-File: =?utf-8?B?QzpcT2xkXEF0dGFjaFxwbGFuLnBkZg==?=\r\n\r\n") +
         MailBytes("X-Content-File: E:\\New\\already.txt\r\n\r\n") +
         MailBytes("X-Content-File: C:\\a\nb\\c\td.txt\r\nX-Content-File: F:\\x.bin\r\n\r\n");
}

#endif  // KVFIX_TESTS_E2E_EXTENSIONS_H_
