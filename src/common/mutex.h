// Mutexes the compiler can check: std::mutex and std::recursive_mutex with
// clang's capability attributes (libstdc++'s own carry none), and the scoped
// locks that hold them. A member declared GUARDED_BY(mutex_) is then touched
// only under a MutexLock on mutex_, or the clang build fails
// (common/thread_annotations.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/thread_annotations.h"

namespace pedidos {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, except between Unlock()
// and Lock(); the waits on a condition variable let go of it while they wait
// and hold it again when they return, as std::condition_variable does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // `done` runs with the mutex held: a lambda that reads guarded members says
  // so with REQUIRES(the mutex).
  template <typename Predicate>
  void Wait(std::condition_variable& condition, Predicate done) {
    condition.wait(lock_, std::move(done));
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout);
  }
  // Whether `done` holds at the end (false: the time ran out first).
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable& condition,
               const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return condition.wait_for(lock_, timeout, std::move(done));
  }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(std::condition_variable& condition,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return condition.wait_until(lock_, deadline, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex its holder may take again (each lock() needs its unlock()). The
// analysis does not see nested holds through calls, so a function that takes
// it while its caller may hold it is simply left unannotated.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace pedidos
