// BodyMemoryBudget and BodyBuffer: memory for request bodies. The front end
// reads every body to its end before the extension is called, so that no thread
// of the extension ever waits for a client's bytes; a body therefore sits in
// memory while it arrives, while it waits for a worker and while its request
// runs.
//
// Each connection buffers the first `allowance` bytes of a body (the
// --preread-size) in memory of its own, which max_connections bounds; the
// capacity a body needs beyond that comes from one BodyMemoryBudget shared by
// the whole server. A body that would take more than the budget has left is
// refused (the connection answers 503), so that bodies sent by slow or
// hostile clients cannot make the process grow without bound, and a small
// request never depends on the budget.
//
// No I/O here; the connection hands BodyBuffer the bytes it decodes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pedidos {

// Bytes of body capacity beyond the connections' own allowances.
// Thread-safe and lock-free: any connection's thread takes and gives back.
class BodyMemoryBudget {
 public:
  explicit BodyMemoryBudget(std::uint64_t limit) : limit_(limit) {}
  BodyMemoryBudget(const BodyMemoryBudget&) = delete;
  BodyMemoryBudget& operator=(const BodyMemoryBudget&) = delete;

  // Takes `bytes` when that many are left; false (and nothing taken) when not.
  [[nodiscard]] bool TryTake(std::uint64_t bytes) noexcept;
  // Gives back bytes taken before.
  void Give(std::uint64_t bytes) noexcept { in_use_.fetch_sub(bytes, std::memory_order_acq_rel); }

  [[nodiscard]] std::uint64_t InUse() const noexcept {
    return in_use_.load(std::memory_order_relaxed);
  }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> in_use_{0};
};

// The body of one request, decoded, as it arrives. Owned by one connection
// and used by one thread at a time; gives back what it took from the budget
// when cleared or destroyed.
class BodyBuffer {
 public:
  // `allowance`: capacity that never comes from `budget`.
  BodyBuffer(BodyMemoryBudget& budget, std::size_t allowance)
      : budget_(budget), allowance_(allowance) {}
  ~BodyBuffer() { Release(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Makes room for more bytes when none is left, for a body that will hold
  // at most `expected` bytes (its Content-Length, else the largest body
  // allowed): the allowance first, then twice the capacity, at least 64 KiB
  // more, never beyond `expected`. Capacity beyond the allowance is taken
  // from the budget before it is allocated. Returns false, changing nothing,
  // when the budget cannot give it or `expected` leaves no room; the bytes
  // kept stay valid. Throws std::bad_alloc like new.
  [[nodiscard]] bool MakeRoom(std::uint64_t expected);

  // Where the next bytes go, and how many fit; Commit counts those written.
  [[nodiscard]] char* space() { return reinterpret_cast<char*>(data_.get()) + size_; }
  [[nodiscard]] std::size_t space_size() const { return capacity_ - size_; }
  void Commit(std::size_t bytes) { size_ += bytes; }

  // The body so far; never null (an empty body points at a static byte).
  [[nodiscard]] unsigned char* data();
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Empties the buffer for the next request. A block within the allowance
  // is kept for it; a larger one is freed and its capacity given back.
  void Clear();

 private:
  [[nodiscard]] std::uint64_t FromBudget(std::size_t capacity) const {
    return capacity > allowance_ ? capacity - allowance_ : 0;
  }
  void Release();

  BodyMemoryBudget& budget_;
  const std::size_t allowance_;
  // From malloc, grown with realloc: a block of 1 MiB or more is mapped of
  // its own (the front end sets glibc's threshold there), and realloc then
  // moves its pages instead of copying its bytes.
  struct Free {
    void operator()(unsigned char* p) const noexcept;
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pedidos
