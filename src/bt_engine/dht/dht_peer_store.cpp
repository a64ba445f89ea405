#include "bt_engine/dht/dht_peer_store.hpp"

#include <algorithm>

namespace velmora {

void PeerStore::announce(const NodeId& info_hash, const SocketAddress& peer,
                         Clock::time_point now) {
    auto found = hashes_.find(info_hash);
    if (found == hashes_.end()) {
        if (hashes_.size() >= kMaxStoredInfoHashes) expire(now);
        if (hashes_.size() >= kMaxStoredInfoHashes) return;
        found = hashes_.emplace(info_hash, std::vector<Stored>{}).first;
    }
    auto& list = found->second;
    std::erase_if(list, [&](const Stored& s) { return s.peer == peer; });
    if (list.size() >= kMaxStoredPeersPerHash) {
        auto oldest = std::min_element(
            list.begin(), list.end(), [](const Stored& a, const Stored& b) { return a.at < b.at; });
        list.erase(oldest);
    }
    list.push_back(Stored{peer, now});
}

std::vector<SocketAddress> PeerStore::peers(const NodeId& info_hash, Clock::time_point now,
                                            size_t count) const {
    std::vector<SocketAddress> out;
    auto found = hashes_.find(info_hash);
    if (found == hashes_.end()) return out;
    const auto& list = found->second;
    for (auto it = list.rbegin(); it != list.rend() && out.size() < count; ++it) {
        if (now - it->at < kStoredPeerLifetime) out.push_back(it->peer);
    }
    return out;
}

void PeerStore::expire(Clock::time_point now) {
    for (auto it = hashes_.begin(); it != hashes_.end();) {
        std::erase_if(it->second,
                      [&](const Stored& s) { return now - s.at >= kStoredPeerLifetime; });
        it = it->second.empty() ? hashes_.erase(it) : std::next(it);
    }
}

size_t PeerStore::peer_count(const NodeId& info_hash) const {
    auto found = hashes_.find(info_hash);
    return found == hashes_.end() ? 0 : found->second.size();
}

}  // namespace velmora
