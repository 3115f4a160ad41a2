// Linked into kvfix_oom: every heap allocation of the whole process is
// counted, and one of them can be made to fail.
//
// The executable defines malloc, calloc, realloc, the aligned allocations and
// every operator new, so the dynamic linker binds the C library's, the C++
// library's and kvfix's own calls to these (the executable comes first in
// the lookup order). Each one forwards to the next definition in that order:
// the C library's allocator in a plain build, the sanitizer's in the asan
// build, where a preloaded shim could not stand in front of the sanitizer.
// operator new takes its blocks from the counted malloc and operator delete
// gives them back with free, so the sanitizer sees matching pairs.
//
// KVFIX_FAIL_ALLOC=N makes the N-th allocation of the process fail (1 = the
// first one; 0 or unset: none); KVFIX_FAIL_ALLOC=N+ makes the N-th and every
// later one fail. Counting starts with the program's own
// initialisation, before any static constructor of kvfix and before main:
// what the dynamic linker and the runtime libraries (the sanitizer's among
// them) allocate for their own start-up is passed on uncounted.
// A failing C allocation returns null with errno ENOMEM; a failing operator
// new throws std::bad_alloc (its nothrow forms return null). When the process
// exits, one line on standard error gives the number of allocations:
// "allocations: COUNT\n".
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using AlignedFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);

struct NextAllocator {
  MallocFn malloc;
  CallocFn calloc;
  ReallocFn realloc;
  FreeFn free;
  AlignedFn aligned_alloc;
  AlignedFn memalign;
  PosixMemalignFn posix_memalign;
  MallocFn valloc;
  MallocFn pvalloc;
};

NextAllocator next;
bool resolved = false;
bool resolving = false;

// Blocks handed out while the next allocator is being looked up (the lookup
// itself may allocate); they are never given back.
alignas(64) char bootstrap[4096];
size_t bootstrapUsed = 0;

void* BootstrapBlock(size_t n) {
  const size_t rounded = (n + 63) & ~size_t{63};
  if (rounded > sizeof bootstrap - bootstrapUsed) return nullptr;
  void* block = bootstrap + bootstrapUsed;
  bootstrapUsed += rounded;
  return block;
}

bool IsBootstrapBlock(const void* p) {
  return p >= static_cast<const void*>(bootstrap) && p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Resolve() {
  if (resolved || resolving) return;
  resolving = true;
  next.malloc = Next<MallocFn>("malloc");
  next.calloc = Next<CallocFn>("calloc");
  next.realloc = Next<ReallocFn>("realloc");
  next.free = Next<FreeFn>("free");
  next.aligned_alloc = Next<AlignedFn>("aligned_alloc");
  next.memalign = Next<AlignedFn>("memalign");
  next.posix_memalign = Next<PosixMemalignFn>("posix_memalign");
  next.valloc = Next<MallocFn>("valloc");
  next.pvalloc = Next<MallocFn>("pvalloc");
  resolving = false;
  resolved = true;
}

bool counting = false;
long failAt = 0;
bool failRest = false;  // every allocation after the N-th fails too
long count = 0;

__attribute__((constructor(101))) void StartCounting() {
  const char* text = getenv("KVFIX_FAIL_ALLOC");
  char* end = nullptr;
  failAt = text != nullptr ? strtol(text, &end, 10) : 0;
  failRest = end != nullptr && *end == '+';
  counting = true;
}

// Counts one allocation; true when it is the one to fail.
bool FailThisOne() {
  if (!counting) return false;
  ++count;
  if (failAt != 0 && (count == failAt || (failRest && count > failAt))) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

// Writes "allocations: COUNT\n" with one system call, no allocation.
void ReportCount() {
  char line[48] = "allocations: ";
  char digits[24];
  int n = 0;
  unsigned long value = static_cast<unsigned long>(count);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t at = strlen(line);
  while (n > 0) line[at++] = digits[--n];
  line[at++] = '\n';
  const ssize_t ignored = write(2, line, at);
  (void)ignored;
}

__attribute__((destructor)) void ReportAtExit() { ReportCount(); }

void* CountedMalloc(size_t n) {
  if (!resolved) {
    if (resolving) return BootstrapBlock(n);
    Resolve();
  }
  if (FailThisOne()) return nullptr;
  return next.malloc(n);
}

void* CountedAligned(size_t alignment, size_t n) {
  if (!resolved) {
    if (resolving) return alignment <= 64 ? BootstrapBlock(n) : nullptr;
    Resolve();
  }
  if (FailThisOne()) return nullptr;
  void* p = nullptr;
  const int error = next.posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, n);
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return p;
}

void* NewBlock(size_t n) {
  for (;;) {
    if (void* p = CountedMalloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* NewAlignedBlock(size_t n, std::align_val_t alignment) {
  for (;;) {
    if (void* p = CountedAligned(static_cast<size_t>(alignment), n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return CountedMalloc(n); }

void* calloc(size_t n, size_t size) {
  if (!resolved) {
    if (resolving) {
      if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
      return BootstrapBlock(n * size);  // static storage: zero already
    }
    Resolve();
  }
  if (FailThisOne()) return nullptr;
  return next.calloc(n, size);
}

void* realloc(void* p, size_t n) {
  Resolve();
  if (IsBootstrapBlock(p)) {
    // Only the lookup's own blocks live here; none is ever grown.
    errno = ENOMEM;
    return nullptr;
  }
  // Shrinking to nothing gives the block back: no allocation.
  if (p != nullptr && n == 0) return next.realloc(p, n);
  if (FailThisOne()) return nullptr;
  return next.realloc(p, n);
}

void free(void* p) {
  if (p == nullptr || IsBootstrapBlock(p)) return;
  Resolve();
  next.free(p);
}

void* aligned_alloc(size_t alignment, size_t n) { return CountedAligned(alignment, n); }

void* memalign(size_t alignment, size_t n) { return CountedAligned(alignment, n); }

int posix_memalign(void** result, size_t alignment, size_t n) {
  void* p = CountedAligned(alignment, n);
  if (p == nullptr) return ENOMEM;
  *result = p;
  return 0;
}

void* valloc(size_t n) { return CountedAligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n); }

void* pvalloc(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return CountedAligned(page, (n + page - 1) / page * page);
}

}  // extern "C"

void* operator new(size_t n) { return NewBlock(n); }
void* operator new[](size_t n) { return NewBlock(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedMalloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedMalloc(n == 0 ? 1 : n); }
void* operator new(size_t n, std::align_val_t a) { return NewAlignedBlock(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return NewAlignedBlock(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAligned(static_cast<size_t>(a), n == 0 ? 1 : n);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAligned(static_cast<size_t>(a), n == 0 ? 1 : n);
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
