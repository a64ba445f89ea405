// JobScheduler: a small fixed pool of threads and a timer queue, so that a
// thousand torrents share a few threads instead of holding one each.
//
// A job is a body that runs, returns when it wants to run again (or nothing:
// it is done) and is never run twice at once. `wake` brings a job's next run
// forward to now; a wake that comes while the job runs makes it run once
// more right after, so no wake is lost between a run and its rescheduling.
// The time is the injected clock's; a scheduler without threads runs
// nothing by itself and is driven by `run_due` (tests, with a manual clock).
//
// The mutex is a leaf: bodies run outside it, and `schedule`/`wake` may be
// called under any other lock (a runtime's included).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {

class JobScheduler {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using JobId = uint64_t;
    // Returns the time of the next run, or nothing once the job is done.
    using Body = std::function<std::optional<TimePoint>()>;

    // `clock` empty: the steady clock.
    explicit JobScheduler(size_t threads, Clock clock = {});
    // Stops and joins.
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Adds a job whose first run is at `first` (now or earlier: at once).
    // Returns 0, dropping the body, once the scheduler stopped or when the
    // system refuses the memory.
    JobId schedule(TimePoint first, Body body);
    // A job run once, as soon as a thread is free.
    JobId post(std::function<void()> once);
    // Runs the job as soon as possible (see above). Unknown or finished
    // ids are ignored.
    void wake(JobId id);
    // No job runs any more; the jobs running finish. `join`: waits for
    // the threads, else leaves them to end on their own (a blocking body
    // may still be inside a network call).
    void stop(bool join = true);

    TimePoint now() const;
    // Runs, on the caller, every job due now (each once). Returns how many ran.
    size_t run_due();
    // Jobs waiting or running.
    size_t job_count() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// A counted gate for threads of one kind across the whole engine (web seed
// tasks, rechecks): a place is taken before the thread starts and given
// back when it ends, so the process's threads stay bounded whatever the
// number of torrents. Lock-free, so it may be used under any lock.
class TaskGate {
  public:
    explicit TaskGate(size_t places) : places_(places) {}
    TaskGate(const TaskGate&) = delete;
    TaskGate& operator=(const TaskGate&) = delete;

    bool try_take() {
        size_t taken = taken_.load();
        while (taken < places_) {
            if (taken_.compare_exchange_weak(taken, taken + 1)) return true;
        }
        return false;
    }
    void give_back() { taken_.fetch_sub(1); }
    size_t taken() const { return taken_.load(); }
    size_t places() const { return places_; }

  private:
    const size_t places_;
    std::atomic<size_t> taken_{0};
};

}  // namespace velmora
