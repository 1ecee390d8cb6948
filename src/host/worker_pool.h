// TISAPIThreadPool: the worker threads that take requests off the server's
// threads.
//
// The server's thread queues a request and returns at once; one of
// WorkerThreadCount workers takes it from a first-in, first-out queue,
// handles it, tells the server that the request is complete
// (ServerSupportFunction with done-with-session) and waits for the next one.
// A request queued by one of the pool's own workers (the server reads a
// connection's next request on the thread that completes the previous one)
// goes to that worker, which takes it when done, unless other requests
// wait: then it goes behind them, like any other.
// The pool starts on the first request, exactly once. Stopping posts one stop
// marker per worker behind whatever is queued, waits at most the stop wait
// (two minutes) for the workers to end, then closes the queue: a worker that
// still runs then ends when it next looks at the queue.
//
// A queued request keeps a slot for the security token of the server thread
// that received it. The front end runs every request under its own identity
// and passes no token, so the slot is always empty and no worker
// impersonates anyone.
//
// Thread safety: Start, Queue and Stop may be called from any thread. The
// start lock guards only the creation of the queue; the queue lock only the
// queue's contents.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/metrics_text.h"
#include "common/mutex.h"
#include "contract/extension_api.h"

namespace pedidos {

class TISAPIThreadPool {
 public:
  static constexpr std::uint8_t kDefaultWorkerThreadCount = 25;
  static constexpr std::chrono::milliseconds kDefaultStopWait{120000};

  // Handles one request on a worker; its status is discarded and any error it
  // raises ends that request only.
  using RequestHandler = std::function<void(ExtensionControlBlock& ecb)>;

  explicit TISAPIThreadPool(RequestHandler handler,
                            std::uint8_t worker_thread_count = kDefaultWorkerThreadCount,
                            std::chrono::milliseconds stop_wait = kDefaultStopWait);
  // Stops the pool (see Stop).
  ~TISAPIThreadPool();
  TISAPIThreadPool(const TISAPIThreadPool&) = delete;
  TISAPIThreadPool& operator=(const TISAPIThreadPool&) = delete;

  // Creates the queue and the workers unless the queue exists. Fails with
  // std::system_error when a thread cannot be created; the queue and the
  // workers created before stay.
  void Start();
  // Queues the request for a worker; false when the pool has no queue
  // (not started, or stopped). Never blocks on a running request.
  [[nodiscard]] bool Queue(ExtensionControlBlock* ecb) noexcept;
  // Posts one stop marker per worker, waits at most the stop wait for them to
  // end, closes the queue and forgets the threads (a worker still running
  // after the wait is detached). Does nothing without a queue.
  void Stop() noexcept;

  [[nodiscard]] bool HasQueue() const;
  [[nodiscard]] std::uint8_t WorkerThreadCount() const { return worker_thread_count_; }

  // Requests queued and not yet taken by a worker, read without a lock.
  [[nodiscard]] std::size_t QueueLength() const noexcept {
    return shared_->waiting.load(std::memory_order_relaxed);
  }
  // How long each request taken so far waited in the queue.
  [[nodiscard]] const DurationHistogram& QueueWait() const noexcept { return shared_->queue_wait; }

 private:
  struct QueuedRequest {
    ExtensionControlBlock* ecb;  // null for a stop marker
    void* token;                 // always null: the front end passes no token
    std::chrono::steady_clock::time_point queued_at;
  };

  // A growable ring buffer, so that queuing does not allocate once the queue
  // has reached its working size.
  class RequestQueue {
   public:
    void Push(const QueuedRequest& request);
    [[nodiscard]] QueuedRequest Pop();
    [[nodiscard]] bool Empty() const { return count_ == 0; }
    void Clear() { head_ = count_ = 0; }

   private:
    std::vector<QueuedRequest> slots_ = std::vector<QueuedRequest>(64);
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  // A counting semaphore on a futex: Release adds counts and wakes as many
  // sleepers, Acquire takes one count or sleeps until there is one.
  class WakeCount {
   public:
    WakeCount() { sem_init(&semaphore_, 0, 0); }
    ~WakeCount() { sem_destroy(&semaphore_); }
    WakeCount(const WakeCount&) = delete;
    WakeCount& operator=(const WakeCount&) = delete;
    void Release(std::ptrdiff_t count = 1) {
      for (std::ptrdiff_t i = 0; i < count; ++i) sem_post(&semaphore_);
    }
    void Acquire() {
      while (sem_wait(&semaphore_) != 0) {
        // Interrupted by a signal: wait again.
      }
    }

   private:
    sem_t semaphore_;
  };

  // What the workers share with the pool. Workers hold it too, so that a
  // worker detached after the stop wait never touches a destroyed pool.
  struct Shared {
    explicit Shared(RequestHandler request_handler) : handler(std::move(request_handler)) {}

    // Fixed after construction.
    const RequestHandler handler;

    // One count per queued entry, and more once the queue is closed: a worker
    // takes a count before it takes an entry. A POSIX semaphore rather than a
    // condition variable, because glibc's pthread_cond_signal can block the
    // signalling thread until earlier waiters have left, and the signalling
    // threads are the front end's network threads: under 1000 connections
    // most of them sat in that wait while the workers were idle. (Not
    // std::counting_semaphore either: its waiters spin before they sleep, and
    // 25 spinning workers took the processor from the one with work.)
    WakeCount queued;
    // Requests in the queue (stop markers not counted) and their waits:
    // written under the mutex, read by the metrics without it.
    std::atomic<std::size_t> waiting{0};
    DurationHistogram queue_wait;

    // What accepting, closed and the queue's length (stop markers
    // included) were last set to under the mutex, for the two paths that
    // read them without it: a worker queuing the request its own completion
    // read (taken by that worker when nothing else waits), and the worker
    // then taking it. Each request thus takes the lock not at all on that
    // path, where workers passing it to one another slept on it.
    std::atomic<bool> accepting_now{false};
    std::atomic<bool> closed_now{false};
    std::atomic<std::size_t> entries{0};

    Mutex mutex;  // guards what follows
    std::condition_variable worker_ended;
    RequestQueue queue GUARDED_BY(mutex);
    bool accepting GUARDED_BY(mutex) = false;  // the queue exists and takes requests
    bool closed GUARDED_BY(mutex) = false;     // waiting workers end
    std::size_t running_workers GUARDED_BY(mutex) = 0;
  };

  static void WorkerLoop(const std::shared_ptr<Shared>& shared);
  static void Serve(const Shared& shared, const QueuedRequest& request) noexcept;

  // Fixed after construction.
  const std::uint8_t worker_thread_count_;
  const std::chrono::milliseconds stop_wait_;
  const std::shared_ptr<Shared> shared_;

  // Whether the queue exists, and the threads.
  mutable Mutex start_mutex_;
  bool queue_exists_ GUARDED_BY(start_mutex_) = false;
  std::atomic<bool> queue_exists_fast_{false};  // queue_exists_, read without the lock
  std::vector<std::thread> threads_ GUARDED_BY(start_mutex_);
};

}  // namespace pedidos
