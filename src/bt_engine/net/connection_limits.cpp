#include "bt_engine/net/connection_limits.hpp"

namespace velmora {

bool ConnectionLimits::try_open() {
    std::lock_guard lock(mutex_);
    if (open_ >= max_connections_) return false;
    ++open_;
    return true;
}

void ConnectionLimits::close() {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
}

size_t ConnectionLimits::open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void ConnectionLimits::forget_old(TimePoint now) {
    while (!attempts_.empty() && now - attempts_.front() >= std::chrono::seconds(1))
        attempts_.pop_front();
}

bool ConnectionLimits::try_attempt(TimePoint now) {
    std::lock_guard lock(mutex_);
    forget_old(now);
    if (attempts_.size() >= attempts_per_second_) return false;
    attempts_.push_back(now);
    return true;
}

size_t ConnectionLimits::attempts_left(TimePoint now) {
    std::lock_guard lock(mutex_);
    forget_old(now);
    return attempts_per_second_ - std::min(attempts_per_second_, attempts_.size());
}

}  // namespace velmora
