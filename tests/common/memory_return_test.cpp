#include "common/memory_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pedidos {
namespace {

// Notes add up on their own thread only, and ending the piece of work
// resets them, giving memory back only from kLargeWorkBytes on.
TEST(MemoryReturn, NotesCountPerThreadUntilThePieceOfWorkEnds) {
  (void)ReturnMemoryAfterLargeWork();
  NoteLargeWork(kLargeWorkBytes / 2);
  NoteLargeWork(kLargeWorkBytes / 2 - 1);
  std::size_t seen_elsewhere = 1;
  std::thread([&] { seen_elsewhere = NotedWork(); }).join();
  EXPECT_EQ(seen_elsewhere, 0u);
  EXPECT_EQ(NotedWork(), kLargeWorkBytes - 1);
  EXPECT_FALSE(ReturnMemoryAfterLargeWork());
  EXPECT_EQ(NotedWork(), 0u);

  NoteLargeWork(kLargeWorkBytes);
#if defined(__GLIBC__)
  EXPECT_TRUE(ReturnMemoryAfterLargeWork());
#else
  EXPECT_FALSE(ReturnMemoryAfterLargeWork());
#endif
  EXPECT_EQ(NotedWork(), 0u);
  EXPECT_FALSE(ReturnMemoryAfterLargeWork());

  NoteLargeWork(static_cast<std::size_t>(-1));
  NoteLargeWork(5);  // saturates
  EXPECT_EQ(NotedWork(), static_cast<std::size_t>(-1));
  (void)ReturnMemoryAfterLargeWork();
}

// However many threads end large work at once, each call returns, and the
// last large piece of work is followed by at least one trim.
TEST(MemoryReturn, ConcurrentCallsLeaveTheTrimToOneThreadAtATime) {
  std::atomic<int> trimmed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::vector<char> buffer(kLargeWorkBytes);
        buffer.back() = 1;
        NoteLargeWork(buffer.size());
        buffer = {};
        if (ReturnMemoryAfterLargeWork()) ++trimmed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
#if defined(__GLIBC__)
  EXPECT_GE(trimmed.load(), 1);
  EXPECT_LE(trimmed.load(), 16 * 20);
#endif
}

}  // namespace
}  // namespace pedidos
