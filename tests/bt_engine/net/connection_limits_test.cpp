#include "bt_engine/net/connection_limits.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionLimits, ConnectionsUpToTheLimit) {
    ConnectionLimits limits(3, 30);
    EXPECT_TRUE(limits.try_open());
    EXPECT_TRUE(limits.try_open());
    EXPECT_TRUE(limits.try_open());
    EXPECT_FALSE(limits.try_open());
    limits.close();
    EXPECT_EQ(limits.open_count(), 2u);
    EXPECT_TRUE(limits.try_open());
}

TEST(ConnectionLimits, AttemptsPerSecond) {
    ConnectionLimits limits;
    const ConnectionLimits::TimePoint start{};
    for (size_t n = 0; n < kMaxAttemptsPerSecond; ++n) EXPECT_TRUE(limits.try_attempt(start));
    EXPECT_FALSE(limits.try_attempt(start + 999ms));
    EXPECT_EQ(limits.attempts_left(start + 999ms), 0u);
    EXPECT_EQ(limits.attempts_left(start + 1s), kMaxAttemptsPerSecond);
    EXPECT_TRUE(limits.try_attempt(start + 1s));
}

}  // namespace
}  // namespace velmora
