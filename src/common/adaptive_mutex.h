// AdaptiveMutex: a mutex for a lock that many threads take for a few
// instructions each: a thread that finds it held spins a short while before
// it sleeps, since the holder lets go sooner than a sleep and a wake-up take.
// Taken with AdaptiveMutexLock, so that clang's thread-safety analysis
// checks the members it guards; not for std::condition_variable (which
// needs std::mutex).
#pragma once

#include <pthread.h>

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
