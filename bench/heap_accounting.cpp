/*
 * Replaces the program's operator new and delete, and supplies libxml2's allocation hooks, with
 * wrappers around malloc and free that add up usable block sizes in atomic counters. The wrappers
 * touch the counters only while the counting flag is on, which MeasureHeap sets around the work it
 * runs. The peak and the total are then reported as differences from the values at the start, so
 * earlier counts do not matter.
 */
#include "heap_accounting.h"

#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Blocks may be freed in another phase than the one that allocated them, so
// `g_current` only counts relative to where a measure began.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_total{0};

void Counted(void* block) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  g_total.fetch_add(size, std::memory_order_relaxed);
  const std::int64_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the value now stored, so the loop ends once that is at
  // least now, and a concurrent higher peak is never lowered.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Uncounted(void* block) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                      std::memory_order_relaxed);
}

void* CountedMalloc(std::size_t size) {
  void* block = std::malloc(size);
  Counted(block);
  return block;
}

void CountedFree(void* block) {
  Uncounted(block);
  std::free(block);
}

void* CountedRealloc(void* block, std::size_t size) {
  // Must come before realloc, which may free the block and with it the size to subtract.
  Uncounted(block);
  void* moved = std::realloc(block, size);
  Counted(moved != nullptr ? moved : block);
  return moved;
}

char* CountedStrdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(CountedMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* NewBlock(std::size_t size) {
  // operator new may not return null, but malloc(0) may, so a zero size asks for one byte.
  if (void* block = CountedMalloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return NewBlock(size); }
void* operator new[](std::size_t size) { return NewBlock(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, std::size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, std::size_t) noexcept { CountedFree(block); }

namespace pedidos::bench {

HeapUse MeasureHeap(std::size_t input_bytes, const std::function<void()>& work) {
  const std::int64_t before = g_current.load();
  // Keeps an earlier measure's peak out of this one. If the level starts at -300 and the work
  // takes it to 700, the peak use is 1000 bytes, or 2.0 per byte for 500 bytes of input.
  g_peak.store(before);
  const std::int64_t total_before = g_total.load();
  g_counting.store(true);
  try {
    work();
  } catch (...) {
    g_counting.store(false);
    throw;
  }
  g_counting.store(false);
  const auto bytes = static_cast<double>(input_bytes);
  return {static_cast<double>(g_peak.load() - before) / bytes,
          static_cast<double>(g_total.load() - total_before) / bytes};
}

void CountLibxml2Allocations() {
  xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
}

}  // namespace pedidos::bench
