// One network thread for many connections: EventLoop waits on every
// registered descriptor (epoll, level-triggered) and on its timers, and runs
// the handlers on its own thread, one at a time. Other threads hand it work
// with post(), which wakes it at once (an eventfd). The peer exchange and
// the handshakes are state machines without I/O, so a connection on the loop
// is a descriptor, a machine, and at most one timer at the machine's next
// deadline.
//
// Threads: watch, set_interest, unwatch, run_at and cancel are for the loop's
// own thread (inside a handler, a timer or a posted job); post and stop may
// be called from any thread. A handler may unwatch its own descriptor, and a
// timer may cancel others; a cancelled timer or an unwatched descriptor is
// never called again, even when it was ready in the same wait. The loop
// owns no descriptor: the caller closes it after unwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

struct Readiness {
    bool readable = false;
    bool writable = false;
    // The remote closed or the socket failed: a read tells which.
    bool hung_up = false;
};

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using WatchId = uint64_t;
    using TimerId = uint64_t;
    using IoHandler = std::function<void(Readiness)>;
    using Job = std::function<void()>;

    // Makes the epoll and wake descriptors; nothing runs until start().
    static Result<std::unique_ptr<EventLoop>> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs the loop on a thread of its own until stop().
    void start();
    // Ends the loop's thread and joins it (not from the loop's thread).
    // Jobs posted but not run are dropped; handlers are not called again.
    void stop();
    bool in_loop_thread() const { return std::this_thread::get_id() == loop_thread_id_; }

    // Any thread. The job runs on the loop's thread, in posting order.
    void post(Job job);

    // Loop thread. Calls `handler` while `fd` is readable (want_read) or
    // writable (want_write); the remote's half-close while want_read, an
    // error or a hang-up both ways always.
    Result<WatchId> watch(int fd, bool want_read, bool want_write, IoHandler handler);
    void set_interest(WatchId id, bool want_read, bool want_write);
    void unwatch(WatchId id);

    // Loop thread. `job` runs once at `when` (or at the next turn when it
    // is past). Cancelling a timer that ran already does nothing.
    TimerId run_at(Clock::time_point when, Job job);
    void cancel(TimerId id);

    // Tests: descriptors watched and timers set.
    size_t watched_count() const { return watches_.size(); }
    size_t timer_count() const { return timer_index_.size(); }

  private:
    EventLoop(UniqueFd epoll_fd, UniqueFd wake_fd)
        : epoll_fd_(std::move(epoll_fd)), wake_fd_(std::move(wake_fd)) {}
    void run();
    void run_posted();
    void run_due_timers();
    int wait_timeout_ms() const;

    struct Watch {
        int fd = -1;
        std::shared_ptr<IoHandler> handler;
    };

    // Closed after the destructor's stop(), the wake descriptor first.
    const UniqueFd epoll_fd_;
    const UniqueFd wake_fd_;
    std::thread thread_;
    std::thread::id loop_thread_id_{};
    bool stopping_ = false;  // loop thread

    std::mutex posted_mutex_;
    std::vector<Job> posted_;
    bool stop_requested_ = false;  // under posted_mutex_

    std::unordered_map<WatchId, Watch> watches_;
    WatchId next_watch_ = 1;
    std::multimap<Clock::time_point, std::pair<TimerId, Job>> timers_;
    std::unordered_map<TimerId, std::multimap<Clock::time_point, std::pair<TimerId, Job>>::iterator>
        timer_index_;
    TimerId next_timer_ = 1;
};

}  // namespace velmora
