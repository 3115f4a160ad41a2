#include "platform/alloc.h"

#include <cstdlib>

namespace {
long failAt = 0;
long allocCount = 0;

// Returns true when this allocation is the one a test asked to fail.
bool InjectedFailure() {
  ++allocCount;
  return failAt != 0 && allocCount == failAt;
}
}  // namespace

void* AllocBytes(std::size_t n) {
  if (InjectedFailure()) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* AllocZeroed(std::size_t n) {
  if (InjectedFailure()) return nullptr;
  return std::calloc(n == 0 ? 1 : n, 1);
}

void FreeBytes(void* p) { std::free(p); }

void SetAllocFailAt(long n) {
  failAt = n;
  allocCount = 0;
}

long AllocCount() { return allocCount; }
