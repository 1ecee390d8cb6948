#include "data/firebird_client.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pedidos::firebird {
namespace {

using Clock = std::chrono::steady_clock;

// What the watchdog sees of one thread: when its outermost Status began (0
// while it has none) and, once the watchdog closed one of its attachments
// during that call sequence, the limit that was exceeded (0 otherwise). Only
// the thread itself touches `depth`.
struct ThreadCalls {
  std::atomic<std::int64_t> started{0};
  std::atomic<std::int64_t> exceeded_limit_ms{0};
  int depth = 0;
};

std::int64_t Ticks(Clock::time_point at) {
  // Never 0, which means "no call": the steady clock counts from boot.
  return std::max<std::int64_t>(1, at.time_since_epoch().count());
}

// The calling thread's ThreadCalls, shared with the watches it created. The
// plain pointer and flag have no destructor, so a Status made while the
// thread's objects are being destroyed finds them still readable (and gets no
// tracking).
thread_local ThreadCalls* current_calls = nullptr;
thread_local bool current_calls_gone = false;

struct ThreadCallsOwner {
  std::shared_ptr<ThreadCalls> calls = std::make_shared<ThreadCalls>();
  ThreadCallsOwner() { current_calls = calls.get(); }
  ~ThreadCallsOwner() {
    current_calls = nullptr;
    current_calls_gone = true;
  }
};

std::shared_ptr<ThreadCalls> SharedThreadCalls() {
  if (current_calls_gone) return nullptr;
  thread_local ThreadCallsOwner owner;
  return owner.calls;
}

ThreadCalls* CurrentThreadCalls() {
  if (current_calls == nullptr && !current_calls_gone) static_cast<void>(SharedThreadCalls());
  return current_calls;
}

std::string LimitText(std::int64_t milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

// The one watchdog thread of the process and the attachments it watches.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static Watchdog watchdog;
    return watchdog;
  }

  std::uint64_t Add(Firebird::IAttachment* attachment, std::shared_ptr<ThreadCalls> calls,
                    std::chrono::milliseconds limit) {
    attachment->addRef();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        attachment->release();
        throw;
      }
    }
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{attachment, std::move(calls), limit, false});
    wake_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) noexcept {
    Firebird::IAttachment* attachment = nullptr;
    {
      // Waits for an abort in progress on this attachment to end.
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = entries_.find(id);
      if (found == entries_.end()) return;
      attachment = found->second.attachment;
      entries_.erase(found);
    }
    attachment->release();
  }

  bool Fired(std::uint64_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.fired;
  }

 private:
  struct Entry {
    Firebird::IAttachment* attachment;  // a reference of the watch's own
    std::shared_ptr<ThreadCalls> calls;
    std::chrono::milliseconds limit;
    bool fired;
  };

  Watchdog() = default;
  // At exit or unload. Attachments still watched then belong to connections
  // that were never closed; they are left alone, since the client library
  // may already be shut down.
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      // A call that starts after `now` cannot run out before now + limit, so
      // the watchdog sleeps until the earliest deadline it can know of.
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, entry] : entries_) {
        if (entry.fired) continue;
        next = std::min(next, now + entry.limit);
        const std::int64_t started = entry.calls->started.load();
        if (started == 0) continue;
        const Clock::time_point deadline =
            Clock::time_point(Clock::duration(started)) + entry.limit;
        if (deadline > now) {
          next = std::min(next, deadline);
          continue;
        }
        entry.calls->exceeded_limit_ms.store(entry.limit.count());
        Abort(entry.attachment);
        entry.fired = true;
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  // Closes the attachment's connection from this side; the thread waiting in
  // it gets its call back with a connection error.
  static void Abort(Firebird::IAttachment* attachment) noexcept {
    Firebird::IStatus* status = Master()->getStatus();
    Firebird::CheckStatusWrapper wrapper(status);
    attachment->cancelOperation(&wrapper, fb_cancel_abort);
    status->dispose();
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// The first error code and the SQL code of a failed status vector.
void ErrorCodes(Firebird::IStatus* status, std::int32_t& sql_code, std::int64_t& error_code,
                bool& update_conflict) {
  const intptr_t* vector = status->getErrors();
  error_code = 0;
  update_conflict = false;
  for (const intptr_t* p = vector; *p != isc_arg_end;) {
    if (p[0] == isc_arg_gds && error_code == 0) error_code = p[1];
    if (p[0] == isc_arg_gds && p[1] == isc_update_conflict) update_conflict = true;
    // Every argument except the string with a length takes two slots.
    p += p[0] == isc_arg_cstring ? 3 : 2;
  }
  sql_code = isc_sqlcode(vector);
}

}  // namespace

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Status::Status() : status_(Master()->getStatus()), wrapper_(status_) {
  if (ThreadCalls* calls = CurrentThreadCalls(); calls != nullptr && calls->depth++ == 0) {
    calls->started.store(Ticks(Clock::now()));
  }
}

Status::~Status() {
  status_->dispose();
  if (ThreadCalls* calls = CurrentThreadCalls(); calls != nullptr && --calls->depth == 0) {
    calls->started.store(0);
    calls->exceeded_limit_ms.store(0);
  }
}

bool Status::Failed() const {
  return (status_->getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

std::string Status::ErrorText() { return Failed() ? FormatStatus(status_) : std::string(); }

void Status::Check() {
  if (!Failed()) return;
  std::int32_t sql_code = 0;
  std::int64_t error_code = 0;
  bool update_conflict = false;
  ErrorCodes(status_, sql_code, error_code, update_conflict);
  std::string message = FormatStatus(status_);
  if (const ThreadCalls* calls = CurrentThreadCalls(); calls != nullptr) {
    if (const std::int64_t limit = calls->exceeded_limit_ms.load(); limit != 0) {
      message = "The database server did not answer within " + LimitText(limit) + ": " + message;
    }
  }
  wrapper_.init();
  throw EFirebirdError(message, sql_code, error_code, update_conflict);
}

std::string FormatStatus(Firebird::IStatus* status) {
  char buffer[4096];
  const unsigned length = Master()->getUtilInterface()->formatStatus(buffer, sizeof buffer, status);
  std::string text(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

AttachmentWatch::AttachmentWatch(Firebird::IAttachment* attachment,
                                 std::chrono::milliseconds limit) {
  std::shared_ptr<ThreadCalls> calls = SharedThreadCalls();
  if (attachment == nullptr || calls == nullptr) return;
  id_ = Watchdog::Instance().Add(attachment, std::move(calls), limit);
}

AttachmentWatch::~AttachmentWatch() { reset(); }

AttachmentWatch& AttachmentWatch::operator=(AttachmentWatch&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void AttachmentWatch::reset() noexcept {
  if (id_ == 0) return;
  Watchdog::Instance().Remove(std::exchange(id_, 0));
}

bool AttachmentWatch::fired() const { return id_ != 0 && Watchdog::Instance().Fired(id_); }

}  // namespace pedidos::firebird
