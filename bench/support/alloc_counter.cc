/*
 * Replaces the global allocation operators so that each replaced operator new goes through one
 * helper, which adds to a process-wide atomic and a per-thread tally while a shared flag is on,
 * then calls malloc. The operator delete forms pass the pointer straight to free and leave both
 * tallies alone.
 */
#include "bench/support/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace trovix::bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
thread_local int64_t thread_allocations = 0;

// Counts before calling malloc, so a request that then fails is counted as well.
void* Allocate(std::size_t n) noexcept {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++thread_allocations;
  }
  // malloc(0) may return null, which the throwing form would report as bad_alloc; asking for one
  // byte avoids that.
  return std::malloc(n != 0 ? n : 1);
}

}  // namespace

bool CountAllocations(bool on) { return counting.exchange(on); }
int64_t Allocations() { return allocations.load(std::memory_order_relaxed); }
int64_t ThreadAllocations() { return thread_allocations; }

}  // namespace trovix::bench

// The replacements. Aligned forms are left to the library: nothing measured
// here allocates over-aligned types.
void* operator new(std::size_t n) {
  if (void* p = trovix::bench::Allocate(n)) return p;
  throw std::bad_alloc();
}
// Delegates to the single-object form, so an array request is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return trovix::bench::Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return trovix::bench::Allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
