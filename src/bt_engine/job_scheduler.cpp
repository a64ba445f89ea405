#include "bt_engine/job_scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace velmora {

struct JobScheduler::State {
    struct Job {
        Body body;  // empty while it runs (the running thread holds it)
        TimePoint at{};
        bool running = false;
        bool woken = false;  // woken while running: again at once
    };

    Clock clock;
    mutable std::mutex mutex;
    // One thread at a time waits for the soonest job's time (`timer`); the
    // others wait on `idle` until there is work, so a thousand timers wake
    // one thread each rather than the whole pool.
    std::condition_variable timer;
    std::condition_variable idle;
    bool timed_waiter = false;
    TimePoint waiting_until{};
    bool stopping = false;
    JobId next_id = 1;
    std::unordered_map<JobId, Job> jobs;
    std::set<std::pair<TimePoint, JobId>> queue;  // the jobs waiting, soonest first

    // Queues a job's next run and tells the thread that should see it.
    void enqueue(TimePoint at, JobId id) {
        const auto entry = queue.emplace(at, id).first;
        if (entry != queue.begin()) return;  // the one waited for comes first
        if (!timed_waiter) {
            idle.notify_one();
        } else if (at < waiting_until) {
            timer.notify_one();
        }
    }

    // Runs the waiting job `id`, whose queue entry is `entry`. Called and
    // returns with `lock` held; the body runs without it.
    void run(std::unique_lock<std::mutex>& lock,
             std::set<std::pair<TimePoint, JobId>>::iterator entry) {
        const JobId id = entry->second;
        queue.erase(entry);
        auto found = jobs.find(id);
        if (found == jobs.end()) return;
        Job& job = found->second;
        job.running = true;
        job.woken = false;
        Body body = std::move(job.body);
        lock.unlock();
        std::optional<TimePoint> next;
        try {
            next = body();
        } catch (...) {
            // A body that throws is done: a fault ends only that job.
            next.reset();
        }
        const TimePoint now = clock();
        lock.lock();
        found = jobs.find(id);
        if (found == jobs.end()) return;  // cannot happen: only the runner erases a running job
        if (stopping || !next) {
            jobs.erase(found);
            // Whatever the body holds is let go of outside the lock: its
            // destructors may call back into the scheduler.
            lock.unlock();
            body = nullptr;
            lock.lock();
            return;
        }
        Job& done = found->second;
        done.body = std::move(body);
        done.running = false;
        done.at = done.woken ? std::min(now, *next) : *next;
        done.woken = false;
        enqueue(done.at, id);
    }

    void serve() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                idle.wait(lock);
                continue;
            }
            const TimePoint now = clock();
            const TimePoint at = queue.begin()->first;
            if (at > now) {
                if (timed_waiter) {
                    idle.wait(lock);
                    continue;
                }
                timed_waiter = true;
                waiting_until = at;
                timer.wait_for(lock, at - now);
                timed_waiter = false;
                continue;
            }
            // Someone else watches the next time while this job runs (it
            // may block: an announce takes seconds).
            if (queue.size() > 1 && !timed_waiter) idle.notify_one();
            run(lock, queue.begin());
        }
    }
};

JobScheduler::JobScheduler(size_t threads, Clock clock) : state_(std::make_shared<State>()) {
    state_->clock =
        clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
    threads_.reserve(threads);
    for (size_t n = 0; n < threads; ++n) {
        try {
            threads_.emplace_back([state = state_] { state->serve(); });
        } catch (const std::exception&) {
            break;  // fewer threads: the jobs still run, later
        }
    }
}

JobScheduler::~JobScheduler() {
    stop();
}

JobScheduler::JobId JobScheduler::schedule(TimePoint first, Body body) {
    try {
        std::unique_lock lock(state_->mutex);
        if (state_->stopping) {
            lock.unlock();
            return 0;  // `body` goes with this frame, outside the lock
        }
        const JobId id = state_->next_id++;
        State::Job& job = state_->jobs[id];
        job.body = std::move(body);
        job.at = first;
        try {
            state_->enqueue(first, id);
        } catch (...) {
            body = std::move(job.body);
            state_->jobs.erase(id);
            lock.unlock();  // `body` goes with this frame, outside the lock
            throw;
        }
        return id;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

JobScheduler::JobId JobScheduler::post(std::function<void()> once) {
    return schedule(now(), [once = std::move(once)]() -> std::optional<TimePoint> {
        once();
        return std::nullopt;
    });
}

void JobScheduler::wake(JobId id) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->jobs.find(id);
    if (found == state_->jobs.end()) return;
    State::Job& job = found->second;
    if (job.running) {
        job.woken = true;
        return;
    }
    const TimePoint now = state_->clock();
    if (job.at <= now) return;
    state_->queue.erase({job.at, id});
    job.at = now;
    state_->enqueue(now, id);  // the node just freed: no allocation fails here in practice
}

void JobScheduler::stop(bool join) {
    std::vector<Body> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
            if (it->second.running) {
                ++it;  // its thread drops it when it returns
                continue;
            }
            dropped.push_back(std::move(it->second.body));
            it = state_->jobs.erase(it);
        }
        state_->queue.clear();
    }
    state_->timer.notify_all();
    state_->idle.notify_all();
    dropped.clear();
    for (std::thread& thread : threads_) {
        if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) {
            if (thread.joinable()) thread.detach();
            continue;
        }
        if (join) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    threads_.clear();
}

JobScheduler::TimePoint JobScheduler::now() const {
    return state_->clock();
}

size_t JobScheduler::run_due() {
    std::unique_lock lock(state_->mutex);
    const TimePoint now = state_->clock();
    std::vector<JobId> due;
    for (const auto& [at, id] : state_->queue) {
        if (at > now) break;
        due.push_back(id);
    }
    size_t ran = 0;
    for (JobId id : due) {
        if (state_->stopping) break;
        auto found = state_->jobs.find(id);
        if (found == state_->jobs.end() || found->second.running) continue;
        auto entry = state_->queue.find({found->second.at, id});
        if (entry == state_->queue.end()) continue;
        state_->run(lock, entry);
        ++ran;
    }
    return ran;
}

size_t JobScheduler::job_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->jobs.size();
}

}  // namespace velmora
