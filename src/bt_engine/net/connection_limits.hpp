// The process's peer connections: at most kMaxProcessConnections open at
// once (outgoing and incoming together) and at most
// kMaxAttemptsPerSecond new outgoing attempts in any second. One object per
// engine, shared by its runtimes (each torrent keeps its own count of up to
// kMaxTorrentConnections beside it, under its lock).
//
// Any thread may call it. Its mutex is a leaf: it may be taken under a
// runtime lock, nothing is locked under it, and no caller waits on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace velmora {

inline constexpr size_t kMaxTorrentConnections = 50;
inline constexpr size_t kMaxProcessConnections = 500;
inline constexpr size_t kMaxAttemptsPerSecond = 30;

class ConnectionLimits {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ConnectionLimits(size_t max_connections = kMaxProcessConnections,
                              size_t attempts_per_second = kMaxAttemptsPerSecond)
        : max_connections_(max_connections), attempts_per_second_(attempts_per_second) {}
    ConnectionLimits(const ConnectionLimits&) = delete;
    ConnectionLimits& operator=(const ConnectionLimits&) = delete;

    // Takes one of the process's connections; false when all are taken.
    bool try_open();
    void close();
    size_t open_count() const;

    // Counts a new outgoing attempt at `now`; false when the last second
    // already holds the maximum.
    bool try_attempt(TimePoint now);
    // Attempts the last second still allows at `now`.
    size_t attempts_left(TimePoint now);

  private:
    void forget_old(TimePoint now);  // caller holds mutex_

    const size_t max_connections_;
    const size_t attempts_per_second_;
    mutable std::mutex mutex_;
    size_t open_ = 0;
    std::deque<TimePoint> attempts_;
};

}  // namespace velmora
