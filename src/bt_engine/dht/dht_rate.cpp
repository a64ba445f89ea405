#include "bt_engine/dht/dht_rate.hpp"

namespace velmora {

bool QueryRateLimiter::allow(const SocketAddress& source, Clock::time_point now) {
    int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != second_) {
        second_ = second;
        answered_ = 0;
        by_source_.clear();
    }
    if (answered_ >= overall_) return false;
    // An IPv6 source is counted by its /64, which one host usually holds whole.
    uint64_t key = 0;
    for (size_t i = 0; i < (source.is_v6 ? 8u : 4u); ++i) key = key << 8 | source.ip[i];
    uint32_t& count = by_source_[key];
    if (count >= per_source_) return false;
    ++count;
    ++answered_;
    return true;
}

}  // namespace velmora
