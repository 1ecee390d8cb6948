// The bound on a connection's database work on the embedded engine, which
// itself never gives up on a row lock: see deadline_support.h.
#include <gtest/gtest.h>

#include "data/deadline_support.h"

namespace pedidos::testing {
namespace {

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = TestDatabase::Embedded(TestDatabase::Content::kDemo); }
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(DeadlineTest, ADeltaBlockedByARowLockFailsAsAWholeAtItsBound) {
  ExpectADeltaBlockedByARowLockFailsAsAWholeAtItsBound(*db_);
}

TEST_F(DeadlineTest, ADeltaIsBoundedAlsoBetweenItsStatements) {
  ExpectADeltaIsBoundedAlsoBetweenItsStatements(*db_);
}

TEST_F(DeadlineTest, AStockUpdateOnALockedRowAnswersFalseAtItsBound) {
  ExpectAStockUpdateOnALockedRowAnswersFalseAtItsBound(*db_);
}

TEST_F(DeadlineTest, LockWaitsThatEachStayUnderTheBoundAddUpToIt) {
  ExpectLockWaitsThatEachStayUnderTheBoundAddUpToIt(*db_);
}

TEST_F(DeadlineTest, AConnectionPastItsBoundStillRollsBackAndCloses) {
  ExpectAConnectionPastItsBoundStillRollsBackAndCloses(*db_);
}

}  // namespace
}  // namespace pedidos::testing
