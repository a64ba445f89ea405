#include "bt_engine/tracker/announce_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bt_engine/tracker/announce_budget.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TimePoint = AnnounceClock::time_point;

const TimePoint kStart = TimePoint{} + 1h;

// ---- Bounds ----

TEST(AnnounceWait, IntervalRaisedToTheMinIntervalWithinBounds) {
    struct Case {
        uint32_t interval, min_interval;
        std::chrono::seconds wait;
    };
    const Case cases[] = {
        {1800, 0, 1800s},
        {1800, 900, 1800s},  // min interval below the interval
        {600, 900, 900s},    // never sooner than min interval
        {0, 0, 60s},
        {30, 0, 60s},  // absurdly short
        {86400, 0, 7200s},
        {4000000000u, 0, 7200s},  // absurdly long
        {1800, 4000000000u, 7200s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(regular_announce_wait(c.interval, c.min_interval), c.wait)
            << c.interval << " " << c.min_interval;
    }
}

TEST(AnnounceWait, MorePeersAskedForWhileFewAreKnown) {
    EXPECT_EQ(numwant_for(0), 200u);
    EXPECT_EQ(numwant_for(49), 200u);
    EXPECT_EQ(numwant_for(50), 50u);
    EXPECT_EQ(numwant_for(200), 50u);
}

// ---- One tracker's schedule ----

// A step of a tracker's life and what the schedule says after it.
struct Step {
    std::string what;  // "send", "answer I M", "fail", "finish", "reannounce", "wait S"
    bool due;          // due at the time after the step
    AnnounceEvent event;
};

void run_steps(const std::vector<Step>& steps) {
    TrackerSchedule schedule(kStart);
    TimePoint now = kStart;
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        unsigned a = 0, b = 0;
        if (step.what == "send") {
            ASSERT_TRUE(schedule.due(now)) << "step " << n;
            schedule.sent(now);
        } else if (std::sscanf(step.what.c_str(), "answer %u %u", &a, &b) == 2) {
            schedule.answered(now, a, b);
        } else if (step.what == "fail") {
            schedule.failed(now);
        } else if (step.what == "finish") {
            schedule.download_finished(now);
        } else if (step.what == "reannounce") {
            schedule.reannounce(now);
        } else if (std::sscanf(step.what.c_str(), "wait %u", &a) == 1) {
            now += std::chrono::seconds(a);
        } else {
            FAIL() << "unknown step " << step.what;
        }
        EXPECT_EQ(schedule.due(now), step.due) << "step " << n << " " << step.what;
        EXPECT_EQ(schedule.next_event(), step.event) << "step " << n << " " << step.what;
    }
}

TEST(TrackerSchedule, StartedFirstThenAtTheTrackersInterval) {
    run_steps({
        {"wait 0", true, AnnounceEvent::Started},
        {"send", false, AnnounceEvent::Started},
        {"answer 900 0", false, AnnounceEvent::None},
        {"wait 899", false, AnnounceEvent::None},
        {"wait 1", true, AnnounceEvent::None},
        {"send", false, AnnounceEvent::None},
        {"answer 1800 0", false, AnnounceEvent::None},
        {"wait 1799", false, AnnounceEvent::None},
        {"wait 1", true, AnnounceEvent::None},
    });
}

TEST(TrackerSchedule, AFailedStartedIsRetriedLaterEachTime) {
    run_steps({
        {"send", false, AnnounceEvent::Started},
        {"fail", false, AnnounceEvent::Started},
        {"wait 299", false, AnnounceEvent::Started},
        {"wait 1", true, AnnounceEvent::Started},
        {"send", false, AnnounceEvent::Started},
        {"fail", false, AnnounceEvent::Started},
        {"wait 599", false, AnnounceEvent::Started},
        {"wait 1", true, AnnounceEvent::Started},
        {"send", false, AnnounceEvent::Started},
        {"answer 1800 0", false, AnnounceEvent::None},
    });
}

TEST(TrackerSchedule, CompletedOnceWhenTheDownloadFinishesAfterTheMinInterval) {
    run_steps({
        {"send", false, AnnounceEvent::Started},
        {"answer 1800 120", false, AnnounceEvent::None},
        {"wait 60", false, AnnounceEvent::None},
        {"finish", false, AnnounceEvent::Completed},
        {"wait 59", false, AnnounceEvent::Completed},
        {"wait 1", true, AnnounceEvent::Completed},
        {"send", false, AnnounceEvent::Completed},
        {"answer 1800 120", false, AnnounceEvent::None},
        {"finish", false, AnnounceEvent::None},
        {"wait 1800", true, AnnounceEvent::None},
    });
}

TEST(TrackerSchedule, NoCompletedForATrackerFirstToldAsComplete) {
    run_steps({
        {"finish", true, AnnounceEvent::Started},
        {"send", false, AnnounceEvent::Started},
        {"answer 1800 0", false, AnnounceEvent::None},
    });
}

TEST(TrackerSchedule, AReannounceWaitsForTheMinInterval) {
    run_steps({
        {"send", false, AnnounceEvent::Started},
        {"answer 1800 300", false, AnnounceEvent::None},
        {"wait 10", false, AnnounceEvent::None},
        {"reannounce", false, AnnounceEvent::None},
        {"wait 289", false, AnnounceEvent::None},
        {"wait 1", true, AnnounceEvent::None},
        {"send", false, AnnounceEvent::None},
        // Asked for while an announce is in flight: right after its answer
        // (no min interval given).
        {"reannounce", false, AnnounceEvent::None},
        {"wait 5", false, AnnounceEvent::None},
        {"answer 1800 0", true, AnnounceEvent::None},
    });
}

TEST(TrackerSchedule, StoppedGoesOnlyToATrackerThatKnowsUs) {
    TrackerSchedule unanswered(kStart);
    unanswered.sent(kStart);
    unanswered.failed(kStart);
    EXPECT_FALSE(unanswered.begin_stop());
    EXPECT_FALSE(unanswered.stop_due());

    TrackerSchedule answered(kStart);
    answered.sent(kStart);
    answered.answered(kStart, 1800, 0);
    EXPECT_TRUE(answered.begin_stop());
    EXPECT_TRUE(answered.stop_due());
    EXPECT_FALSE(answered.due(kStart + 3h)) << "no regular announce after the stop";
    EXPECT_EQ(answered.next_event(), AnnounceEvent::Stopped);
    answered.sent(kStart);
    answered.answered(kStart, 1800, 0);
    EXPECT_FALSE(answered.stop_owed());

    // An announce still in flight at the stop: `stopped` follows its answer,
    // or is not owed when it failed.
    for (bool ok : {true, false}) {
        TrackerSchedule flying(kStart);
        flying.sent(kStart);
        EXPECT_TRUE(flying.begin_stop());
        EXPECT_FALSE(flying.stop_due());
        if (ok) {
            flying.answered(kStart, 1800, 0);
        } else {
            flying.failed(kStart);
        }
        EXPECT_EQ(flying.stop_due(), ok);
    }
}

// ---- The process's budget ----

TEST(AnnounceWindow, AtMostTwentyInAnySecond) {
    AnnounceWindow window(20);
    TimePoint now = kStart;
    int granted = 0;
    for (int n = 0; n < 30; ++n) granted += window.try_take(now) ? 1 : 0;
    EXPECT_EQ(granted, 20);
    now += 999ms;
    EXPECT_FALSE(window.try_take(now));
    now += 1ms;
    EXPECT_TRUE(window.try_take(now));

    // 1,000 first announces asked for every 100 ms go out at 20 a second:
    // two batches a second, the last one 49.1 s after the first.
    AnnounceWindow spread(20);
    size_t waiting = 1000;
    TimePoint clock = kStart;
    TimePoint last_sent = kStart;
    for (int tick = 0; tick < 1000 && waiting > 0; ++tick) {
        for (int n = 0; n < 10 && waiting > 0 && spread.try_take(clock); ++n) {
            --waiting;
            last_sent = clock;
        }
        clock += 100ms;
    }
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(last_sent - kStart, 49100ms);
}

TEST(AnnounceWindow, ZeroIsNoLimitAndTheBudgetReadsItsClock) {
    AnnounceWindow unlimited(0);
    for (int n = 0; n < 1000; ++n) ASSERT_TRUE(unlimited.try_take(kStart));

    TimePoint now = kStart;
    AnnounceBudget budget(2, [&] { return now; });
    EXPECT_TRUE(budget.try_take());
    EXPECT_TRUE(budget.try_take());
    EXPECT_FALSE(budget.try_take());
    now += 1s;
    EXPECT_TRUE(budget.try_take());
}

}  // namespace
}  // namespace velmora
