#include "bt_engine/net/rate_limit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

namespace {

double burst_of(uint64_t rate) {
    return std::max(static_cast<double>(rate) / 4.0, static_cast<double>(kRateGrant));
}

// Tenths of a MB/s are not whole bytes (0.1 MiB/s is 104857.6 B/s): rounded,
// and a positive cap never becomes 0 (unlimited).
uint64_t settings_rate(double mbps) {
    if (!(mbps > 0)) return 0;
    const double bytes = mbps * static_cast<double>(kBytesPerSettingsMb);
    if (bytes >= 0x1p63) return uint64_t(1) << 63;
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(bytes)));
}

}  // namespace

TokenBucket::TokenBucket(BucketClock clock) : clock_(std::move(clock)) {}

void TokenBucket::refill(Clock::time_point now) {
    const uint64_t rate = rate_.load(std::memory_order_relaxed);
    if (now > last_ && rate > 0) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + seconds * static_cast<double>(rate));
    }
    // A clock that goes back never takes tokens away; it only restarts the count.
    last_ = now;
}

void TokenBucket::set_rate(uint64_t bytes_per_second) {
    std::lock_guard lock(mutex_);
    const uint64_t old = rate_.load(std::memory_order_relaxed);
    if (old == bytes_per_second) return;
    const auto now = clock_();
    if (old == 0) {
        // From unlimited: the first quarter second may pass at once.
        burst_ = burst_of(bytes_per_second);
        tokens_ = burst_;
        last_ = now;
    } else {
        refill(now);  // what the old rate has earned so far
        burst_ = burst_of(bytes_per_second);
        tokens_ = std::min(tokens_, burst_);
    }
    rate_.store(bytes_per_second, std::memory_order_relaxed);
}

uint64_t TokenBucket::burst() const {
    const uint64_t rate = rate_.load(std::memory_order_relaxed);
    return rate == 0 ? 0 : static_cast<uint64_t>(burst_of(rate));
}

bool TokenBucket::try_take(uint64_t bytes) {
    if (rate_.load(std::memory_order_relaxed) == 0) return true;
    std::lock_guard lock(mutex_);
    if (rate_.load(std::memory_order_relaxed) == 0) return true;
    const auto now = clock_();
    refill(now);
    while (!line_.empty() && now - line_.front().seen > kStalePlace) line_.pop_front();
    if (tokens_ <= 0.0 || !line_.empty()) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
}

bool TokenBucket::take_in_line(uint64_t& place, uint64_t bytes) {
    if (rate_.load(std::memory_order_relaxed) == 0) {
        if (place != 0) leave_line(place);
        return true;
    }
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (rate_.load(std::memory_order_relaxed) == 0) {
        std::erase_if(line_, [&](const Waiter& w) { return w.place == place; });
        place = 0;
        return true;
    }
    refill(now);
    while (!line_.empty() && line_.front().place != place && now - line_.front().seen > kStalePlace)
        line_.pop_front();
    auto mine = line_.end();
    if (place != 0) {
        mine = std::find_if(line_.begin(), line_.end(),
                            [&](const Waiter& w) { return w.place == place; });
        if (mine == line_.end()) {
            place = 0;  // given up while its caller was away
        } else {
            mine->seen = now;
        }
    }
    const bool first = line_.empty() || mine == line_.begin();
    if (tokens_ > 0.0 && first) {
        tokens_ -= static_cast<double>(bytes);
        if (mine != line_.end()) line_.erase(mine);
        place = 0;
        return true;
    }
    if (place == 0) {
        place = next_place_++;
        line_.push_back(Waiter{place, now});
    }
    return false;
}

void TokenBucket::leave_line(uint64_t& place) {
    if (place == 0) return;
    std::lock_guard lock(mutex_);
    std::erase_if(line_, [&](const Waiter& w) { return w.place == place; });
    place = 0;
}

TokenBucket::Clock::duration TokenBucket::wait_in_line(uint64_t place) {
    if (rate_.load(std::memory_order_relaxed) == 0) return Clock::duration::zero();
    std::lock_guard lock(mutex_);
    const uint64_t rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) return Clock::duration::zero();
    refill(clock_());
    auto mine =
        std::find_if(line_.begin(), line_.end(), [&](const Waiter& w) { return w.place == place; });
    const auto ahead = static_cast<double>(mine - line_.begin());
    // Those ahead take about a grant each before this caller's turn.
    const double needed = std::max(0.0, 1.0 - tokens_) + ahead * static_cast<double>(kRateGrant);
    if (ahead == 0.0 && tokens_ > 0.0) return Clock::duration::zero();
    const double seconds = needed / static_cast<double>(rate);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3600.0)));
}

void TokenBucket::give_back(uint64_t bytes) {
    if (rate_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(bytes));
}

TokenBucket::Clock::duration TokenBucket::wait_time() {
    if (rate_.load(std::memory_order_relaxed) == 0) return Clock::duration::zero();
    std::lock_guard lock(mutex_);
    const uint64_t rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) return Clock::duration::zero();
    refill(clock_());
    if (tokens_ > 0.0) return Clock::duration::zero();
    // Until the balance is positive again: one byte past the debt.
    const double seconds = (1.0 - tokens_) / static_cast<double>(rate);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 3600.0)));
}

double TokenBucket::balance() {
    std::lock_guard lock(mutex_);
    if (rate_.load(std::memory_order_relaxed) != 0) refill(clock_());
    return tokens_;
}

RateLimits::RateLimits(BucketClock clock) : download(clock), upload(std::move(clock)) {}

void RateLimits::apply(double max_download_mbps, double max_upload_mbps) {
    download.set_rate(settings_rate(max_download_mbps));
    upload.set_rate(settings_rate(max_upload_mbps));
}

}  // namespace velmora
