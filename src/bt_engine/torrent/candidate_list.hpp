// The addresses a torrent may connect to: found by trackers, the DHT, peer
// exchange and incoming peers, or carried over from an earlier run. Pure:
// the time is passed in and nothing locks inside (the runtime's lock guards
// the torrent's list).
//
// Order of `next`: addresses never tried first (in the order they came),
// then those whose last session went well (the most recent first), then
// the rest as they fall due. A failed attempt waits kFirstBackoff, doubling
// up to kMaxBackoff; after kMaxFailures failures in a row the address is
// dropped. An address handed out is not handed out again until its attempt
// is reported (`succeeded`, `failed` or `forget`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bt_engine/net/socket_address.hpp"

namespace velmora {

class CandidateList {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr size_t kMaxCandidates = 3000;
    static constexpr std::chrono::seconds kFirstBackoff{60};
    static constexpr std::chrono::seconds kMaxBackoff{3600};
    static constexpr uint32_t kMaxFailures = 5;

    // Adds an address due at `due` (now, or later for one carried over from
    // a run whose sessions are still closing). One already listed keeps its
    // record (an earlier due time wins unless it is backing off); a banned
    // one, or any beyond kMaxCandidates, is refused. True when it is listed.
    bool add(const SocketAddress& address, TimePoint due);
    // An address whose peer is connected to us now (an incoming peer's
    // listen address): listed (refused as `add` refuses) and held as being
    // tried, so it is not handed out while that session runs; its end is
    // reported as an attempt's is. False when refused or being tried
    // already (that attempt reports it).
    bool hold_connected(const SocketAddress& address, TimePoint now);
    // The next address due at `now`, marked as being tried; none: nothing due.
    std::optional<SocketAddress> next(TimePoint now);
    // The attempt connected and its session ended without a fault: tried
    // again after `return_delay`, ahead of addresses that failed.
    void succeeded(const SocketAddress& address, TimePoint now,
                   std::chrono::milliseconds return_delay);
    // The attempt failed: backs off, or drops the address after
    // kMaxFailures in a row.
    void failed(const SocketAddress& address, TimePoint now);
    // Not to be tried again (a protocol fault, a ban).
    void forget(const SocketAddress& address);
    // The IP texts refused from now on (any port); listed ones are dropped.
    void set_banned(std::vector<std::string> banned_ips);

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Addresses due at `now` and not being tried.
    size_t due_count(TimePoint now) const;
    std::vector<SocketAddress> addresses() const;
    bool contains(const SocketAddress& address) const;

  private:
    struct Entry {
        SocketAddress address;
        TimePoint due{};
        std::optional<TimePoint> last_good;
        uint32_t failures = 0;
        uint64_t order = 0;  // when it was added: never-tried ones go in this order
        bool tried = false;
        bool in_use = false;
    };

    Entry* find(const SocketAddress& address);
    const Entry* find(const SocketAddress& address) const;
    bool banned(const SocketAddress& address) const;
    void erase(const SocketAddress& address);

    std::vector<Entry> entries_;
    std::vector<std::string> banned_;
    uint64_t added_ = 0;
};

}  // namespace velmora
