#include "bt_engine/net/rate_limit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<Clock::time_point> now =
        std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
    BucketClock fn() const {
        return [now = now] { return *now; };
    }
    void advance(Clock::duration d) const { *now += d; }
};

constexpr uint64_t kMiB = 1024 * 1024;

// One step of a bucket's life: move the clock, optionally change the rate,
// then try to take bytes and compare the outcome and the balance after it.
struct Step {
    Clock::duration advance;
    std::optional<uint64_t> new_rate;
    uint64_t take;
    bool granted;
    double balance_after;
};

struct Case {
    std::string name;
    uint64_t rate;
    std::vector<Step> steps;
};

TEST(TokenBucket, TableOfRatesBurstsAndChanges) {
    const std::vector<Case> cases = {
        // A capped bucket starts with a quarter second of traffic.
        {"burst then debt",
         kMiB,
         {{0ms, {}, 256 * 1024, true, 0.0},
          {0ms, {}, 16 * 1024, false, 0.0},
          {1ms, {}, 16 * 1024, true, 1048.576 - 16 * 1024}}},
        // A positive balance grants a whole block and goes into debt; the
        // debt is paid by time before anything else passes.
        {"debt is paid by time",
         kMiB,
         {{0ms, {}, 256 * 1024 + 1, true, -1.0},
          {0ms, {}, 1, false, -1.0},
          {1ms, {}, 1, true, 1048.576 - 2.0}}},
        // Idle time never gathers more than the burst.
        {"burst caps idle time",
         4 * kMiB,
         {{0ms, {}, 0, true, 1048576.0},
          {10s, {}, 1024 * 1024, true, 0.0},
          {0ms, {}, 1, false, 0.0}}},
        // Over a second the bucket passes the rate (plus the first burst).
        {"rate over time",
         2 * kMiB,
         {{0ms, {}, 512 * 1024, true, 0.0},
          {250ms, {}, 512 * 1024, true, 0.0},
          {250ms, {}, 512 * 1024, true, 0.0},
          {0ms, {}, 1, false, 0.0},
          // Half a second earns only the burst: a second's worth goes into debt.
          {500ms, {}, 1024 * 1024, true, -512.0 * 1024},
          {250ms, {}, 1, false, 0.0},
          {1ms, {}, 1, true, 2097.152 - 1.0}}},
        // 0 is unlimited: everything passes and nothing is counted.
        {"zero is unlimited",
         0,
         {{0ms, {}, 1ull << 40, true, 0.0}, {0ms, {}, 1ull << 40, true, 0.0}}},
        // A lower rate cuts the balance to the new burst; a higher one
        // keeps the balance and earns at the new rate from then on.
        {"rate lowered then raised",
         4 * kMiB,
         {{0ms, 1 * kMiB, 0, true, 262144.0},
          {0ms, {}, 262144, true, 0.0},
          {0ms, 8 * kMiB, 0, false, 0.0},
          {125ms, {}, 1024 * 1024, true, 0.0}}},
        // From a rate to unlimited and back: the new cap starts with a burst.
        {"limit lifted and set again",
         kMiB,
         {{0ms, {}, 256 * 1024, true, 0.0},
          {0ms, 0, 10 * kMiB, true, 0.0},
          {0ms, 2 * kMiB, 512 * 1024, true, 0.0},
          {0ms, {}, 1, false, 0.0}}},
        // A clock that steps back gives nothing and takes nothing.
        {"clock going back",
         kMiB,
         {{0ms, {}, 256 * 1024, true, 0.0},
          {-5s, {}, 1, false, 0.0},
          {1ms, {}, 1, true, 1048.576 - 1.0}}},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        TokenBucket bucket(clock.fn());
        bucket.set_rate(c.rate);
        size_t n = 0;
        for (const Step& step : c.steps) {
            clock.advance(step.advance);
            if (step.new_rate) bucket.set_rate(*step.new_rate);
            EXPECT_EQ(bucket.try_take(step.take), step.granted) << c.name << " step " << n;
            if (bucket.rate() != 0) {
                EXPECT_NEAR(bucket.balance(), step.balance_after, 0.01) << c.name << " step " << n;
            }
            ++n;
        }
    }
}

// Callers that found no tokens are served one grant each in the order they
// first asked; a newcomer, even one that asks at the right moment, queues.
TEST(TokenBucketLine, WaitersAreServedInTheOrderTheyCame) {
    ManualClock clock;
    TokenBucket bucket(clock.fn());
    bucket.set_rate(kMiB);
    ASSERT_TRUE(bucket.try_take(256 * 1024));  // the burst is gone
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    EXPECT_FALSE(bucket.take_in_line(a, 16384));
    EXPECT_FALSE(bucket.take_in_line(b, 16384));
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    clock.advance(1ms);  // a positive balance: a's turn, not b's
    EXPECT_FALSE(bucket.take_in_line(b, 16384));
    EXPECT_FALSE(bucket.try_take(1));  // no queue jumping without a place either
    EXPECT_TRUE(bucket.take_in_line(a, 16384));
    EXPECT_EQ(a, 0u);
    EXPECT_FALSE(bucket.take_in_line(c, 16384));  // behind b
    EXPECT_GT(bucket.wait_in_line(c), bucket.wait_in_line(b));
    clock.advance(16ms);
    EXPECT_FALSE(bucket.take_in_line(c, 16384));
    EXPECT_TRUE(bucket.take_in_line(b, 16384));
    clock.advance(16ms);
    EXPECT_TRUE(bucket.take_in_line(c, 16384));
    // Nobody waits any more: a positive balance serves whoever asks.
    clock.advance(50ms);
    EXPECT_TRUE(bucket.try_take(1));
}

// A caller that leaves, or stops asking, never holds the others back.
TEST(TokenBucketLine, LeftAndStalePlacesAreSkipped) {
    ManualClock clock;
    TokenBucket bucket(clock.fn());
    bucket.set_rate(kMiB);
    ASSERT_TRUE(bucket.try_take(256 * 1024));
    uint64_t a = 0;
    uint64_t b = 0;
    EXPECT_FALSE(bucket.take_in_line(a, 16384));
    EXPECT_FALSE(bucket.take_in_line(b, 16384));
    bucket.leave_line(a);
    EXPECT_EQ(a, 0u);
    clock.advance(1ms);
    EXPECT_TRUE(bucket.take_in_line(b, 16384));

    // a waits again and then does not ask for longer than a stale place lasts.
    clock.advance(16ms);
    ASSERT_TRUE(bucket.try_take(16384));
    EXPECT_FALSE(bucket.take_in_line(a, 16384));
    EXPECT_FALSE(bucket.take_in_line(b, 16384));
    clock.advance(TokenBucket::kStalePlace + 1ms);
    // a's place has gone stale: b, asking now, is first.
    EXPECT_TRUE(bucket.take_in_line(b, 16384));
    // a's old place counts for nothing; with nobody waiting it is served.
    EXPECT_TRUE(bucket.take_in_line(a, 16384));
    EXPECT_EQ(a, 0u);
}

// Unlimited buckets keep no line at all.
TEST(TokenBucketLine, UnlimitedServesEveryoneAndClearsTheLine) {
    ManualClock clock;
    TokenBucket bucket(clock.fn());
    bucket.set_rate(kMiB);
    ASSERT_TRUE(bucket.try_take(256 * 1024));
    uint64_t a = 0;
    EXPECT_FALSE(bucket.take_in_line(a, 16384));
    bucket.set_rate(0);
    EXPECT_TRUE(bucket.take_in_line(a, 16384));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(bucket.wait_in_line(a), TokenBucket::Clock::duration::zero());
}

TEST(TokenBucket, WaitTimeIsTheTimeToPayTheDebt) {
    ManualClock clock;
    TokenBucket bucket(clock.fn());
    EXPECT_EQ(bucket.wait_time(), Clock::duration::zero());  // unlimited
    bucket.set_rate(kMiB);
    EXPECT_EQ(bucket.wait_time(), Clock::duration::zero());  // a full burst
    ASSERT_TRUE(bucket.try_take(256 * 1024 + 512 * 1024));   // half a second of debt
    const auto wait = bucket.wait_time();
    EXPECT_GT(wait, 499ms);
    EXPECT_LT(wait, 501ms);
    clock.advance(wait);
    EXPECT_TRUE(bucket.try_take(1));
}

TEST(TokenBucket, GiveBackReturnsTokensUpToTheBurst) {
    ManualClock clock;
    TokenBucket bucket(clock.fn());
    bucket.set_rate(kMiB);
    ASSERT_TRUE(bucket.try_take(300 * 1024));
    EXPECT_FALSE(bucket.try_take(1));
    bucket.give_back(100 * 1024);
    EXPECT_NEAR(bucket.balance(), 56 * 1024, 0.01);
    bucket.give_back(10 * kMiB);
    EXPECT_NEAR(bucket.balance(), 256 * 1024, 0.01);
}

TEST(TokenBucket, BurstIsAQuarterSecondAndAtLeastOneGrant) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0},
        {1000, kRateGrant},
        {kMiB, 256 * 1024},
        {50 * kMiB, 50 * kMiB / 4},
    };
    for (const auto& [rate, burst] : cases) {
        ManualClock clock;
        TokenBucket bucket(clock.fn());
        bucket.set_rate(rate);
        EXPECT_EQ(bucket.burst(), burst) << rate;
    }
}

TEST(RateLimits, SettingsMegabytesAreMebibytes) {
    ManualClock clock;
    RateLimits limits(clock.fn());
    limits.apply(2, 1);
    EXPECT_EQ(limits.download.rate(), 2 * kMiB);
    EXPECT_EQ(limits.upload.rate(), kMiB);
    limits.apply(0, 50);
    EXPECT_EQ(limits.download.rate(), 0u);
    EXPECT_EQ(limits.upload.rate(), 50 * kMiB);
    limits.apply(UINT32_MAX, 0);
    EXPECT_EQ(limits.download.rate(), uint64_t(UINT32_MAX) * kMiB);
    // Tenths: 0.5 MiB/s is a cap, not unlimited; 0.1 rounds to whole bytes.
    limits.apply(0.5, 0.1);
    EXPECT_EQ(limits.download.rate(), kMiB / 2);
    EXPECT_EQ(limits.upload.rate(), 104858u);
    limits.apply(1e-12, 999.9);
    EXPECT_EQ(limits.download.rate(), 1u);
    EXPECT_EQ(limits.upload.rate(), uint64_t(std::llround(999.9 * double(kMiB))));
}

}  // namespace
}  // namespace velmora
