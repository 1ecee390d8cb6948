/*
 * Repeats a check on one background thread and publishes each outcome under the mutex, where
 * Current weighs it by age; Stop only flags and wakes that thread, the destructor also joins it.
 */
#include "frontend/readiness.h"

#include <utility>

namespace pedidos {

ReadinessProbe::ReadinessProbe(Check check, Clock::duration interval, Clock::duration stale_after)
    : check_(std::move(check)),
      interval_(interval),
      stale_after_(stale_after),
      started_at_(Clock::now()),
      thread_([this] { Run(); }) {}

ReadinessProbe::~ReadinessProbe() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void ReadinessProbe::Stop() {
  {
    // Without the lock, Run could test the flag, miss the notify and sleep a whole interval.
    const MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

ReadinessProbe::State ReadinessProbe::Current() const {
  const MutexLock lock(mutex_);
  // Read after locking, so that no stored answer is later than now.
  const Clock::time_point now = Clock::now();
  const auto seconds = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  if (!answered_) {
    return {false, "the first check of the database has not answered yet (" +
                       seconds(now - started_at_) + " s)"};
  }
  // Age spans the wait and the next check: with interval 5 s and limit 12 s, that check has 7 s.
  if (now - answered_at_ > stale_after_) {
    return {false, "the last check answered " + seconds(now - answered_at_) +
                       " s ago; the next one has not"};
  }
  if (!healthy_) return {false, reason_};
  return {true, {}};
}

void ReadinessProbe::Run() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    lock.Unlock();
    std::string reason;
    bool healthy = false;
    try {
      // A throw leaves healthy false; escaping the thread, it would terminate the process.
      healthy = check_(reason);
    } catch (const std::exception& error) {
      reason = error.what();
    } catch (...) {
      reason = "the check failed";
    }
    lock.Lock();
    answered_ = true;
    healthy_ = healthy;
    reason_ = std::move(reason);
    answered_at_ = Clock::now();
    lock.WaitFor(wake_, interval_, [this]() REQUIRES(mutex_) { return stopping_; });
  }
}

}  // namespace pedidos
