#include "common/memory_return.h"

#include <atomic>
#include <limits>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pedidos {
namespace {

thread_local std::size_t noted_work = 0;

// A trim walks every arena under its lock, so concurrent trims would mostly
// wait for each other and for the workers' allocations. `wanted` is set by
// every large piece of work; the thread that holds `trimming` trims until it
// finds `wanted` clear, and looks at it again after letting go, so no large
// piece of work ends without a trim after it.
std::atomic<bool> wanted{false};
std::atomic<bool> trimming{false};

}  // namespace

void NoteLargeWork(std::size_t bytes) noexcept {
  noted_work = bytes > std::numeric_limits<std::size_t>::max() - noted_work
                   ? std::numeric_limits<std::size_t>::max()
                   : noted_work + bytes;
}

std::size_t NotedWork() noexcept { return noted_work; }

bool ReturnMemoryAfterLargeWork() noexcept {
  if (std::exchange(noted_work, 0) < kLargeWorkBytes) return false;
#if defined(__GLIBC__)
  bool trimmed = false;
  wanted.store(true);
  while (wanted.load()) {
    bool idle = false;
    if (!trimming.compare_exchange_strong(idle, true)) break;
    while (wanted.exchange(false)) {
      malloc_trim(0);
      trimmed = true;
    }
    trimming.store(false);
  }
  return trimmed;
#else
  return false;
#endif
}

}  // namespace pedidos
