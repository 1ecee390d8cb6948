#include "data/internal/firebird_client.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace pedidos::firebird {
namespace {

using Clock = std::chrono::steady_clock;

// How often, at most, the watchdog wakes for a watch that is not in a call
// and is close to its bound: a call that begins later is met this much late
// at worst.
constexpr Clock::duration kShortestSleep = std::chrono::milliseconds(10);

// The text of a call refused on an expired watch, after the prefix.
constexpr std::string_view kRefused =
    "operation not sent: the connection has used up its time for database work";

std::string LimitText(Clock::duration limit) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

std::string TimeoutPrefix(Clock::duration limit) {
  return "The database server did not answer within " + LimitText(limit) + ": ";
}

}  // namespace

// What the watchdog and the connection's thread share of one watch. The
// settings are fixed; the rest is guarded by `mutex`, which is never held
// during a call into the client library.
struct CallClock {
  CallClock(Clock::duration budget_in, Clock::duration cancel_timeout_in, bool server_in,
            Clock::duration probe_limit_in)
      : budget(budget_in),
        cancel_timeout(cancel_timeout_in),
        server(server_in),
        probe_limit(probe_limit_in),
        probing(probe_limit_in > Clock::duration::zero()) {}

  const Clock::duration budget;  // zero: unbounded
  const Clock::duration cancel_timeout;
  const bool server;
  const Clock::duration probe_limit;  // zero: the first call is not bounded apart

  Mutex mutex;
  int depth GUARDED_BY(mutex) = 0;                   // Statuses alive
  Clock::time_point call_started GUARDED_BY(mutex);  // of the outermost one, while depth > 0
  Clock::duration used GUARDED_BY(mutex){0};         // of the call sequences that have ended
  bool expired GUARDED_BY(mutex) = false;
  Clock::time_point expired_at GUARDED_BY(mutex);
  bool aborted GUARDED_BY(mutex) = false;
  bool probing GUARDED_BY(mutex);        // the first call is bounded by probe_limit
  bool unfit GUARDED_BY(mutex) = false;  // the attachment is not to serve another connection
};

namespace {

// The one watchdog thread of the process and the attachments it watches.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static Watchdog watchdog;
    return watchdog;
  }

  std::uint64_t Add(Firebird::IAttachment* attachment, std::shared_ptr<CallClock> clock) {
    bool probing = false;
    {
      // The watch is not shared yet; its lock is taken all the same, as for
      // every other read of its state (and before the watchdog's own, the
      // order Run keeps).
      const MutexLock clock_lock(clock->mutex);
      probing = clock->probing;
    }
    attachment->addRef();
    const MutexLock lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        attachment->release();
        throw;
      }
    }
    const std::uint64_t id = next_id_++;
    // The earliest moment anything can become due for a watch that is not
    // in a call yet; the watchdog needs waking only when it sleeps past it.
    Clock::time_point earliest = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    if (clock->budget > Clock::duration::zero()) earliest = now + clock->budget;
    if (probing) earliest = std::min(earliest, now + clock->probe_limit);
    entries_.emplace(id, Entry{attachment, std::move(clock)});
    if (earliest < wake_at_) wake_.notify_one();
    return id;
  }

  void Remove(std::uint64_t id) noexcept {
    Firebird::IAttachment* attachment = nullptr;
    {
      const MutexLock lock(mutex_);
      const auto found = entries_.find(id);
      if (found == entries_.end()) return;
      attachment = found->second.attachment;
      entries_.erase(found);
    }
    attachment->release();
  }

 private:
  struct Entry {
    Firebird::IAttachment* attachment;  // a reference of the watch's own
    std::shared_ptr<CallClock> clock;
  };
  struct Action {
    Firebird::IAttachment* attachment;  // a reference of the action's own
    int kind;                           // fb_cancel_raise or fb_cancel_abort
  };

  Watchdog() = default;
  // At exit or unload. Attachments still watched then belong to connections
  // that were never closed; they are left alone, since the client library
  // may already be shut down.
  ~Watchdog() {
    {
      const MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // What is due for one watch at `now`; lowers `next` to the earliest moment
  // something can become due for it.
  static std::optional<int> Due(CallClock& clock, Clock::time_point now, Clock::time_point& next) {
    const MutexLock lock(clock.mutex);
    if (clock.aborted) return std::nullopt;
    if (clock.probing) {
      if (clock.depth == 0) {
        // A first call that begins later is met this much late at worst.
        next = std::min(next, now + std::max(clock.probe_limit, kShortestSleep));
      } else {
        const Clock::time_point give_up = clock.call_started + clock.probe_limit;
        if (give_up <= now) {
          clock.aborted = true;
          clock.unfit = true;
          return fb_cancel_abort;
        }
        next = std::min(next, give_up);
      }
    }
    if (clock.budget <= Clock::duration::zero()) return std::nullopt;
    if (!clock.expired) {
      // The budget runs down only inside calls: a call that begins after
      // `now` cannot use it up before now + what is left.
      const Clock::duration left = clock.budget - clock.used;
      if (clock.depth == 0) {
        // A budget already used up is met by the next call itself.
        if (left > Clock::duration::zero()) {
          next = std::min(next, now + std::max(left, kShortestSleep));
        }
        return std::nullopt;
      }
      const Clock::time_point deadline = clock.call_started + left;
      if (deadline > now) {
        next = std::min(next, deadline);
        return std::nullopt;
      }
      clock.expired = true;
      clock.expired_at = now;
      if (clock.server) next = std::min(next, now + clock.cancel_timeout);
      return fb_cancel_raise;
    }
    if (!clock.server) return std::nullopt;
    if (clock.depth == 0) {
      next = std::min(next, now + std::max(clock.cancel_timeout, kShortestSleep));
      return std::nullopt;
    }
    const Clock::time_point give_up =
        std::max(clock.call_started, clock.expired_at) + clock.cancel_timeout;
    if (give_up > now) {
      next = std::min(next, give_up);
      return std::nullopt;
    }
    clock.aborted = true;
    return fb_cancel_abort;
  }

  void Run() {
    MutexLock lock(mutex_);
    std::vector<Action> actions;
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, entry] : entries_) {
        if (const std::optional<int> kind = Due(*entry.clock, now, next)) {
          entry.attachment->addRef();
          actions.push_back(Action{entry.attachment, *kind});
        }
      }
      if (!actions.empty()) {
        // Outside the lock, so that watches come and go meanwhile; each
        // action holds its own reference to the attachment.
        lock.Unlock();
        for (const Action& action : actions) {
          Cancel(action.attachment, action.kind);
          action.attachment->release();
        }
        actions.clear();
        lock.Lock();
        continue;
      }
      wake_at_ = next;
      if (next == Clock::time_point::max()) {
        lock.Wait(wake_);
      } else {
        lock.WaitUntil(wake_, next);
      }
      wake_at_ = Clock::time_point::min();
    }
  }

  // fb_cancel_raise makes the statement running on the attachment fail with
  // "operation was cancelled"; fb_cancel_abort closes the connection from
  // this side, and the thread waiting in it gets its call back with a
  // connection error. Failures (a detached attachment, a closed one) are of
  // no concern here.
  static void Cancel(Firebird::IAttachment* attachment, int kind) noexcept {
    Firebird::IStatus* status = Master()->getStatus();
    Firebird::CheckStatusWrapper wrapper(status);
    attachment->cancelOperation(&wrapper, kind);
    status->dispose();
  }

  Mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  // Until when the watchdog sleeps; min() while it runs (it looks at every
  // watch before it sleeps again).
  Clock::time_point wake_at_ GUARDED_BY(mutex_) = Clock::time_point::min();
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

// The first error code and the SQL code of a failed status vector.
bool IsValueConversionFailure(intptr_t code) {
  switch (code) {
    case isc_convert_error:
    case isc_arith_except:
    case isc_numeric_out_of_range:
    case isc_string_truncation:
    case isc_transliteration_failed:
    case isc_malformed_string:
      return true;
    default:
      return false;
  }
}

void ErrorCodes(Firebird::IStatus* status, std::int32_t& sql_code, std::int64_t& error_code,
                bool& update_conflict, bool& value_not_of_its_type) {
  const intptr_t* vector = status->getErrors();
  error_code = 0;
  update_conflict = false;
  value_not_of_its_type = false;
  for (const intptr_t* p = vector; *p != isc_arg_end;) {
    if (p[0] == isc_arg_gds && error_code == 0) error_code = p[1];
    if (p[0] == isc_arg_gds && p[1] == isc_update_conflict) update_conflict = true;
    if (p[0] == isc_arg_gds && IsValueConversionFailure(p[1])) value_not_of_its_type = true;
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

namespace {

// Enters a call sequence on `clock`'s attachment; refuses work once its
// bound has run out.
std::shared_ptr<CallClock> Enter(const std::shared_ptr<CallClock>& clock, Status::Use use) {
  if (!clock) return nullptr;
  const MutexLock lock(clock->mutex);
  if (clock->budget > Clock::duration::zero() && !clock->expired && clock->depth == 0 &&
      clock->used >= clock->budget) {
    // The last call ended past the bound before the watchdog saw it.
    clock->expired = true;
    clock->expired_at = Clock::now();
  }
  if (clock->expired && use == Status::Use::kWork) {
    const intptr_t vector[] = {isc_arg_gds, isc_cancelled, isc_arg_end};
    throw EAnswerTimeout(TimeoutPrefix(clock->budget) + std::string(kRefused), isc_sqlcode(vector),
                         isc_cancelled);
  }
  if (clock->depth++ == 0) clock->call_started = Clock::now();
  return clock;
}

}  // namespace

namespace {

// Status vectors of the client library, kept per thread for reuse: the
// library allocates each one from a memory pool that every thread of the
// process shares under one lock, and a call on the database goes through
// several of them.
class StatusCache {
 public:
  ~StatusCache() {
    for (Firebird::IStatus* status : kept_) status->dispose();
  }
  Firebird::IStatus* Take() {
    if (kept_.empty()) return Master()->getStatus();
    Firebird::IStatus* status = kept_.back();
    kept_.pop_back();
    return status;
  }
  void Give(Firebird::IStatus* status) noexcept {
    if (kept_.size() < kKept) {
      try {
        status->init();
        kept_.push_back(status);
        return;
      } catch (...) {
      }
    }
    status->dispose();
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::vector<Firebird::IStatus*> kept_;
};

thread_local StatusCache t_statuses;

}  // namespace

Status::Status() : status_(t_statuses.Take()), wrapper_(status_) {}

Status::Status(const AttachmentWatch& watch, Use use)
    : clock_(Enter(watch.clock_, use)), use_(use), status_(t_statuses.Take()), wrapper_(status_) {}

Status::~Status() {
  NoteFailure();
  t_statuses.Give(status_);
  if (clock_) {
    const MutexLock lock(clock_->mutex);
    if (--clock_->depth == 0) clock_->used += Clock::now() - clock_->call_started;
  }
}

bool Status::Failed() const { return (status_->getState() & Firebird::IStatus::STATE_ERRORS) != 0; }

bool Status::FailedWith(std::int64_t error_code) const {
  if (!Failed()) return false;
  const intptr_t* vector = status_->getErrors();
  for (const intptr_t* p = vector; *p != isc_arg_end; p += p[0] == isc_arg_cstring ? 3 : 2) {
    if (p[0] == isc_arg_gds && p[1] == error_code) return true;
  }
  return false;
}

std::string Status::ErrorText() { return Failed() ? FormatStatus(status_) : std::string(); }

bool IsConnectionFailure(std::int64_t error_code) {
  switch (error_code) {
    case isc_network_error:
    case isc_net_connect_err:
    case isc_net_connect_listen_err:
    case isc_net_event_connect_err:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_net_server_shutdown:
    case isc_lost_db_connection:
    case isc_conn_lost:
    case isc_bad_db_handle:
    case isc_bad_trans_handle:
    case isc_req_sync:
    case isc_shutdown:
    case isc_shutinprog:
    case isc_att_shutdown:
    case isc_io_error:
    case isc_unavailable:
    case isc_cancelled:
    case isc_no_priv:
      return true;
    default:
      return false;
  }
}

void Status::NoteFailure() noexcept {
  if (!clock_ || !Failed()) return;
  bool unfit = use_ == Use::kCleanup;
  const intptr_t* vector = status_->getErrors();
  for (const intptr_t* p = vector; !unfit && *p != isc_arg_end;
       p += p[0] == isc_arg_cstring ? 3 : 2) {
    if (p[0] == isc_arg_gds && IsConnectionFailure(p[1])) unfit = true;
  }
  if (!unfit) return;
  const MutexLock lock(clock_->mutex);
  clock_->unfit = true;
}

void Status::Check() {
  if (!Failed()) return;
  NoteFailure();
  std::int32_t sql_code = 0;
  std::int64_t error_code = 0;
  bool update_conflict = false;
  bool value_not_of_its_type = false;
  ErrorCodes(status_, sql_code, error_code, update_conflict, value_not_of_its_type);
  const std::string message = FormatStatus(status_);
  wrapper_.init();
  if (clock_) {
    Clock::duration budget{};
    bool expired = false;
    {
      const MutexLock lock(clock_->mutex);
      expired = clock_->expired;
      budget = clock_->budget;
    }
    if (expired) {
      throw EAnswerTimeout(TimeoutPrefix(budget) + message, sql_code, error_code, update_conflict);
    }
  }
  throw EFirebirdError(message, sql_code, error_code, update_conflict, value_not_of_its_type);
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
                                 std::chrono::milliseconds budget,
                                 std::chrono::milliseconds cancel_timeout, bool server,
                                 std::chrono::milliseconds probe_limit) {
  if (attachment == nullptr) return;
  const bool bounded = budget.count() > 0;
  const bool probed = server && probe_limit.count() > 0;
  auto clock = std::make_shared<CallClock>(
      bounded ? Clock::duration(budget) : Clock::duration::zero(), cancel_timeout, server,
      probed ? Clock::duration(probe_limit) : Clock::duration::zero());
  if (bounded || probed) id_ = Watchdog::Instance().Add(attachment, clock);
  clock_ = std::move(clock);
}

AttachmentWatch::~AttachmentWatch() { reset(); }

AttachmentWatch& AttachmentWatch::operator=(AttachmentWatch&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

void AttachmentWatch::reset() noexcept {
  clock_.reset();
  if (id_ == 0) return;
  Watchdog::Instance().Remove(std::exchange(id_, 0));
}

bool AttachmentWatch::expired() const {
  if (!clock_) return false;
  const MutexLock lock(clock_->mutex);
  return clock_->expired;
}

void AttachmentWatch::EndProbe() noexcept {
  if (!clock_) return;
  const MutexLock lock(clock_->mutex);
  clock_->probing = false;
}

bool AttachmentWatch::reusable() const {
  if (!clock_) return false;
  const MutexLock lock(clock_->mutex);
  return !clock_->expired && !clock_->aborted && !clock_->unfit;
}

}  // namespace pedidos::firebird
