// Heap accounting for the benchmarks that report memory per input byte: every
// allocation of the process (C++ allocations, and libxml2's once
// CountLibxml2Allocations has run), by usable size, counted only while
// MeasureHeap runs its work, so that timed loops run without the accounting.
// Linking heap_accounting.cpp into a program replaces its operator new and
// delete.
#pragma once

#include <cstddef>
#include <functional>

namespace pedidos::bench {

struct HeapUse {
  double peak_per_byte = 0;       // the highest heap in use above where it began
  double allocated_per_byte = 0;  // everything allocated, freed or not
};

// Runs `work` with the accounting on; both figures per `input_bytes`. Not
// reentrant; other threads' allocations meanwhile count too.
HeapUse MeasureHeap(std::size_t input_bytes, const std::function<void()>& work);

// Routes libxml2's allocations through the accounting. Call at the start of
// main, before libxml2 allocates anything.
void CountLibxml2Allocations();

}  // namespace pedidos::bench
