// A bound on log lines: a burst of `burst` lines, then `per_second` lines a
// second. A client that makes every one of its requests fail can then not
// fill the disk of the journal with error lines; the lines held back are
// counted and reported in one line per second.
//
// Thread-safe without a lock (every worker that fails a request asks it):
// the cell-rate form of a token bucket, with the time at which the bucket
// would be full again as its one atomic state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace pedidos {

class LineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LineRateLimit(std::uint32_t burst, std::uint32_t per_second)
      : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)).count() / per_second),
        tolerance_(interval_ * (static_cast<std::int64_t>(burst) - 1)) {}

  struct Decision {
    bool write = false;
    // When `write`: lines held back since the last report, to be reported
    // before this line (0: nothing to report). At most one report a second.
    std::uint64_t held_back = 0;
  };

  Decision Admit(Clock::time_point when) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    Decision decision;
    std::int64_t full_at = full_at_.load(std::memory_order_relaxed);
    for (;;) {
      const std::int64_t from = full_at == kNever || full_at < now ? now : full_at;
      if (full_at != kNever && full_at - tolerance_ > now) {
        held_back_.fetch_add(1, std::memory_order_relaxed);
        return decision;
      }
      if (full_at_.compare_exchange_weak(full_at, from + interval_, std::memory_order_relaxed))
        break;
    }
    decision.write = true;
    std::int64_t reported = last_report_.load(std::memory_order_relaxed);
    if (reported == kNever) {
      last_report_.compare_exchange_strong(reported, now, std::memory_order_relaxed);
      return decision;
    }
    if (held_back_.load(std::memory_order_relaxed) > 0 && now - reported >= kReportInterval &&
        last_report_.compare_exchange_strong(reported, now, std::memory_order_relaxed)) {
      decision.held_back = held_back_.exchange(0, std::memory_order_relaxed);
    }
    return decision;
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kReportInterval = 1'000'000'000;

  const std::int64_t interval_;   // nanoseconds a line earns back
  const std::int64_t tolerance_;  // how far ahead of now the bucket may run
  std::atomic<std::int64_t> full_at_{kNever};
  std::atomic<std::int64_t> last_report_{kNever};
  std::atomic<std::uint64_t> held_back_{0};
};

}  // namespace pedidos
