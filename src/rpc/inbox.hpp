// The hand-over between the server's connection threads and the interface
// thread, which alone may touch ClientApp. A connection thread puts a
// request body in and waits (with a deadline) for its answer; the interface
// thread drains the inbox once per pass of its loop and answers each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rpc {

// Requests waiting at most; more are refused at once (the server allows 64
// connections, so this is only reached when the interface thread stalls).
inline constexpr size_t kMaxWaitingRequests = 64;

class RpcInbox {
  public:
    // Connection threads: the answer, or none when the deadline passed, the
    // inbox is full or closed. A request whose asker gave up is not run.
    std::optional<std::string> ask(std::string body, std::chrono::milliseconds deadline);

    // Interface thread: answers every waiting request; the count answered.
    size_t drain(const std::function<std::string(std::string_view)>& answer);
    // Interface thread: waits up to `timeout` for a request to arrive; true
    // when one is waiting.
    bool wait_for_request(std::chrono::milliseconds timeout);
    // Called (from a connection thread) whenever a request arrives, to wake
    // a loop that sleeps elsewhere (the window's event wait). Set it before
    // the server starts.
    std::function<void()> on_request;

    // Ends every wait and refuses later requests.
    void close();

  private:
    struct Pending {
        std::string body;
        std::optional<std::string> answer;
        bool abandoned = false;
    };
    std::mutex mutex_;
    std::condition_variable arrived_;   // interface thread waits
    std::condition_variable answered_;  // connection threads wait
    std::deque<std::shared_ptr<Pending>> queue_;
    bool closed_ = false;
};

}  // namespace velmora::rpc
