#include <gtest/gtest.h>
TEST(ServiceHttpTest, Placeholder) { GTEST_SKIP(); }
