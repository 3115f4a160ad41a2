// Heap buffers of the tool.
//
// Every named buffer of kvfix (mail texts, header blocks, value copies, the
// Base64 buffers, option copies) is taken through these functions, so that a
// test can make the N-th allocation of a run fail and check that the tool
// prints the right line and loses nothing.
#ifndef KVFIX_PLATFORM_ALLOC_H_
#define KVFIX_PLATFORM_ALLOC_H_

#include <cstddef>
#include <memory>

// Returns a block of n bytes (uninitialised), or null when memory is exhausted
// or an injected failure is due. n of 0 yields a valid block of one byte.
void* AllocBytes(std::size_t n);

// Returns a zero-filled block of n bytes, or null like AllocBytes.
void* AllocZeroed(std::size_t n);

// Releases a block of AllocBytes/AllocZeroed; null is ignored.
void FreeBytes(void* p);

// Deleter for std::unique_ptr holders of such blocks.
struct FreeBytesDeleter {
  void operator()(void* p) const { FreeBytes(p); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, FreeBytesDeleter>;

// Test hook: the n-th allocation counted from now fails (1 = the next one);
// 0 turns injection off. Also resets the counter of AllocCount.
void SetAllocFailAt(long n);

// Returns the number of allocations requested since the last SetAllocFailAt.
long AllocCount();

#endif  // KVFIX_PLATFORM_ALLOC_H_
