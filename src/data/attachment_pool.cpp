/*
 * Hands out database attachments to connections and takes them back, with a small cache of
 * prepared statements on each. Take reuses an idle attachment, attaches a new one or waits, and
 * Give returns it to the idle list or detaches it. The mutex guards the list, the busy counts and
 * the holding threads, while attaching and detaching run outside it so that a slow server does not
 * block other callers. Close comes last and turns every later return into a detach.
 */
#include "data/attachment_pool.h"

#include <algorithm>

#include "data/db_error.h"
#include "data/internal/database_attachment.h"
#include "data/internal/firebird_client.h"

namespace pedidos {
namespace {

using Clock = std::chrono::steady_clock;

// "N s" for whole seconds, else "N ms".
std::string DurationWithUnitText(std::chrono::milliseconds limit) {
  // 2000 ms reads "2 s", while 1500 ms stays "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

void FreeStatement(firebird::Ref<Firebird::IStatement>& statement,
                   const firebird::AttachmentWatch& watch) noexcept {
  if (!statement) return;
  try {
    firebird::Status status(watch, firebird::Status::Use::kCleanup);
    statement->free(status.get());
    // A successful free also releases the interface, so the reference is given up without
    // releasing it again. After a failure the reset below drops it.
    if (!status.Failed()) static_cast<void>(statement.release());
  } catch (...) {
  }
  statement.reset();
}

firebird::Ref<Firebird::IStatement> StatementCache::Take(std::string_view sql) {
  const auto found = by_sql_.find(sql);
  if (found == by_sql_.end()) return {};
  const Entries::iterator entry = found->second;
  // The index goes first because its key is a view of the text inside the entry. The statement
  // leaves the cache while in use, so a second query with the same text finds nothing and cannot
  // share it.
  by_sql_.erase(found);
  firebird::Ref<Firebird::IStatement> statement = std::move(entry->statement);
  entries_.erase(entry);
  return statement;
}

void StatementCache::Keep(std::string sql, firebird::Ref<Firebird::IStatement> statement,
                          const firebird::AttachmentWatch& watch) noexcept {
  if (!statement) return;
  if (capacity_ == 0) {
    FreeStatement(statement, watch);
    return;
  }
  try {
    entries_.push_front(Entry{std::move(sql), std::move(statement)});
    try {
      // The key views the text stored in the entry, not the caller's string, so it lives as long
      // as the entry. If indexing fails, the entry could never be found again and is freed.
      by_sql_.emplace(std::string_view(entries_.front().sql), entries_.begin());
    } catch (...) {
      FreeStatement(entries_.front().statement, watch);
      entries_.pop_front();
      return;
    }
  } catch (...) {
    FreeStatement(statement, watch);
    return;
  }
  while (entries_.size() > capacity_) {
    // New entries join at the front, so the back holds the one kept longest ago. With a capacity
    // of 32, keeping a 33rd frees that one.
    const Entries::iterator oldest = std::prev(entries_.end());
    FreeStatement(oldest->statement, watch);
    Erase(oldest);
  }
}

void StatementCache::Erase(Entries::iterator entry) noexcept {
  const auto [first, last] = by_sql_.equal_range(std::string_view(entry->sql));
  for (auto it = first; it != last; ++it) {
    // Comparing iterators, not just texts, removes exactly this entry even if another has the same
    // text.
    if (it->second == entry) {
      by_sql_.erase(it);
      break;
    }
  }
  entries_.erase(entry);
}

void StatementCache::Clear(const firebird::AttachmentWatch& watch) noexcept {
  for (Entry& entry : entries_) FreeStatement(entry.statement, watch);
  by_sql_.clear();
  entries_.clear();
}

void Detach(DatabaseAttachment& attachment) noexcept {
  // Statements are freed while their attachment is still open.
  attachment.statements.Clear(firebird::AttachmentWatch());
  if (!attachment.handle) return;
  try {
    firebird::Status status;
    attachment.handle->detach(status.get());
    if (!status.Failed()) static_cast<void>(attachment.handle.release());
  } catch (...) {
  }
  attachment.handle.reset();
}

AttachmentPool::AttachmentPool(ConnectionSettings settings, std::size_t capacity)
    : settings_([&] {
        // Settings that name a pool hold it, so keeping that reference here would let the pool
        // keep itself alive.
        settings.attachments.reset();
        return std::move(settings);
      }()),
      capacity_(capacity) {}

AttachmentPool::~AttachmentPool() { Close(); }

bool AttachmentPool::Serves(const ConnectionSettings& settings) const {
  return settings.database == settings_.database && settings.user_name == settings_.user_name &&
         settings.password == settings_.password && settings.role_name == settings_.role_name;
}

std::unique_ptr<DatabaseAttachment> AttachmentPool::Take(std::chrono::milliseconds wait_bound) {
  const Clock::time_point started = Clock::now();
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(mutex_);
  bool extra = false;
  for (;;) {
    if (!idle_.empty()) {
      // Idle plus kept busy attachments never exceed the capacity: this branch moves one from the
      // first group to the second, and a new one is made only when none is idle and a place is
      // free.
      std::unique_ptr<DatabaseAttachment> attachment = std::move(idle_.back());
      idle_.pop_back();
      ++kept_busy_;
      holders_.push_back(self);
      attachment->holder = self;
      lock.Unlock();
      wait_.Observe(Clock::now() - started);
      return attachment;
    }
    if (capacity_ == 0 || closed_ || kept_busy_ < capacity_) break;
    // Every kept attachment in use: by this very thread too, it would wait
    // for itself.
    if (static_cast<std::size_t>(std::count(holders_.begin(), holders_.end(), self)) ==
        kept_busy_) {
      // With capacity 3, a thread holding all three gets an extra one. Holding two, it waits,
      // since another thread can return the third.
      extra = true;
      break;
    }
    const auto free = [&]() REQUIRES(mutex_) {
      // Closing also ends the wait: the loop then leaves with an extra attachment instead of
      // waiting for a return to the pool.
      return !idle_.empty() || kept_busy_ < capacity_ || closed_;
    };
    if (wait_bound.count() <= 0) {
      lock.Wait(returned_, free);
    } else if (!lock.WaitUntil(returned_, started + wait_bound, free)) {
      // Nothing has been counted for this caller yet, so there is nothing to undo. The deadline
      // runs from the start of Take, so waking up and losing the attachment to another thread does
      // not extend it.
      throw EDatabaseError("No kept database attachment came free within " +
                           DurationWithUnitText(wait_bound) +
                           " (KeptAttachments = " + std::to_string(capacity_) + ")");
    }
  }
  // A new attachment: one of the capacity (its place taken now, so that the
  // attach runs without the lock), or an extra one.
  const bool kept = capacity_ > 0 && !closed_ && !extra;
  if (kept) {
    ++kept_busy_;
    holders_.push_back(self);
  } else {
    ++extra_busy_;
  }
  lock.Unlock();
  // Observed before attaching, so the histogram holds waiting time and not the cost of the attach.
  if (capacity_ > 0) wait_.Observe(Clock::now() - started);
  std::unique_ptr<DatabaseAttachment> attachment;
  try {
    // An extra attachment caches no statements, as it is detached on return.
    attachment = Attach(settings_, kept ? kStatementsPerAttachment : 0);
  } catch (...) {
    // A failed attach gives its place back and wakes a waiter, who may now try. Only one entry of
    // this thread is erased, because it may hold other attachments.
    lock.Lock();
    if (kept) {
      --kept_busy_;
      holders_.erase(std::find(holders_.begin(), holders_.end(), self));
    } else {
      --extra_busy_;
    }
    lock.Unlock();
    returned_.notify_one();
    throw;
  }
  attaches_.fetch_add(1, std::memory_order_relaxed);
  attachment->extra = !kept;
  attachment->holder = self;
  return attachment;
}

void AttachmentPool::Give(std::unique_ptr<DatabaseAttachment> attachment, bool reusable) noexcept {
  if (!attachment) return;
  MutexLock lock(mutex_);
  if (attachment->extra) {
    --extra_busy_;
  } else {
    --kept_busy_;
    // Looks up the thread recorded by Take, not the calling one, so a return from another thread
    // still clears the right entry.
    const auto holder = std::find(holders_.begin(), holders_.end(), attachment->holder);
    if (holder != holders_.end()) holders_.erase(holder);
    if (reusable && !closed_ && attachment->handle) {
      attachment->served_before = true;
      attachment->holder = std::thread::id();
      try {
        // If growing the list throws, the pointer has not been moved from, so the attachment is
        // still here to be detached.
        idle_.push_back(std::move(attachment));
      } catch (...) {
        // No room to keep it: detached below.
      }
    }
  }
  lock.Unlock();
  // Worth a wake-up even when the attachment is not kept, since its place is free for a new one.
  returned_.notify_one();
  if (attachment) Detach(*attachment);
}

void AttachmentPool::CountStatement(bool reused) noexcept {
  (reused ? statements_reused_ : statements_prepared_).fetch_add(1, std::memory_order_relaxed);
}

AttachmentPool::Counts AttachmentPool::counts() const {
  Counts counts;
  {
    // Idle and busy are read under one lock and so agree with each other. The counters are read
    // separately and may be slightly newer.
    const MutexLock lock(mutex_);
    counts.idle = idle_.size();
    counts.busy = kept_busy_ + extra_busy_;
  }
  counts.attaches = attaches_.load(std::memory_order_relaxed);
  counts.statements_prepared = statements_prepared_.load(std::memory_order_relaxed);
  counts.statements_reused = statements_reused_.load(std::memory_order_relaxed);
  return counts;
}

void AttachmentPool::AppendMetrics(std::string& out) const {
  const Counts now = counts();
  AppendMetricHeader(out, "pedidos_db_attachments", "gauge",
                     "Database attachments of the service, idle (kept for the next call) or busy.");
  AppendSample(out, "pedidos_db_attachments", "state=\"idle\"", now.idle);
  AppendSample(out, "pedidos_db_attachments", "state=\"busy\"", now.busy);
  AppendMetricHeader(out, "pedidos_db_attaches_total", "counter",
                     "Attachments the service made to its database.");
  AppendSample(out, "pedidos_db_attaches_total", "", now.attaches);
  AppendMetricHeader(out, "pedidos_db_attachment_wait_seconds", "histogram",
                     "Time a call waited for one of the kept attachments (KeptAttachments).");
  wait_.AppendTo(out, "pedidos_db_attachment_wait_seconds", "");
}

void AttachmentPool::DetachIdle() noexcept {
  std::vector<std::unique_ptr<DatabaseAttachment>> idle;
  {
    const MutexLock lock(mutex_);
    // Swapping empties the list under the lock, and the slow detaching follows without it.
    idle.swap(idle_);
  }
  returned_.notify_all();
  for (auto& attachment : idle) Detach(*attachment);
}

void AttachmentPool::Close() noexcept {
  {
    const MutexLock lock(mutex_);
    // Set before the idle ones are detached, so that an attachment returned in between is not
    // kept. The notify_all in DetachIdle then wakes the waiters, who see the flag.
    closed_ = true;
  }
  DetachIdle();
}

}  // namespace pedidos
