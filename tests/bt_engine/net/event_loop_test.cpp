#include "bt_engine/net/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> started_loop() {
    auto loop = EventLoop::create();
    EXPECT_TRUE(loop.has_value());
    if (!loop) return nullptr;
    (*loop)->start();
    return std::move(*loop);
}

// Runs `job` on the loop's thread and waits (bounded) for it.
template <typename Job>
void on_loop(EventLoop& loop, Job job) {
    std::promise<void> done;
    loop.post([&] {
        job();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(EventLoop, PostedJobsRunInOrderOnTheLoopThread) {
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    std::vector<int> order;
    bool on_thread = true;
    for (int n = 0; n < 100; ++n)
        loop->post([&, n] {
            on_thread = on_thread && loop->in_loop_thread();
            order.push_back(n);
        });
    on_loop(*loop, [] {});
    ASSERT_EQ(order.size(), 100u);
    for (int n = 0; n < 100; ++n) EXPECT_EQ(order[size_t(n)], n);
    EXPECT_TRUE(on_thread);
    EXPECT_FALSE(loop->in_loop_thread());
}

TEST(EventLoop, TimersRunInTimeOrderAndCancelledOnesNever) {
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    std::promise<void> last;
    std::string ran;
    EventLoop::TimerId second = 0;
    on_loop(*loop, [&] {
        const auto now = EventLoop::Clock::now();
        loop->run_at(now + 30ms, [&] { ran += "b"; });
        const auto cancelled = loop->run_at(now + 20ms, [&] { ran += "x"; });
        loop->run_at(now + 10ms, [&] { ran += "a"; });
        // Due in the same turn as the one it cancels, and set first.
        loop->run_at(now + 40ms, [&] {
            ran += "c";
            loop->cancel(second);
        });
        second = loop->run_at(now + 40ms, [&] { ran += "y"; });
        loop->run_at(now + 60ms, [&] { last.set_value(); });
        loop->cancel(cancelled);
        EXPECT_EQ(loop->timer_count(), 5u);
    });
    ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran, "abc");
    on_loop(*loop, [&] { EXPECT_EQ(loop->timer_count(), 0u); });
}

TEST(EventLoop, ADescriptorIsReportedUntilUnwatchedAndAHangUpIsSeen) {
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    std::promise<std::string> received;
    std::promise<void> hung_up;
    std::string bytes;
    EventLoop::WatchId id = 0;
    on_loop(*loop, [&] {
        auto watched = loop->watch(pair[0], true, false, [&](Readiness ready) {
            char buffer[64];
            const ssize_t n = ready.readable ? ::read(pair[0], buffer, sizeof buffer) : 0;
            if (n > 0) {
                bytes.append(buffer, size_t(n));
                if (bytes == "hello") received.set_value(bytes);
                return;
            }
            // The other end closed: the handler removes itself.
            EXPECT_TRUE(ready.hung_up || n == 0);
            loop->unwatch(id);
            hung_up.set_value();
        });
        ASSERT_TRUE(watched.has_value());
        id = *watched;
    });
    ASSERT_EQ(::write(pair[1], "hel", 3), 3);
    ASSERT_EQ(::write(pair[1], "lo", 2), 2);
    auto got = received.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), "hello");
    ::close(pair[1]);
    ASSERT_EQ(hung_up.get_future().wait_for(5s), std::future_status::ready);
    on_loop(*loop, [&] { EXPECT_EQ(loop->watched_count(), 0u); });
    ::close(pair[0]);
}

TEST(EventLoop, StopDropsWhatIsLeftWithoutRunningIt) {
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    bool ran = false;
    // A job whose destruction posts again, as a connection's last reference may.
    struct PostsOnDestruction {
        EventLoop* loop;
        ~PostsOnDestruction() {
            loop->post([] {});
        }
    };
    auto guard = std::make_shared<PostsOnDestruction>(loop.get());
    on_loop(*loop,
            [&, guard] { loop->run_at(EventLoop::Clock::now() + 1h, [&, guard] { ran = true; }); });
    guard.reset();
    loop->stop();
    EXPECT_FALSE(ran);
    loop->post([&] { ran = true; });  // after the stop: dropped
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora
