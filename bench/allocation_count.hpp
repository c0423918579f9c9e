#pragma once

// Allocation counting for the benchmarks: a benchmark linked with
// allocation_count.cpp replaces malloc, calloc, realloc and operator new for
// the whole process, so allocations made inside C libraries (OpenSSL, libopus)
// count as well as C++ ones. Counting is off until asked for and is not
// thread-safe: count only single-threaded sections.

namespace norvalis::bench {

// Starts counting from zero.
void start_counting_allocations();
// Stops counting and returns the allocations made since the start.
long stop_counting_allocations();

}  // namespace norvalis::bench
