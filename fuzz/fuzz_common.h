// Small helpers shared by the fuzz targets.
#ifndef KVFIX_FUZZ_FUZZ_COMMON_H_
#define KVFIX_FUZZ_FUZZ_COMMON_H_

#include <cstdio>
#include <cstdlib>

// Stops the run with a message on stderr when a property does not hold; the
// abort makes libFuzzer keep the input as a crash artifact.
inline void Require(bool holds, const char* target, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "%s: property violated: %s\n", target, property);
  std::abort();
}

#endif  // KVFIX_FUZZ_FUZZ_COMMON_H_
