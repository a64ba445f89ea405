// Peers other nodes announced to us (announce_peer), per info hash: at most
// 2,000 info hashes of 100 peers each, each peer kept 30 minutes after its
// last announce. A full store refuses new info hashes; a full info hash
// drops its oldest peer.
//
// Owned by the DHT node's thread; time is passed in.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "bt_engine/wire/dht_krpc.hpp"

namespace velmora {

inline constexpr size_t kMaxStoredInfoHashes = 2000;
inline constexpr size_t kMaxStoredPeersPerHash = 100;
inline constexpr auto kStoredPeerLifetime = std::chrono::minutes(30);

class PeerStore {
  public:
    using Clock = std::chrono::steady_clock;

    void announce(const NodeId& info_hash, const SocketAddress& peer, Clock::time_point now);
    // Live peers of the hash, newest first, at most `count`.
    std::vector<SocketAddress> peers(const NodeId& info_hash, Clock::time_point now,
                                     size_t count) const;
    void expire(Clock::time_point now);

    size_t hash_count() const { return hashes_.size(); }
    size_t peer_count(const NodeId& info_hash) const;

  private:
    struct Stored {
        SocketAddress peer;
        Clock::time_point at;
    };
    std::map<NodeId, std::vector<Stored>> hashes_;
};

}  // namespace velmora
