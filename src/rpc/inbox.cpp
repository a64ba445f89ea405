#include "rpc/inbox.hpp"

#include <vector>

namespace velmora::rpc {

std::optional<std::string> RpcInbox::ask(std::string body, std::chrono::milliseconds deadline) {
    auto pending = std::make_shared<Pending>();
    pending->body = std::move(body);
    {
        std::unique_lock lock(mutex_);
        if (closed_ || queue_.size() >= kMaxWaitingRequests) return std::nullopt;
        queue_.push_back(pending);
    }
    arrived_.notify_one();
    if (on_request) on_request();
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, deadline, [&] { return pending->answer.has_value() || closed_; });
    if (!pending->answer) {
        pending->abandoned = true;
        return std::nullopt;
    }
    return std::move(pending->answer);
}

size_t RpcInbox::drain(const std::function<std::string(std::string_view)>& answer) {
    std::deque<std::shared_ptr<Pending>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(queue_);
    }
    size_t count = 0;
    for (auto& pending : taken) {
        {
            std::lock_guard lock(mutex_);
            if (pending->abandoned) continue;
        }
        // The answer is made without the lock: it may take a while.
        std::string text = answer(pending->body);
        {
            std::lock_guard lock(mutex_);
            pending->answer = std::move(text);
        }
        ++count;
        answered_.notify_all();
    }
    return count;
}

bool RpcInbox::wait_for_request(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; }) &&
           !queue_.empty();
}

void RpcInbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    answered_.notify_all();
    arrived_.notify_all();
}

}  // namespace velmora::rpc
