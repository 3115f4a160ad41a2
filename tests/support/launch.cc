// The parts of launching that both halves share.
#include "tests/support/launch.h"

#include <regex>

RunResult RunToEnd(const Launch& launch) {
  Process process = Start(launch);
  return Finish(&process);
}

std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // A last line without a newline still counts, while a closing newline adds no empty line:
    // "a\n\nb" and "a\n\nb\n" both give "a", "", "b".
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

int ProgressErasures(const std::string& terminal) {
  int n = 0;
  for (std::size_t at = terminal.find('\r'); at != std::string::npos;) {
    const std::size_t next = terminal.find('\r', at + 1);
    if (next == std::string::npos) break;
    if (next > at + 1 && terminal.find_first_not_of(' ', at + 1) == next) ++n;
    // The closing return also opens the next candidate, so "\r  \r  \r" counts as two erasures.
    at = next;
  }
  return n;
}

long AllocationsOf(const RunResult& r) {
  static const std::regex kCount("(?:Warning: [^\n]*\n)*allocations: ([0-9]+)\n");
  std::smatch m;
  // The match must cover the whole text, so leading "Warning: " lines are passed over but anything
  // after the count gives -1.
  return std::regex_match(r.err, m, kCount) ? std::stol(m[1]) : -1;
}
