// Linked into kvfix_faulty, kvfix's own entry point with a countdown to a
// failing heap buffer: KVFIX_FAIL_ALLOC=N makes the N-th heap buffer of the
// run fail (0 or unset: none). When the process exits, one line on standard
// error tells how many buffers were asked for: "allocations: COUNT\n".
//
// The countdown is set before main, and the line printed after main has
// returned, so that the program in between is the product's main unchanged.
#include <cstdio>
#include <cstdlib>

#include "platform/alloc.h"

namespace {

__attribute__((constructor)) void SetFailPointFromEnvironment() {
  const char* failAt = std::getenv("KVFIX_FAIL_ALLOC");
  SetAllocFailAt(failAt != nullptr ? std::strtol(failAt, nullptr, 10) : 0);
}

__attribute__((destructor)) void ReportCount() {
  std::fflush(stdout);
  std::fprintf(stderr, "allocations: %ld\n", AllocCount());
}

}  // namespace
