#include "common/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pedidos {
namespace {

// The holder takes the lock again (as a registry operation that calls
// another does) and lets go only with its last unlock; meanwhile no other
// thread gets in, and every thread's nested holds exclude all the others'.
TEST(AdaptiveRecursiveMutex, NestsForItsHolderAndExcludesOthers) {
  AdaptiveRecursiveMutex mutex;
  mutex.lock();
  mutex.lock();
  mutex.unlock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    mutex.lock();
    entered = true;
    mutex.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  mutex.unlock();
  other.join();
  EXPECT_TRUE(entered.load());

  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  int inside = 0;  // guarded by the mutex: never above 1 if it excludes
  int overlaps = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const AdaptiveRecursiveMutexLock outer(mutex);
        if (++inside != 1) ++overlaps;
        {
          const AdaptiveRecursiveMutexLock inner(mutex);
          ++total;
        }
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
}  // namespace pedidos
