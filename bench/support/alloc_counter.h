// Counts the program's heap allocations, for the benchmarks and tests that
// show how many allocations a piece of work makes.
//
// Linking the library trovix_alloc_counter replaces the global operator new
// (every form) and operator delete with ones over malloc and free, which
// count each allocation while counting is on. The replacements live in their
// own translation unit, so no caller sees malloc behind operator new. Link it
// only into benchmark and test programs, never into a library.
//
// Thread-safe. While counting is off an allocation costs one relaxed load
// more than malloc; while it is on, one relaxed atomic addition and one
// thread-local one.
#pragma once

#include <cstdint>

namespace trovix::bench {

// Starts or stops counting, on every thread at once (off at start); returns
// whether it was on.
bool CountAllocations(bool on);

// Allocations counted so far on every thread; only grows.
int64_t Allocations();

// Allocations counted so far on the calling thread; only grows.
int64_t ThreadAllocations();

}  // namespace trovix::bench
