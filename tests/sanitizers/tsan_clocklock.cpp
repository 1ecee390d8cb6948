// Linked into every target of a ThreadSanitizer build (PEDIDOS_SANITIZE=thread)
// and nowhere else.
//
// std::timed_mutex::try_lock_for waits through pthread_mutex_clocklock on
// CLOCK_MONOTONIC, which GCC 12's TSan runtime does not intercept: TSan never
// sees such a lock taken, reports its release as "unlock of an unlocked mutex"
// and loses the ordering the mutex gives. This definition takes precedence
// over the C library's and waits through pthread_mutex_timedlock, which the
// runtime does intercept, with the deadline moved to CLOCK_REALTIME (a jump of
// the wall clock during the wait moves the deadline too; tests do not care).
#include <pthread.h>

#include <cerrno>
#include <ctime>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  timespec now{};
  timespec wall{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_REALTIME, &wall);
  constexpr long kNanosecondsPerSecond = 1000000000L;
  long long seconds = static_cast<long long>(wall.tv_sec) + deadline->tv_sec - now.tv_sec;
  long nanoseconds = wall.tv_nsec + deadline->tv_nsec - now.tv_nsec;
  while (nanoseconds < 0) {
    nanoseconds += kNanosecondsPerSecond;
    --seconds;
  }
  while (nanoseconds >= kNanosecondsPerSecond) {
    nanoseconds -= kNanosecondsPerSecond;
    ++seconds;
  }
  timespec wall_deadline{};
  wall_deadline.tv_sec = static_cast<time_t>(seconds);
  wall_deadline.tv_nsec = nanoseconds;
  return pthread_mutex_timedlock(mutex, &wall_deadline);
}
