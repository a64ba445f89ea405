// The process's announce budget: at most kMaxAnnouncesPerSecond announces
// in any one second, whatever the number of tasks and trackers, so that a
// client holding a thousand torrents spreads their first announces over a
// minute instead of sending them all at once.
//
// AnnounceWindow is the rule, pure, with the time passed in. AnnounceBudget
// wraps it for the engine's threads: one per engine (EngineOptions), shared
// by every torrent worker; its mutex is a leaf, never held with another lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora {

inline constexpr uint32_t kMaxAnnouncesPerSecond = 20;

class AnnounceWindow {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // 0: no limit.
    explicit AnnounceWindow(uint32_t per_second) : per_second_(per_second) {}

    // True (and counted) when one more announce fits in the second that
    // ends at `now`.
    bool try_take(TimePoint now);

  private:
    uint32_t per_second_;
    // The times of the last `per_second_` announces, oldest at `next_`.
    std::vector<TimePoint> sent_;
    size_t next_ = 0;
};

class AnnounceBudget {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` empty: the steady clock. It is read from the workers'
    // threads, and the workers plan their announces on it too.
    explicit AnnounceBudget(uint32_t per_second = kMaxAnnouncesPerSecond, Clock clock = {});

    bool try_take();
    std::chrono::steady_clock::time_point now() const { return clock_(); }

  private:
    Clock clock_;
    std::mutex mutex_;
    AnnounceWindow window_;
};

}  // namespace velmora
