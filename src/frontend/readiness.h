// ReadinessProbe: whether the instance can serve, for load balancers and
// restart scripts: the answer of the metrics listener's /ready.
//
// The extension is asked (ExtensionLibrary::Healthy: for the service
// library, whether its database accepts an attachment) on a thread of this
// probe's own, at once and then every `interval`, since the question may
// block for seconds and must never hold a thread that serves requests or the
// listener's. /ready reads the last answer and never waits: it is "ready"
// when that answer was yes and is not older than `stale_after`, so a check
// that hangs makes the instance not ready once that time has passed. No
// request makes the probe ask more often.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "common/mutex.h"

namespace pedidos {

class ReadinessProbe {
 public:
  using Clock = std::chrono::steady_clock;
  using Check = std::function<bool(std::string& reason)>;

  ReadinessProbe(Check check, Clock::duration interval, Clock::duration stale_after);
  // Stops asking and waits for a check under way to end.
  ~ReadinessProbe();
  ReadinessProbe(const ReadinessProbe&) = delete;
  ReadinessProbe& operator=(const ReadinessProbe&) = delete;

  struct State {
    bool ready = false;
    std::string reason;  // why not, when not ready
  };
  // The last answer as /ready gives it. Thread-safe, never blocks on a check.
  [[nodiscard]] State Current() const;

  // Asks no more; does not wait. Thread-safe.
  void Stop();

 private:
  void Run();

  const Check check_;
  const Clock::duration interval_;
  const Clock::duration stale_after_;
  const Clock::time_point started_at_;
  mutable Mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool answered_ GUARDED_BY(mutex_) = false;  // a check has ended
  bool healthy_ GUARDED_BY(mutex_) = false;   // its answer
  std::string reason_ GUARDED_BY(mutex_);     // its reason, when not healthy
  Clock::time_point answered_at_ GUARDED_BY(mutex_){};
  std::thread thread_;  // last: starts once the rest is there
};

}  // namespace pedidos
