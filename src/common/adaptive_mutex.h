// AdaptiveMutex: a mutex for a lock that many threads take for a few
// instructions each: a thread that finds it held spins a short while before
// it sleeps, since the holder lets go sooner than a sleep and a wake-up take.
// Taken with AdaptiveMutexLock, so that clang's thread-safety analysis
// checks the members it guards; not for std::condition_variable (which
// needs std::mutex).
#pragma once

#include <pthread.h>

#include <atomic>

#include "common/thread_annotations.h"

namespace pedidos {

class CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept ACQUIRE() { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept RELEASE() { pthread_mutex_unlock(&mutex_); }
  [[nodiscard]] bool try_lock() noexcept TRY_ACQUIRE(true) {
    return pthread_mutex_trylock(&mutex_) == 0;
  }

 private:
  pthread_mutex_t mutex_;
};

// An AdaptiveMutex its holder may take again (each lock() needs its
// unlock()), for a lock that every request takes a few times for a few
// instructions: unlike std::recursive_mutex, a thread that finds it held
// spins a short while before it sleeps, so that threads passing it to one
// another rarely cost a futex wait and wake. Only the holder writes the
// owner and the depth; another thread reads the owner only to see that it
// is not itself.
class CAPABILITY("mutex") AdaptiveRecursiveMutex {
 public:
  AdaptiveRecursiveMutex() = default;
  AdaptiveRecursiveMutex(const AdaptiveRecursiveMutex&) = delete;
  AdaptiveRecursiveMutex& operator=(const AdaptiveRecursiveMutex&) = delete;

  void lock() noexcept ACQUIRE() {
    const void* const self = Self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() noexcept RELEASE() {
    if (--depth_ != 0) return;
    owner_.store(nullptr, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  // An address of the calling thread's own.
  static const void* Self() noexcept {
    static thread_local const char tag = 0;
    return &tag;
  }

  AdaptiveMutex mutex_;
  std::atomic<const void*> owner_{nullptr};
  unsigned depth_ = 0;  // with the holder only
};

class SCOPED_CAPABILITY AdaptiveRecursiveMutexLock {
 public:
  explicit AdaptiveRecursiveMutexLock(AdaptiveRecursiveMutex& mutex) ACQUIRE(mutex)
      : mutex_(mutex) {
    mutex_.lock();
  }
  ~AdaptiveRecursiveMutexLock() RELEASE() { mutex_.unlock(); }
  AdaptiveRecursiveMutexLock(const AdaptiveRecursiveMutexLock&) = delete;
  AdaptiveRecursiveMutexLock& operator=(const AdaptiveRecursiveMutexLock&) = delete;

 private:
  AdaptiveRecursiveMutex& mutex_;
};

// Holds an AdaptiveMutex for its scope.
class SCOPED_CAPABILITY AdaptiveMutexLock {
 public:
  explicit AdaptiveMutexLock(AdaptiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~AdaptiveMutexLock() RELEASE() { mutex_.unlock(); }
  AdaptiveMutexLock(const AdaptiveMutexLock&) = delete;
  AdaptiveMutexLock& operator=(const AdaptiveMutexLock&) = delete;

 private:
  AdaptiveMutex& mutex_;
};

}  // namespace pedidos
