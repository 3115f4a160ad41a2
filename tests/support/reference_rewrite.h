// A reference for the attachment header rewriting: the rewriting done step
// by step, the slow obvious way (every search starts afresh), for comparing
// the real one against on any text.
#ifndef KVFIX_TESTS_SUPPORT_REFERENCE_REWRITE_H_
#define KVFIX_TESTS_SUPPORT_REFERENCE_REWRITE_H_

#include <string>
#include <vector>

struct Expected {
  bool rewritten = false;
  std::string text;
  std::vector<std::string> allocLines;  // the failure line of each allocation, in order
};

// Returns what rewriting a mail text (bytes, up to its first NUL) with the
// attachment directory dir must give.
Expected Reference(const std::string& bytes, const std::string& dir);

#endif  // KVFIX_TESTS_SUPPORT_REFERENCE_REWRITE_H_
