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
    uint32_t key = uint32_t(source.ip[0]) << 24 | uint32_t(source.ip[1]) << 16 |
                   uint32_t(source.ip[2]) << 8 | uint32_t(source.ip[3]);
    uint32_t& count = by_source_[key];
    if (count >= per_source_) return false;
    ++count;
    ++answered_;
    return true;
}

}  // namespace velmora
