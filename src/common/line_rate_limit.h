// A token bucket for log lines: a burst of `burst` lines, then `per_second`
// lines a second. A client that makes every one of its requests fail can
// then not fill the disk of the journal with error lines; the lines held
// back are counted and reported in one line per second. Not thread-safe on
// its own; the error log guards it with a mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace pedidos {

class LineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LineRateLimit(std::uint32_t burst, std::uint32_t per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  struct Decision {
    bool write = false;
    // When `write`: lines held back since the last report, to be reported
    // before this line (0: nothing to report). At most one report a second.
    std::uint64_t held_back = 0;
  };

  Decision Admit(Clock::time_point now) {
    if (!started_) {
      started_ = true;
      last_refill_ = last_report_ = now;
    }
    if (now > last_refill_) {
      const double seconds = std::chrono::duration<double>(now - last_refill_).count();
      tokens_ = std::min<double>(burst_, tokens_ + seconds * per_second_);
      last_refill_ = now;
    }
    Decision decision;
    if (tokens_ < 1) {
      ++held_back_;
      return decision;
    }
    tokens_ -= 1;
    decision.write = true;
    if (held_back_ > 0 && now - last_report_ >= std::chrono::seconds(1)) {
      decision.held_back = held_back_;
      held_back_ = 0;
      last_report_ = now;
    }
    return decision;
  }

 private:
  const std::uint32_t burst_;
  const std::uint32_t per_second_;
  double tokens_;
  bool started_ = false;
  Clock::time_point last_refill_{}, last_report_{};
  std::uint64_t held_back_ = 0;
};

}  // namespace pedidos
