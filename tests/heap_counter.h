// Counts heap allocations made anywhere in the process, the dlopen'ed
// plug-in included, while counting is switched on. An executable that links
// heap_counter.cpp has the C library's allocator entry points replaced by
// counting ones; the no-heap test and the benchmark both use it.
#ifndef RUVEX_TESTS_HEAP_COUNTER_H
#define RUVEX_TESTS_HEAP_COUNTER_H

#include <cstddef>

namespace ruvex_test {

void start_counting_allocations();
// Returns the allocations made since start_counting_allocations().
std::size_t stop_counting_allocations();

// True when the replacement allocator is the one in use (it is not under a
// sanitizer, which brings its own).
bool allocation_counter_works();

}  // namespace ruvex_test

#endif  // RUVEX_TESTS_HEAP_COUNTER_H
