// Limits that keep a hostile node from using ours to flood or amplify:
// at most 50 queries answered per second per source address (IPv6: per
// /64) and 500 per
// second overall (the rest are dropped unanswered), and no reply larger
// than 16 times its query. Counting is per whole second of the passed
// clock.
//
// Owned by the DHT node's thread; time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "bt_engine/net/socket_address.hpp"

namespace velmora {

inline constexpr uint32_t kQueriesPerSourcePerSecond = 50;
inline constexpr uint32_t kQueriesPerSecond = 500;
inline constexpr size_t kMaxReplyFactor = 16;

class QueryRateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    QueryRateLimiter(uint32_t per_source = kQueriesPerSourcePerSecond,
                     uint32_t overall = kQueriesPerSecond)
        : per_source_(per_source), overall_(overall) {}

    // True when a query from this source may be answered now (and counts it).
    bool allow(const SocketAddress& source, Clock::time_point now);

  private:
    uint32_t per_source_;
    uint32_t overall_;
    int64_t second_ = -1;
    uint32_t answered_ = 0;
    // Only answered sources are counted, so this never holds more than
    // `overall_` entries.
    std::unordered_map<uint64_t, uint32_t> by_source_;
};

// The reply fits the no-amplification rule.
inline bool reply_size_allowed(size_t query_bytes, size_t reply_bytes) {
    return reply_bytes <= query_bytes * kMaxReplyFactor;
}

}  // namespace velmora
