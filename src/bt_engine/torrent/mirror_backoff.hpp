// Failure back-off of a torrent's web seed mirrors, shared by all its web
// seed tasks. After n consecutive failures of a mirror URL it is not tried
// again for min(cap, base x 2^(n-1)); a success resets its count. A plain
// record: it lives in TorrentRuntime and changes only under the runtime lock;
// the caller passes the clock's time in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

struct MirrorBackoff {
    using Clock = std::chrono::steady_clock;

    struct Entry {
        uint32_t failures = 0;
        Clock::time_point retry_at{};
    };

    std::chrono::milliseconds base{350};
    std::chrono::milliseconds cap{60000};
    std::unordered_map<std::string, Entry> entries;

    // False while `url` waits out its back-off.
    bool available(const std::string& url, Clock::time_point now) const;
    void record_failure(const std::string& url, Clock::time_point now);
    void record_success(const std::string& url);
    // The earliest moment one of `urls` may be tried again; now when one may
    // be tried at once, nothing when `urls` is empty.
    std::optional<Clock::time_point> next_try(const std::vector<std::string>& urls,
                                              Clock::time_point now) const;
    // The wait after `failures` consecutive failures.
    std::chrono::milliseconds delay_after(uint32_t failures) const;
};

}  // namespace velmora
