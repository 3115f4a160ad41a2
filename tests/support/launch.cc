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
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

long AllocationsOf(const RunResult& r) {
  static const std::regex kCount("(?:Warning: [^\n]*\n)*allocations: ([0-9]+)\n");
  std::smatch m;
  return std::regex_match(r.err, m, kCount) ? std::stol(m[1]) : -1;
}
