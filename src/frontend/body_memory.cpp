/*
 * Grows a body's buffer against a budget shared by the connections. MakeRoom takes the capacity
 * beyond the allowance before allocating, and Release gives back the amount FromBudget computes
 * from capacity_, so capacity_ must change together with what was taken.
 */
#include "frontend/body_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pedidos {
namespace {

constexpr std::size_t kLeastGrowth = 64 * 1024;
unsigned char kEmptyBody[1] = {};

}  // namespace

bool BodyMemoryBudget::TryTake(std::uint64_t bytes) noexcept {
  std::uint64_t used = in_use_.load(std::memory_order_relaxed);
  do {
    // Subtracts so that no sum can overflow: with a limit of 100 and 90 in use, 20 is refused
    // because 90 > 80.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
  return true;
}

bool BodyBuffer::MakeRoom(std::uint64_t expected) {
  if (size_ < capacity_) return true;
  if (expected <= capacity_) return false;
  const std::uint64_t wanted =
      std::min(expected, capacity_ < allowance_
                             ? std::uint64_t{allowance_}
                             : std::max<std::uint64_t>(2 * capacity_, capacity_ + kLeastGrowth));
  const auto capacity = static_cast<std::size_t>(wanted);
  const std::uint64_t more = FromBudget(capacity) - FromBudget(capacity_);
  if (more > 0 && !budget_.TryTake(more)) return false;
  // Not filled in: only the pages the body really uses are ever touched.
  // What the block held before (size_ bytes) is kept.
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) {
    // Failed growth returns its share; the old block stays valid.
    budget_.Give(more);
    throw std::bad_alloc();
  }
  // realloc has already dealt with the old block, so the pointer is let go without freeing it
  // again.
  static_cast<void>(data_.release());
  data_.reset(static_cast<unsigned char*>(grown));
  capacity_ = capacity;
  return true;
}

void BodyBuffer::Free::operator()(unsigned char* p) const noexcept { std::free(p); }

unsigned char* BodyBuffer::data() { return data_ ? data_.get() : kEmptyBody; }

void BodyBuffer::Clear() {
  size_ = 0;
  if (capacity_ > allowance_) Release();
}

void BodyBuffer::Release() {
  budget_.Give(FromBudget(capacity_));
  data_.reset();
  capacity_ = 0;
  size_ = 0;
}

}  // namespace pedidos
