// Counts heap allocations made anywhere in the process, the plug-in
// included, while counting is switched on. The benchmark replaces the C
// library's allocator entry points for this (heap_counter.cpp).
#ifndef RUVEX_BENCH_HEAP_COUNTER_H
#define RUVEX_BENCH_HEAP_COUNTER_H

#include <cstddef>

namespace ruvex_bench {

void start_counting_allocations();
// Returns the allocations made since start_counting_allocations().
std::size_t stop_counting_allocations();

// True when the replacement allocator is the one in use (it is not under a
// sanitizer, which brings its own).
bool allocation_counter_works();

}  // namespace ruvex_bench

#endif  // RUVEX_BENCH_HEAP_COUNTER_H
