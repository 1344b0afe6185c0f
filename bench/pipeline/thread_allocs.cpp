/*
 * Operator new bumps a counter private to its thread, then calls malloc; two readings on one
 * thread give the allocations between them, without locking.
 */
#include "thread_allocs.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t t_allocations = 0;
}  // namespace

uint64_t ThreadAllocations() {
  return t_allocations;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  // malloc(0) may return null, which would wrongly throw here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  // Counted once, by the scalar form.
  return ::operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
