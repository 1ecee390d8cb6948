// AttachmentPool: the attachments an instance of the service keeps open to its
// database, so that a connection (an orders data module, a database step) takes
// one that is open already instead of attaching.
//
// With a capacity of N > 0 the pool keeps up to N attachments. A connection
// that opens takes the one most recently handed back (or attaches a new one
// while fewer than N exist, or waits for one to come back) and hands it back
// when it closes, with no transaction and no cursor of its own left open: the
// connection ends them first, as it always does when it closes. An
// attachment goes back into the pool only when the connection found nothing
// wrong with it: not after its bound on database work ran out, not after a
// failure that showed the connection itself broken, nor after a clean-up
// call failed (firebird::AttachmentWatch::reusable); such an attachment is
// detached instead. A kept attachment that the server dropped meanwhile (a
// restarted server) is found out at the first call of the next connection,
// before any statement, and replaced by another (see SqlConnection::Open).
// Each attachment keeps up to kStatementsPerAttachment prepared statements by
// their text, freed with it.
//
// A connection whose thread already holds every attachment in use (a
// MontaPedidos holds the assembly lock's, the scan's and a step's at once)
// never waits for one of its own: it gets an extra attachment, past the
// capacity, detached again when it closes. Any other connection waits at
// most its connection's answer timeout for an attachment (unbounded when
// that is zero) and then fails with EDatabaseError "No kept database
// attachment came free within N s (KeptAttachments = C)".
//
// With a capacity of 0 the pool keeps nothing: every connection attaches and
// detaches again, as without a pool; the pool then only counts.
//
// Thread-safe. The pool must outlive every connection that uses it (the
// connection settings that name it hold it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics_text.h"
#include "common/mutex.h"
#include "data/sql_connection.h"

namespace pedidos {

struct DatabaseAttachment;

class AttachmentPool {
 public:
  // Prepared statements kept per attachment.
  static constexpr std::size_t kStatementsPerAttachment = 32;

  // Keeps up to `capacity` attachments to the database of `settings` (the
  // pool that `settings` itself names, if any, plays no part).
  AttachmentPool(ConnectionSettings settings, std::size_t capacity);
  // Detaches the attachments kept. Never throws.
  ~AttachmentPool();
  AttachmentPool(const AttachmentPool&) = delete;
  AttachmentPool& operator=(const AttachmentPool&) = delete;

  // True when the pool keeps attachments (capacity above 0).
  [[nodiscard]] bool keeps() const { return capacity_ > 0; }
  // True when a connection with `settings` may take its attachments here:
  // the same database, user, password and role.
  [[nodiscard]] bool Serves(const ConnectionSettings& settings) const;

  struct Counts {
    std::size_t idle = 0;                   // kept, waiting for a connection
    std::size_t busy = 0;                   // held by connections (extra ones included)
    std::uint64_t attaches = 0;             // attachments made, from the first on
    std::uint64_t statements_prepared = 0;  // by connections on this pool's attachments
    std::uint64_t statements_reused = 0;    // taken from an attachment's kept ones
  };
  [[nodiscard]] Counts counts() const;

  // The metrics pedidos_db_attachments{state="idle"|"busy"},
  // pedidos_db_attaches_total and pedidos_db_attachment_wait_seconds, in the
  // Prometheus text format.
  void AppendMetrics(std::string& out) const;

  // Detaches the idle attachments now; later ones are kept as before. Never
  // throws.
  void DetachIdle() noexcept;
  // Detaches the idle attachments now and keeps none from here on: those in
  // use are detached when they come back. For the end of the service, before
  // the database client shuts down. Never throws.
  void Close() noexcept;

 private:
  friend class SqlConnection;
  friend class SqlQuery;

  // An attachment for a connection of the calling thread, waiting at most
  // `wait_bound` (zero: no bound) while every kept attachment is in use.
  // Fails with the attach's error, or with EDatabaseError when the wait runs
  // out.
  [[nodiscard]] std::unique_ptr<DatabaseAttachment> Take(std::chrono::milliseconds wait_bound);
  // Takes back an attachment from Take: kept when `reusable` and there is
  // room, else detached. Never throws.
  void Give(std::unique_ptr<DatabaseAttachment> attachment, bool reusable) noexcept;
  void CountStatement(bool reused) noexcept;

  // Fixed after construction.
  const ConnectionSettings settings_;
  const std::size_t capacity_;

  mutable Mutex mutex_;  // guards what follows
  std::condition_variable returned_;
  // Most recently handed back last.
  std::vector<std::unique_ptr<DatabaseAttachment>> idle_ GUARDED_BY(mutex_);
  std::size_t kept_busy_ GUARDED_BY(mutex_) = 0;  // attachments of the capacity held by connections
  std::size_t extra_busy_ GUARDED_BY(mutex_) = 0;  // extra attachments held by connections
  std::vector<std::thread::id> holders_ GUARDED_BY(mutex_);  // the thread of each kept one in use
  bool closed_ GUARDED_BY(mutex_) = false;

  // Counters and the histogram are updated without the lock.
  std::atomic<std::uint64_t> attaches_{0};
  std::atomic<std::uint64_t> statements_prepared_{0};
  std::atomic<std::uint64_t> statements_reused_{0};
  DurationHistogram wait_;
};

}  // namespace pedidos
