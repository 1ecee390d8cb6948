// The worker pool: first-in first-out hand-over, start once, one stop marker
// per worker behind the queued requests, the bounded stop wait, and errors
// that end one request only.
#include "host/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/memory_return.h"
#include "host/fake_server.h"

namespace pedidos {
namespace {

using testing::FakeExchange;
using testing::FakeRequest;

std::vector<std::unique_ptr<FakeExchange>> Exchanges(int count) {
  std::vector<std::unique_ptr<FakeExchange>> exchanges;
  for (int i = 0; i < count; ++i) {
    FakeRequest request;
    request.path_info = "/" + std::to_string(i);
    exchanges.push_back(std::make_unique<FakeExchange>(request));
  }
  return exchanges;
}

TEST(WorkerPool, OneWorkerTakesRequestsInTheOrderQueued) {
  std::mutex mutex;
  std::vector<std::string> order;
  TISAPIThreadPool pool(
      [&](ExtensionControlBlock& ecb) {
        const std::lock_guard<std::mutex> lock(mutex);
        order.emplace_back(ecb.lpszPathInfo);
      },
      1);
  auto exchanges = Exchanges(50);
  EXPECT_FALSE(pool.Queue(exchanges[0]->Ecb()));  // not started: no queue
  pool.Start();
  pool.Start();  // once only
  for (auto& exchange : exchanges) ASSERT_TRUE(pool.Queue(exchange->Ecb()));
  pool.Stop();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], "/" + std::to_string(i));
  for (auto& exchange : exchanges) EXPECT_EQ(exchange->done_count, 1);
  EXPECT_FALSE(pool.HasQueue());
  EXPECT_FALSE(pool.Queue(exchanges[0]->Ecb()));  // stopped
}

// The server queues a connection's next request from the worker that is
// finishing the previous one. When nothing else waits, that worker takes it
// itself once done (no other worker is woken for it); when requests wait,
// it goes behind them.
TEST(WorkerPool, ARequestQueuedByAWorkerGoesToItUnlessOthersWait) {
  // Four workers, a chain of four requests each queued by the one before.
  auto chain = Exchanges(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> handled{0};
  TISAPIThreadPool* chain_pool = nullptr;
  TISAPIThreadPool pool(
      [&](ExtensionControlBlock& ecb) {
        const int step = ecb.lpszPathInfo[1] - '0';
        {
          const std::lock_guard<std::mutex> lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        if (step < 3) {
          EXPECT_TRUE(chain_pool->Queue(chain[static_cast<std::size_t>(step + 1)]->Ecb()));
        }
        ++handled;
      },
      4);
  chain_pool = &pool;
  pool.Start();
  ASSERT_TRUE(pool.Queue(chain[0]->Ecb()));
  for (int i = 0; i < 500 && handled < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pool.Stop();
  for (auto& exchange : chain) EXPECT_EQ(exchange->done_count, 1);
  EXPECT_EQ(threads.size(), 1u);

  // One worker: /a queues /c while /b waits, so /b runs before /c.
  FakeRequest a, b, c;
  a.path_info = "/a";
  b.path_info = "/b";
  c.path_info = "/c";
  FakeExchange ea(a), eb(b), ec(c);
  std::vector<std::string> order;
  std::atomic<bool> b_queued{false};
  std::atomic<int> served{0};
  TISAPIThreadPool* single_pool = nullptr;
  TISAPIThreadPool single(
      [&](ExtensionControlBlock& ecb) {
        order.emplace_back(ecb.lpszPathInfo);
        if (order.back() == "/a") {
          for (int i = 0; i < 500 && !b_queued; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          EXPECT_TRUE(single_pool->Queue(ec.Ecb()));
        }
        ++served;
      },
      1);
  single_pool = &single;
  single.Start();
  ASSERT_TRUE(single.Queue(ea.Ecb()));
  ASSERT_TRUE(single.Queue(eb.Ecb()));
  b_queued = true;
  for (int i = 0; i < 500 && served < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  single.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(ea.done_count + eb.done_count + ec.done_count, 3);
}

TEST(WorkerPool, TwentyFiveWorkersRunAtOnceAndStopAfterTheQueuedRequests) {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> handled{0};
  std::mutex mutex;
  std::condition_variable all_running;
  int started = 0;
  std::set<std::thread::id> workers;
  TISAPIThreadPool pool([&](ExtensionControlBlock&) {
    const int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    {
      // The first 25 requests hold their workers until all 25 run at once
      // (a pool with fewer workers fails the test when the wait runs out).
      std::unique_lock<std::mutex> lock(mutex);
      workers.insert(std::this_thread::get_id());
      if (++started <= 25) {
        all_running.notify_all();
        all_running.wait_for(lock, std::chrono::seconds(30),
                             [&] { return most_running.load() >= 25; });
      }
    }
    --running;
    ++handled;
  });
  EXPECT_EQ(pool.WorkerThreadCount(), 25);
  pool.Start();
  auto exchanges = Exchanges(200);
  for (auto& exchange : exchanges) ASSERT_TRUE(pool.Queue(exchange->Ecb()));
  pool.Stop();  // the markers queue behind the 200 requests
  EXPECT_EQ(handled.load(), 200);
  EXPECT_EQ(most_running.load(), 25);
  EXPECT_EQ(workers.size(), 25u);
  for (auto& exchange : exchanges) EXPECT_EQ(exchange->done_count, 1);
}

// Each request is a piece of work of its own: what one noted (see
// common/memory_return.h) is settled when it ends, after the server was told,
// and the next request on the same worker starts with nothing noted.
TEST(WorkerPool, EachRequestEndsItsNotedWork) {
  std::vector<std::size_t> noted_at_start;
  TISAPIThreadPool pool(
      [&](ExtensionControlBlock&) {
        noted_at_start.push_back(NotedWork());
        NoteLargeWork(2 * kLargeWorkBytes);
      },
      1);
  pool.Start();
  auto exchanges = Exchanges(3);
  for (auto& exchange : exchanges) ASSERT_TRUE(pool.Queue(exchange->Ecb()));
  pool.Stop();
  EXPECT_EQ(noted_at_start, (std::vector<std::size_t>{0, 0, 0}));
  for (auto& exchange : exchanges) EXPECT_EQ(exchange->done_count, 1);
}

TEST(WorkerPool, AnErrorEndsThatRequestOnlyAndTheServerIsStillTold) {
  std::atomic<int> handled{0};
  TISAPIThreadPool pool(
      [&](ExtensionControlBlock& ecb) {
        if (std::string(ecb.lpszPathInfo) == "/1") throw std::runtime_error("fails");
        ++handled;
      },
      1);
  pool.Start();
  auto exchanges = Exchanges(3);
  for (auto& exchange : exchanges) ASSERT_TRUE(pool.Queue(exchange->Ecb()));
  for (auto& exchange : exchanges) exchange->WaitDone();
  EXPECT_EQ(handled.load(), 2);
  for (auto& exchange : exchanges) EXPECT_EQ(exchange->done_count, 1);
}

TEST(WorkerPool, StopWaitsNoLongerThanTheStopWait) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto pool = std::make_unique<TISAPIThreadPool>(
      [&](ExtensionControlBlock&) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      2, std::chrono::milliseconds(200));
  pool->Start();
  auto exchanges = Exchanges(1);
  ASSERT_TRUE(pool->Queue(exchanges[0]->Ecb()));
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  pool->Stop();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
  pool.reset();  // the still running worker was let go
  release = true;
  exchanges[0]->WaitDone();  // and still reports its request complete
}

TEST(WorkerPool, StartedFromManyThreadsAtOnceStartsOnce) {
  std::atomic<int> handled{0};
  TISAPIThreadPool pool([&](ExtensionControlBlock&) { ++handled; }, 4);
  auto exchanges = Exchanges(64);
  std::vector<std::thread> servers;
  for (int t = 0; t < 8; ++t) {
    servers.emplace_back([&, t] {
      for (int i = t; i < 64; i += 8) {
        pool.Start();
        EXPECT_TRUE(pool.Queue(exchanges[static_cast<std::size_t>(i)]->Ecb()));
      }
    });
  }
  for (std::thread& thread : servers) thread.join();
  pool.Stop();
  EXPECT_EQ(handled.load(), 64);
}

}  // namespace
}  // namespace pedidos
