#include "host/worker_pool.h"

#include <utility>

#include "common/memory_return.h"

namespace pedidos {

namespace {

// The pool whose worker this thread is, and the request it takes next
// without waiting: one its own request's completion queued.
thread_local const void* t_worker_of = nullptr;
thread_local ExtensionControlBlock* t_next_request = nullptr;
thread_local std::chrono::steady_clock::time_point t_next_queued_at{};

}  // namespace

void TISAPIThreadPool::RequestQueue::Push(const QueuedRequest& request) {
  if (count_ == slots_.size()) {
    std::vector<QueuedRequest> grown(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = request;
  ++count_;
}

TISAPIThreadPool::QueuedRequest TISAPIThreadPool::RequestQueue::Pop() {
  const QueuedRequest request = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return request;
}

TISAPIThreadPool::TISAPIThreadPool(RequestHandler handler, std::uint8_t worker_thread_count,
                                   std::chrono::milliseconds stop_wait)
    : worker_thread_count_(worker_thread_count),
      stop_wait_(stop_wait),
      shared_(std::make_shared<Shared>(std::move(handler))) {}

TISAPIThreadPool::~TISAPIThreadPool() { Stop(); }

bool TISAPIThreadPool::HasQueue() const {
  const MutexLock lock(start_mutex_);
  return queue_exists_;
}

void TISAPIThreadPool::Start() {
  // Every request calls Start: once the queue exists, without the lock.
  if (queue_exists_fast_.load(std::memory_order_acquire)) return;
  {
    const MutexLock lock(start_mutex_);
    if (queue_exists_) return;
    queue_exists_ = true;
    queue_exists_fast_.store(true, std::memory_order_release);
    const MutexLock queue_lock(shared_->mutex);
    shared_->accepting = true;
    shared_->closed = false;
    shared_->accepting_now.store(true, std::memory_order_release);
    shared_->closed_now.store(false, std::memory_order_release);
  }
  // Requests may be queued from here on; the workers take them once they run.
  std::vector<std::thread> started;
  started.reserve(worker_thread_count_);
  try {
    for (std::uint8_t i = 0; i < worker_thread_count_; ++i) {
      {
        const MutexLock queue_lock(shared_->mutex);
        ++shared_->running_workers;
      }
      try {
        started.emplace_back([shared = shared_] { WorkerLoop(shared); });
      } catch (...) {
        const MutexLock queue_lock(shared_->mutex);
        --shared_->running_workers;
        throw;
      }
    }
  } catch (...) {
    const MutexLock lock(start_mutex_);
    for (std::thread& thread : started) threads_.push_back(std::move(thread));
    throw;
  }
  const MutexLock lock(start_mutex_);
  for (std::thread& thread : started) threads_.push_back(std::move(thread));
}

bool TISAPIThreadPool::Queue(ExtensionControlBlock* ecb) noexcept {
  if (ecb == nullptr) return false;
  try {
    // Queued by one of this pool's workers while it finishes a request (the
    // server read the connection's next request at once) and nothing else
    // waits: that worker takes it as soon as it is done, so no other worker
    // is woken for it, and nobody waits longer for it.
    //
    // Without the lock, the queue's length is read before whether it takes
    // requests, and Stop closes before it empties the queue (all in one
    // order): a worker that sees the emptied queue thus sees it closed too
    // and is refused below, instead of taking a request it then drops.
    // While Stop waits for the workers, its stop markers keep the length
    // above zero.
    const bool own_worker = t_worker_of == shared_.get() && t_next_request == nullptr;
    if (own_worker && shared_->entries.load() == 0 && shared_->accepting_now.load()) {
      t_next_request = ecb;
      t_next_queued_at = std::chrono::steady_clock::now();
      return true;
    }
    {
      const MutexLock lock(shared_->mutex);
      if (!shared_->accepting) return false;
      if (own_worker && shared_->queue.Empty()) {
        t_next_request = ecb;
        t_next_queued_at = std::chrono::steady_clock::now();
        return true;
      }
      shared_->queue.Push({ecb, nullptr, std::chrono::steady_clock::now()});
      shared_->entries.fetch_add(1, std::memory_order_relaxed);
      shared_->waiting.fetch_add(1, std::memory_order_relaxed);
    }
    shared_->queued.Release();
    return true;
  } catch (...) {
    return false;
  }
}

void TISAPIThreadPool::Stop() noexcept {
  {
    const MutexLock lock(start_mutex_);
    if (!queue_exists_) return;
  }
  bool all_ended = false;
  {
    MutexLock lock(shared_->mutex);
    std::ptrdiff_t markers = 0;
    try {
      for (; markers < worker_thread_count_; ++markers) {
        shared_->queue.Push({nullptr, nullptr, {}});
        shared_->entries.fetch_add(1);
      }
    } catch (...) {
      // Without room for the markers the workers end when the queue closes.
    }
    shared_->queued.Release(markers);
    all_ended = lock.WaitFor(shared_->worker_ended, stop_wait_, [this]() REQUIRES(shared_->mutex) {
      return shared_->running_workers == 0;
    });
    shared_->accepting = false;
    shared_->closed = true;
    shared_->accepting_now.store(false);
    shared_->closed_now.store(true);
    shared_->queue.Clear();
    shared_->entries.store(0);
    shared_->waiting.store(0, std::memory_order_relaxed);
  }
  // Every worker still waiting, or still serving, finds the queue closed.
  shared_->queued.Release(worker_thread_count_);
  std::vector<std::thread> threads;
  {
    const MutexLock lock(start_mutex_);
    threads.swap(threads_);
    queue_exists_ = false;
    queue_exists_fast_.store(false, std::memory_order_release);
  }
  for (std::thread& thread : threads) {
    if (all_ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

void TISAPIThreadPool::WorkerLoop(const std::shared_ptr<Shared>& shared) {
  t_worker_of = shared.get();
  for (;;) {
    QueuedRequest request{};
    if (t_next_request != nullptr) {
      request = {t_next_request, nullptr, t_next_queued_at};
      t_next_request = nullptr;
      if (shared->closed_now.load(std::memory_order_acquire)) break;
    } else {
      shared->queued.Acquire();
      const MutexLock lock(shared->mutex);
      if (shared->closed) break;
      if (shared->queue.Empty()) continue;
      request = shared->queue.Pop();
      shared->entries.fetch_sub(1, std::memory_order_relaxed);
      if (request.ecb != nullptr) shared->waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    if (request.ecb == nullptr) break;  // stop marker
    shared->queue_wait.Observe(std::chrono::steady_clock::now() - request.queued_at);
    Serve(*shared, request);
  }
  {
    const MutexLock lock(shared->mutex);
    --shared->running_workers;
  }
  shared->worker_ended.notify_all();
}

void TISAPIThreadPool::Serve(const Shared& shared, const QueuedRequest& request) noexcept {
  ExtensionControlBlock& ecb = *request.ecb;
  // request.token is always null (see the class comment): nothing to
  // impersonate and nothing to close.
  try {
    shared.handler(ecb);
  } catch (...) {
    // The request ends here; the server is still told below.
  }
  if (ecb.ServerSupportFunction != nullptr) {
    ecb.ServerSupportFunction(ecb.ConnID, PEDIDOS_HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr,
                              nullptr);
  }
  // Once the client has its answer: after a large request, what it freed
  // goes back to the system instead of staying in this worker's arena.
  ReturnMemoryAfterLargeWork();
}

}  // namespace pedidos
