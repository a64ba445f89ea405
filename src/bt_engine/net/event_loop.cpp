#include "bt_engine/net/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// The remote's half-close only while reading: level-triggered, it would
// otherwise wake the loop at every turn while a connection holds its reads
// back (HUP and ERR, the socket gone both ways, are always reported).
uint32_t epoll_events(bool want_read, bool want_write) {
    return (want_read ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0U) |
           (want_write ? uint32_t(EPOLLOUT) : 0U);
}

// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 128;

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
    UniqueFd epoll_fd(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_fd.valid()) return fail(std::string("epoll_create1: ") + std::strerror(errno));
    UniqueFd wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // watch ids start at 1
    if (epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), &event) != 0)
        return fail(std::string("epoll_ctl: ") + std::strerror(errno));
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(epoll_fd), std::move(wake_fd)));
}

EventLoop::~EventLoop() {
    stop();
}

void EventLoop::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void EventLoop::stop() {
    {
        std::lock_guard lock(posted_mutex_);
        stop_requested_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
    if (thread_.joinable() && !in_loop_thread()) thread_.join();
}

void EventLoop::post(Job job) {
    bool wake = false;
    {
        std::lock_guard lock(posted_mutex_);
        if (stop_requested_) return;
        wake = posted_.empty();
        posted_.push_back(std::move(job));
    }
    if (wake) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_.get(), &one, sizeof one);
    }
}

Result<EventLoop::WatchId> EventLoop::watch(int fd, bool want_read, bool want_write,
                                            IoHandler handler) {
    const WatchId id = next_watch_++;
    epoll_event event{};
    event.events = epoll_events(want_read, want_write);
    event.data.u64 = id;
    if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return fail(std::string("epoll_ctl: ") + std::strerror(errno));
    watches_.emplace(id, Watch{fd, std::make_shared<IoHandler>(std::move(handler))});
    return id;
}

void EventLoop::set_interest(WatchId id, bool want_read, bool want_write) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    epoll_event event{};
    event.events = epoll_events(want_read, want_write);
    event.data.u64 = id;
    (void)epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, found->second.fd, &event);
}

void EventLoop::unwatch(WatchId id) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    (void)epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
    watches_.erase(found);
}

EventLoop::TimerId EventLoop::run_at(Clock::time_point when, Job job) {
    const TimerId id = next_timer_++;
    timer_index_.emplace(id, timers_.emplace(when, std::pair{id, std::move(job)}));
    return id;
}

void EventLoop::cancel(TimerId id) {
    const auto found = timer_index_.find(id);
    if (found == timer_index_.end()) return;
    timers_.erase(found->second);
    timer_index_.erase(found);
}

int EventLoop::wait_timeout_ms() const {
    if (timers_.empty()) return -1;
    const auto wait = timers_.begin()->first - Clock::now();
    if (wait <= Clock::duration::zero()) return 0;
    // Rounded up, so a timer is never woken for before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    return int(std::min<int64_t>(ms, 60'000));
}

void EventLoop::run_posted() {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(posted_mutex_);
        if (stop_requested_) stopping_ = true;
        jobs.swap(posted_);
    }
    for (auto& job : jobs) {
        if (stopping_) return;
        job();
    }
}

void EventLoop::run_due_timers() {
    const auto now = Clock::now();
    // One at a time, so a timer may cancel another due in the same turn.
    // Timers set during the turn wait for the next one (after the
    // descriptors), so a timer that sets itself again cannot starve them.
    const TimerId set_before = next_timer_;
    while (!stopping_ && !timers_.empty() && timers_.begin()->first <= now) {
        const auto due_end = timers_.upper_bound(now);
        auto first = std::find_if(timers_.begin(), due_end, [&](const auto& timer) {
            return timer.second.first < set_before;
        });
        if (first == due_end) return;
        Job job = std::move(first->second.second);
        timer_index_.erase(first->second.first);
        timers_.erase(first);
        job();
    }
}

void EventLoop::run() {
    loop_thread_id_ = std::this_thread::get_id();
    std::array<epoll_event, kEventsPerWait> events{};
    while (!stopping_) {
        const int count =
            epoll_wait(epoll_fd_.get(), events.data(), kEventsPerWait, wait_timeout_ms());
        if (count < 0 && errno != EINTR) break;
        for (int i = 0; i < count && !stopping_; ++i) {
            const uint64_t id = events[size_t(i)].data.u64;
            if (id == 0) {
                uint64_t drained = 0;
                (void)!::read(wake_fd_.get(), &drained, sizeof drained);
                continue;
            }
            const auto found = watches_.find(id);
            if (found == watches_.end()) continue;  // unwatched earlier in this turn
            const uint32_t flags = events[size_t(i)].events;
            const Readiness readiness{
                .readable = (flags & (EPOLLIN | EPOLLPRI)) != 0,
                .writable = (flags & EPOLLOUT) != 0,
                .hung_up = (flags & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0,
            };
            // Held here: the handler may unwatch itself.
            const std::shared_ptr<IoHandler> handler = found->second.handler;
            (*handler)(readiness);
        }
        run_posted();
        run_due_timers();
    }
    // What is left is dropped without running; handlers and jobs may hold
    // the last references to connections, which close as they go.
    // They are moved out first, so a destructor that unwatches, cancels or
    // posts finds the loop empty (a post after stop is dropped).
    std::vector<Job> posted;
    {
        std::lock_guard lock(posted_mutex_);
        posted.swap(posted_);
    }
    auto timers = std::move(timers_);
    timers_.clear();
    timer_index_.clear();
    auto watches = std::move(watches_);
    watches_.clear();
}

}  // namespace velmora
