// Memory for request bodies: how a body's buffer grows, what it takes from
// the shared budget and that every byte taken is given back, since a budget
// that leaked would leave the server answering 503 to every large body.
#include "frontend/body_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pedidos {
namespace {

constexpr std::size_t kAllowance = 1000;

// Fills `buffer` with `bytes` bytes of 'b', making room as a connection does.
bool Receive(BodyBuffer& buffer, std::size_t bytes, std::uint64_t expected) {
  while (bytes > 0) {
    if (!buffer.MakeRoom(expected)) return false;
    const std::size_t piece = std::min(bytes, buffer.space_size());
    std::memset(buffer.space(), 'b', piece);
    buffer.Commit(piece);
    bytes -= piece;
  }
  return true;
}

TEST(BodyMemoryTest, ABodyTakesFromTheBudgetOnlyBeyondTheAllowanceAndNeverBeyondItsLength) {
  struct Case {
    const char* what;
    std::size_t body;
    std::uint64_t expected;  // the body's length, or the largest body
    std::size_t capacity;    // once received
    std::uint64_t from_budget;
  } cases[] = {
      {"empty", 0, 0, 0, 0},
      {"within the allowance, length known", 300, 300, 300, 0},
      {"within the allowance, length unknown", 300, 1u << 20, kAllowance, 0},
      {"exactly the allowance", kAllowance, kAllowance, kAllowance, 0},
      {"beyond it, length known", 5000, 5000, 5000, 4000},
      {"beyond it, length unknown: the allowance, then 64 KiB steps or doubling", 70000, 1u << 20,
       kAllowance + 65536 + 66536, kAllowance + 65536 + 66536 - kAllowance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyMemoryBudget budget(1u << 20);
    {
      BodyBuffer buffer(budget, kAllowance);
      ASSERT_TRUE(Receive(buffer, c.body, c.expected));
      EXPECT_EQ(buffer.size(), c.body);
      EXPECT_EQ(buffer.capacity(), c.capacity);
      EXPECT_EQ(budget.InUse(), c.from_budget);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()),
                std::string(c.body, 'b'));
      // A body as long as it was announced gets no more room.
      if (c.expected == c.body) {
        EXPECT_FALSE(buffer.MakeRoom(c.expected));
      }
    }
    EXPECT_EQ(budget.InUse(), 0u) << "given back when the buffer goes";
  }
}

TEST(BodyMemoryTest, AFullBudgetRefusesMoreRoomAndKeepsWhatWasReceived) {
  BodyMemoryBudget budget(10000);
  BodyBuffer first(budget, kAllowance);
  BodyBuffer second(budget, kAllowance);
  ASSERT_TRUE(Receive(first, 8000, 8000));  // takes 7000
  EXPECT_EQ(budget.InUse(), 7000u);
  // The second body fits its allowance, then needs 4000 of the 3000 left.
  EXPECT_FALSE(Receive(second, 5000, 5000));
  EXPECT_EQ(second.size(), kAllowance);
  EXPECT_EQ(budget.InUse(), 7000u) << "a refusal takes nothing";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second.data()), second.size()),
            std::string(kAllowance, 'b'));

  // Cleared, the first gives its part back and the second fits.
  first.Clear();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_TRUE(Receive(second, 4000, 5000));
  EXPECT_EQ(budget.InUse(), 4000u);
  second.Clear();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(BodyMemoryTest, ABlockWithinTheAllowanceIsKeptForTheNextBody) {
  BodyMemoryBudget budget(1u << 20);
  BodyBuffer buffer(budget, kAllowance);
  ASSERT_TRUE(Receive(buffer, 800, 1u << 20));
  const unsigned char* block = buffer.data();
  buffer.Clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), kAllowance);
  ASSERT_TRUE(Receive(buffer, 500, 500));
  EXPECT_EQ(buffer.data(), block) << "no new allocation for a small body";
  // A larger one is freed when cleared.
  ASSERT_TRUE(Receive(buffer, 5000, 5500));
  buffer.Clear();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_NE(buffer.data(), nullptr) << "an empty body still points somewhere";
}

TEST(BodyMemoryTest, TheBudgetNeverGivesMoreThanItsLimit) {
  BodyMemoryBudget budget(100);
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_FALSE(budget.TryTake(41));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  EXPECT_FALSE(budget.TryTake(~0ull)) << "no wrap-around";
  budget.Give(100);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_FALSE(BodyMemoryBudget(0).TryTake(1));
}

}  // namespace
}  // namespace pedidos
