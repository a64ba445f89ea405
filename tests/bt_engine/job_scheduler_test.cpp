#include "bt_engine/job_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TimePoint = JobScheduler::TimePoint;

const TimePoint kStart = TimePoint{} + 1h;

// A periodic job the way a torrent worker uses it: a pass every 800 ms
// until it is told to end.
struct Periodic {
    int runs = 0;
    bool end = false;
    // Set by the body: a wake that arrives while the pass runs.
    std::function<void()> during_run;
};

// A step and the number of runs the job has made after it.
struct Step {
    std::string what;  // "advance MS", "wake", "wake-during-run", "end"
    int runs;
};

void run_steps(const std::string& name, const std::vector<Step>& steps) {
    TimePoint now = kStart;
    JobScheduler scheduler(0, [&] { return now; });
    Periodic job;
    JobScheduler::JobId id = 0;
    id = scheduler.schedule(now, [&]() -> std::optional<TimePoint> {
        ++job.runs;
        if (job.during_run) std::exchange(job.during_run, nullptr)();
        if (job.end) return std::nullopt;
        return now + 800ms;
    });
    ASSERT_NE(id, 0u);
    for (const Step& step : steps) {
        if (step.what.starts_with("advance ")) {
            now += std::chrono::milliseconds(std::stoi(step.what.substr(8)));
        } else if (step.what == "wake") {
            scheduler.wake(id);
        } else if (step.what == "wake-during-run") {
            job.during_run = [&] { scheduler.wake(id); };
        } else if (step.what == "end") {
            job.end = true;
            scheduler.wake(id);
        }
        // One call runs each due job once: a run the wake brought after a
        // pass shows at the next step.
        scheduler.run_due();
        EXPECT_EQ(job.runs, step.runs) << name << ": after \"" << step.what << "\"";
    }
}

TEST(JobScheduler, PassesFollowTheIntervalWakeAndEnd) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"first run at once, then every interval",
         {{"advance 0", 1}, {"advance 799", 1}, {"advance 1", 2}, {"advance 800", 3}}},
        {"a wake runs the pass now and the interval counts from it",
         {{"advance 0", 1},
          {"advance 300", 1},
          {"wake", 2},
          {"advance 600", 2},
          {"advance 200", 3}}},
        {"a wake while the pass runs brings one more pass at once",
         {{"advance 0", 1},
          {"wake-during-run", 1},
          {"advance 800", 2},
          {"advance 0", 3},
          {"advance 0", 3}}},
        {"an ended job runs no more, and later wakes are ignored",
         {{"advance 0", 1}, {"end", 2}, {"wake", 2}, {"advance 5000", 2}}},
    };
    for (const Case& c : cases) run_steps(c.name, c.steps);
}

TEST(JobScheduler, OneShotJobsRunAtTheirTimeAndStopDropsTheRest) {
    TimePoint now = kStart;
    JobScheduler scheduler(0, [&] { return now; });
    std::vector<int> order;
    scheduler.schedule(now + 200ms, [&]() -> std::optional<TimePoint> {
        order.push_back(2);
        return std::nullopt;
    });
    scheduler.post([&] { order.push_back(1); });
    scheduler.schedule(now + 10s, [&]() -> std::optional<TimePoint> {
        order.push_back(3);
        return std::nullopt;
    });
    scheduler.run_due();
    now += 200ms;
    scheduler.run_due();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(scheduler.job_count(), 1u);
    scheduler.stop();
    EXPECT_EQ(scheduler.job_count(), 0u);
    EXPECT_EQ(scheduler.post([] {}), 0u);  // refused once stopped
    now += 20s;
    EXPECT_EQ(scheduler.run_due(), 0u);
}

// The threads run the jobs on the steady clock; no job runs twice at once
// and stop() joins.
TEST(JobScheduler, ThreadsRunEveryJobOnceAtATime) {
    JobScheduler scheduler(3);
    constexpr int kJobs = 20;
    std::atomic<int> done{0};
    std::vector<std::atomic<int>> inside(kJobs);
    std::atomic<bool> overlap{false};
    for (int n = 0; n < kJobs; ++n) {
        auto runs = std::make_shared<int>(0);
        scheduler.schedule(scheduler.now(), [&, n, runs]() -> std::optional<TimePoint> {
            if (inside[size_t(n)].fetch_add(1) != 0) overlap = true;
            std::this_thread::sleep_for(1ms);
            inside[size_t(n)].fetch_sub(1);
            if (++*runs == 5) {
                ++done;
                return std::nullopt;
            }
            return std::chrono::steady_clock::now();
        });
    }
    for (int n = 0; n < kJobs; ++n) scheduler.wake(JobScheduler::JobId(n) + 1);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (done.load() < kJobs && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    scheduler.stop();
    EXPECT_EQ(done.load(), kJobs);
    EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace velmora
