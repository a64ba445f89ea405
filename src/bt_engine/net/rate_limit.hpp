// Speed caps: one token bucket per direction for the whole process. The
// front end builds one RateLimits, hands it to the TransferEngine (which
// gives every runtime a reference) and sets its rates from the settings at
// every tick. Peer sessions take download tokens before they request a
// block and upload tokens before they read a block to serve; web seed tasks
// take download tokens for body bytes as they arrive.
//
// Callers that find no tokens queue up (BucketPlace) and are served in the
// order they first asked, one grant each, so that a tight loop never starves
// a caller that looks less often.
//
// Any thread may call a bucket. Its mutex is a leaf: it is taken only for
// the arithmetic and never while a runtime or the table is locked, and no
// caller waits while holding it. A rate of 0 means unlimited and costs one
// relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora {

using BucketClock = std::function<std::chrono::steady_clock::time_point()>;

// Settings speak of MB/s in units of 1024 x 1024 bytes.
inline constexpr uint64_t kBytesPerSettingsMb = 1024ull * 1024ull;
// Tokens taken at a time by callers that move bulk bytes (one peer block):
// equal bites keep the sharing between sessions and web seeds fair.
inline constexpr uint64_t kRateGrant = 16 * 1024;

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TokenBucket(BucketClock clock);
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    // Bytes per second; 0 is unlimited. The burst is a quarter second of
    // traffic (at least one grant). A new rate keeps the tokens gathered so
    // far, cut to the new burst; leaving "unlimited" starts with a full burst.
    void set_rate(uint64_t bytes_per_second);
    uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    uint64_t burst() const;

    // Takes `bytes` tokens when the balance is positive and nobody waits in
    // line, even when that leaves it in debt (a block is never split).
    // Always true while unlimited.
    bool try_take(uint64_t bytes);
    // The same for a caller with a place in line (0: none yet): it is
    // served once the balance is positive and it is first in line; a caller
    // that is refused gets a place at the end. `place` is 0 after a grant.
    bool take_in_line(uint64_t& place, uint64_t bytes);
    // Leaves the line (a caller that no longer waits); `place` becomes 0.
    void leave_line(uint64_t& place);
    // How long until the caller at `place` may expect its turn.
    Clock::duration wait_in_line(uint64_t place);
    // A place not asked about for this long is given up (its caller is
    // gone or busy elsewhere), so it never holds the others back for long.
    static constexpr std::chrono::milliseconds kStalePlace{500};
    // Returns tokens taken for bytes that never moved (requests dropped).
    void give_back(uint64_t bytes);
    // How long until try_take can succeed; zero when it can now.
    Clock::duration wait_time();
    // The balance now (tests): negative while in debt.
    double balance();

  private:
    void refill(Clock::time_point now);  // caller holds mutex_

    BucketClock clock_;
    std::atomic<uint64_t> rate_{0};
    std::mutex mutex_;
    double tokens_ = 0.0;
    double burst_ = 0.0;
    Clock::time_point last_{};
    struct Waiter {
        uint64_t place = 0;
        Clock::time_point seen{};
    };
    std::deque<Waiter> line_;
    uint64_t next_place_ = 1;
};

// One caller's place in a bucket's line, left when it goes out of scope.
// A null bucket is unlimited.
class BucketPlace {
  public:
    explicit BucketPlace(TokenBucket* bucket = nullptr) : bucket_(bucket) {}
    ~BucketPlace() { leave(); }
    BucketPlace(const BucketPlace&) = delete;
    BucketPlace& operator=(const BucketPlace&) = delete;

    bool try_take(uint64_t bytes) {
        return bucket_ == nullptr || bucket_->take_in_line(place_, bytes);
    }
    TokenBucket::Clock::duration wait_time() {
        return bucket_ == nullptr ? TokenBucket::Clock::duration::zero()
                                  : bucket_->wait_in_line(place_);
    }
    void leave() {
        if (bucket_ != nullptr && place_ != 0) bucket_->leave_line(place_);
    }
    void give_back(uint64_t bytes) {
        if (bucket_ != nullptr) bucket_->give_back(bytes);
    }
    bool limited() const { return bucket_ != nullptr && bucket_->rate() != 0; }

  private:
    TokenBucket* bucket_ = nullptr;
    uint64_t place_ = 0;
};

struct RateLimits {
    explicit RateLimits(BucketClock clock = [] { return std::chrono::steady_clock::now(); });

    // The settings' caps in MB/s, tenths included (0: unlimited).
    void apply(double max_download_mbps, double max_upload_mbps);

    TokenBucket download;
    TokenBucket upload;
};

}  // namespace velmora
