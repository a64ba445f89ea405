#include "bt_engine/torrent/mirror_backoff.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = MirrorBackoff::Clock;

TEST(MirrorBackoff, WaitDoublesFromTheBaseUpToTheCap) {
    const std::pair<uint32_t, std::chrono::milliseconds> cases[] = {
        {0, 0ms},
        {1, 350ms},
        {2, 700ms},
        {3, 1400ms},
        {4, 2800ms},
        {5, 5600ms},
        {6, 11200ms},
        {7, 22400ms},
        {8, 44800ms},
        {9, 60000ms},
        {10, 60000ms},
        {64, 60000ms},
        {UINT32_MAX, 60000ms},
    };
    MirrorBackoff backoff;
    for (const auto& [failures, wait] : cases)
        EXPECT_EQ(backoff.delay_after(failures), wait) << failures;
}

TEST(MirrorBackoff, FailuresCountPerUrlAndASuccessResets) {
    MirrorBackoff backoff;
    const Clock::time_point t0{};
    const std::string a = "http://198.51.100.1/a";
    const std::string b = "http://198.51.100.2/b";
    EXPECT_TRUE(backoff.available(a, t0));

    backoff.record_failure(a, t0);
    EXPECT_FALSE(backoff.available(a, t0 + 349ms));
    EXPECT_TRUE(backoff.available(a, t0 + 350ms));
    EXPECT_TRUE(backoff.available(b, t0));  // another mirror is not affected

    backoff.record_failure(a, t0 + 350ms);
    EXPECT_FALSE(backoff.available(a, t0 + 350ms + 699ms));
    EXPECT_TRUE(backoff.available(a, t0 + 350ms + 700ms));

    backoff.record_success(a);
    EXPECT_TRUE(backoff.available(a, t0 + 351ms));
    backoff.record_failure(a, t0 + 400ms);  // counting starts again at one
    EXPECT_TRUE(backoff.available(a, t0 + 750ms));
}

TEST(MirrorBackoff, NextTryIsTheEarliestOfTheMirrors) {
    MirrorBackoff backoff;
    const Clock::time_point t0{};
    const std::string a = "a";
    const std::string b = "b";
    EXPECT_FALSE(backoff.next_try({}, t0));
    EXPECT_EQ(backoff.next_try({a, b}, t0), t0);
    backoff.record_failure(a, t0);
    backoff.record_failure(b, t0);
    backoff.record_failure(b, t0);
    EXPECT_EQ(backoff.next_try({a, b}, t0), t0 + 350ms);
    EXPECT_EQ(backoff.next_try({b}, t0), t0 + 700ms);
    EXPECT_EQ(backoff.next_try({a, b}, t0 + 1s), t0 + 1s);
}

}  // namespace
}  // namespace velmora
