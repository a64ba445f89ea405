// Speed caps: one token bucket per direction for the whole process. The
// front end builds one RateLimits, hands it to the TransferEngine (which
// gives every runtime a reference) and sets its rates from the settings at
// every tick. Peer sessions take download tokens before they request a
// block and upload tokens before they read a block to serve; web seed tasks
// take download tokens for body bytes as they arrive.
//
// Any thread may call a bucket. Its mutex is a leaf: it is taken only for
// the arithmetic and never while a runtime or the table is locked, and no
// caller waits while holding it. A rate of 0 means unlimited and costs one
// relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

    // Takes `bytes` tokens when the balance is positive, even when that
    // leaves it in debt (a block is never split); false when the balance is
    // not positive. Always true while unlimited.
    bool try_take(uint64_t bytes);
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
};

struct RateLimits {
    explicit RateLimits(BucketClock clock = [] { return std::chrono::steady_clock::now(); });

    // The settings' caps in MB/s (0: unlimited).
    void apply(uint32_t max_download_mbps, uint32_t max_upload_mbps);

    TokenBucket download;
    TokenBucket upload;
};

}  // namespace velmora
