// kvfix for allocation-failure tests: KVFIX_FAIL_ALLOC=N makes the N-th heap
// buffer of the run fail (0 or unset: none). After the run one line on
// standard error tells how many buffers were asked for:
// "allocations: COUNT\n".
#include <cstdio>
#include <cstdlib>

#include "cli/kvfix.h"
#include "platform/alloc.h"

int main(int argc, char** argv) {
  const char* failAt = std::getenv("KVFIX_FAIL_ALLOC");
  SetAllocFailAt(failAt != nullptr ? std::strtol(failAt, nullptr, 10) : 0);
  const int status = RunKvfix(argc, argv);
  std::fflush(stdout);
  std::fprintf(stderr, "allocations: %ld\n", AllocCount());
  return status;
}
