#include "bt_engine/dht/lookup_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TimePoint = DhtLookupTask::TimePoint;

const TimePoint kStart = TimePoint{} + 10h;

TEST(DhtLookupInterval, SoonerWithFewPeersAndHalfHourlyWhileSeeding) {
    struct Case {
        bool seeding;
        size_t peers;
        std::chrono::seconds interval;
    };
    const Case cases[] = {
        {false, 0, 60s},   {false, 9, 60s},     {false, 10, 300s}, {false, 29, 300s},
        {false, 30, 900s}, {false, 3000, 900s}, {true, 0, 1800s},  {true, 500, 1800s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dht_lookup_interval(c.seeding, c.peers), c.interval)
            << c.seeding << " " << c.peers;
    }
}

DhtLookupTask looked_up(TimePoint at, bool seeding = false, size_t peers = 0) {
    DhtLookupTask task;
    task.seeding = seeding;
    task.peers = peers;
    task.last_lookup = at;
    return task;
}

TEST(DhtLookupPick, AtMostFourInFlightAndTheLongestWaitingFirst) {
    struct Case {
        const char* what;
        std::vector<DhtLookupTask> tasks;
        std::vector<size_t> picked;
    };
    DhtLookupTask never;
    DhtLookupTask searching = looked_up(kStart - 10s);
    searching.searching = true;
    DhtLookupTask stuck = looked_up(kStart - 2min);  // never reported ended
    stuck.searching = true;
    DhtLookupTask again = looked_up(kStart - 1s);
    again.asked_again = true;
    const Case cases[] = {
        {"six new tasks: four now, in list order",
         {never, never, never, never, never, never},
         {0, 1, 2, 3}},
        {"three running leave one place", {searching, never, searching, never, searching}, {1}},
        {"a lookup that never ended frees its place",
         {stuck, searching, searching, searching, never},
         {4}},
        {"never looked up before overdue, then the most overdue",
         {looked_up(kStart - 61s), looked_up(kStart - 90s), never, looked_up(kStart - 30s)},
         {2, 1, 0}},
        {"not yet due",
         {looked_up(kStart - 59s), looked_up(kStart - 299s, false, 10),
          looked_up(kStart - 899s, false, 30), looked_up(kStart - 1799s, true)},
         {}},
        {"due",
         {looked_up(kStart - 60s), looked_up(kStart - 300s, false, 10),
          looked_up(kStart - 900s, false, 30), looked_up(kStart - 1801s, true)},
         {3, 0, 1, 2}},
        {"a re-announce asks at once", {looked_up(kStart - 5s), again}, {1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pick_dht_lookups(c.tasks, kStart), c.picked) << c.what;
    }
}

// 1,000 seeding tasks on a manual clock, each lookup ending a minute after
// it started: never more than four at once, and every task has its turn
// before any task has a second one.
TEST(DhtLookupPick, ThousandTasksTakeTurns) {
    std::vector<DhtLookupTask> tasks(1000);
    for (auto& task : tasks) task.seeding = true;
    std::vector<int> lookups(tasks.size(), 0);
    TimePoint now = kStart;
    for (int step = 0; step < 20000; ++step) {
        for (auto& task : tasks) {
            if (task.searching && now - *task.last_lookup >= 1min) task.searching = false;
        }
        size_t running = 0;
        for (const auto& task : tasks) running += dht_lookup_in_flight(task, now) ? 1 : 0;
        ASSERT_LE(running, kMaxDhtLookupsInFlight);
        for (size_t index : pick_dht_lookups(tasks, now)) {
            ASSERT_EQ(lookups[index], 0) << "a second turn before every first one";
            ++lookups[index];
            tasks[index].last_lookup = now;
            tasks[index].searching = true;
        }
        if (std::all_of(lookups.begin(), lookups.end(), [](int n) { return n == 1; })) break;
        now += 1s;
    }
    EXPECT_TRUE(std::all_of(lookups.begin(), lookups.end(), [](int n) { return n == 1; }));
}

}  // namespace
}  // namespace velmora
