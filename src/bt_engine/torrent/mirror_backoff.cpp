#include "bt_engine/torrent/mirror_backoff.hpp"

#include <algorithm>

namespace velmora {

std::chrono::milliseconds MirrorBackoff::delay_after(uint32_t failures) const {
    if (failures == 0) return std::chrono::milliseconds(0);
    auto delay = base;
    // Doubling stops at the cap, so a long run of failures cannot overflow.
    for (uint32_t i = 1; i < failures && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

bool MirrorBackoff::available(const std::string& url, Clock::time_point now) const {
    const auto found = entries.find(url);
    return found == entries.end() || now >= found->second.retry_at;
}

void MirrorBackoff::record_failure(const std::string& url, Clock::time_point now) {
    Entry& entry = entries[url];
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.retry_at = now + delay_after(entry.failures);
}

void MirrorBackoff::record_success(const std::string& url) {
    entries.erase(url);
}

std::optional<MirrorBackoff::Clock::time_point> MirrorBackoff::next_try(
    const std::vector<std::string>& urls, Clock::time_point now) const {
    std::optional<Clock::time_point> earliest;
    for (const std::string& url : urls) {
        const auto found = entries.find(url);
        const Clock::time_point at =
            found == entries.end() ? now : std::max(now, found->second.retry_at);
        if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
}

}  // namespace velmora
