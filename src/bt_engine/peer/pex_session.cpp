#include "bt_engine/peer/pex_session.hpp"

#include <algorithm>
#include <memory>

#include "bencode/bencode.hpp"
#include "bt_engine/torrent/task_settings.hpp"

namespace velmora {

namespace {

bool contains(std::span<const SocketAddress> list, const SocketAddress& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

bool usable_ipv4(const uint8_t* a, const AddressGuards& guards) {
    if (a[0] == 0) return false;    // "this network", 0.0.0.0 included
    if (a[0] >= 224) return false;  // multicast, reserved, broadcast
    if (a[0] == 127) return guards.loopback_peers();
    return true;
}

}  // namespace

bool PexSession::send_due(Clock::time_point now) const {
    return active() && (!next_send_ || now >= *next_send_);
}

std::vector<uint8_t> PexSession::build(Clock::time_point now,
                                       std::span<const SocketAddress> connected) {
    if (!send_due(now)) return {};
    std::vector<PexPeer> added;
    for (const SocketAddress& address : connected) {
        if (added.size() >= kMaxPexAddedSent) break;
        if (contains(told_, address)) continue;
        // We reached them, so they are reachable.
        if (std::none_of(added.begin(), added.end(),
                         [&](const PexPeer& p) { return p.address == address; }))
            added.push_back({address, kPexFlagReachable});
    }
    std::vector<SocketAddress> dropped;
    for (const SocketAddress& address : told_) {
        if (!contains(connected, address)) dropped.push_back(address);
    }
    if (added.empty() && dropped.empty()) {
        next_send_ = now + kPexRecheck;
        return {};
    }
    next_send_ = now + kPexSendInterval;
    std::erase_if(told_, [&](const SocketAddress& a) { return contains(dropped, a); });
    for (const PexPeer& peer : added) told_.push_back(peer.address);
    return build_pex_message(remote_id_, added, dropped);
}

std::optional<std::vector<SocketAddress>> PexSession::receive(Clock::time_point now,
                                                              std::span<const uint8_t> payload) {
    if (!offered_) return std::nullopt;
    if (last_taken_ && now - *last_taken_ < kPexMinReceiveGap) return std::nullopt;
    auto message = parse_pex_message(payload);
    if (!message) return std::nullopt;
    last_taken_ = now;
    std::vector<SocketAddress> out;
    out.reserve(message->added.size());
    for (const PexPeer& peer : message->added) out.push_back(peer.address);
    return out;
}

bool exchanged_peer_usable(const SocketAddress& address, const AddressGuards& guards) {
    if (address.port == 0) return false;
    const auto& ip = address.ip;
    if (!address.is_v6) return usable_ipv4(ip.data(), guards);
    const bool first_ten_zero =
        std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
    if (first_ten_zero && ip[10] == 0xFF && ip[11] == 0xFF)
        return usable_ipv4(ip.data() + 12, guards);
    if (address.is_loopback()) return guards.loopback_peers();
    if (std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; })) return false;
    if (ip[0] == 0xFF) return false;                            // multicast
    if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return false;  // link-local: no scope to dial
    return true;
}

bool is_self_address(const SocketAddress& peer, std::span<const SocketAddress> self_addresses) {
    SocketAddress plain = peer;
    const auto& ip = peer.ip;
    if (peer.is_v6 && std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
        ip[10] == 0xFF && ip[11] == 0xFF)
        plain = SocketAddress::v4(ip[12], ip[13], ip[14], ip[15], peer.port);
    return contains(self_addresses, plain);
}

bool exchanged_peer_new(const TorrentRuntime& runtime, const SocketAddress& peer) {
    return exchanged_peer_usable(peer, runtime.settings->guards) &&
           !is_self_address(peer, runtime.self_addresses) &&
           !contains(runtime.session_addresses, peer);
}

void queue_exchanged_peers(TorrentRuntime& runtime, std::span<const SocketAddress> peers) {
    std::vector<SocketAddress> usable;
    for (const SocketAddress& peer : peers) {
        if (exchanged_peer_new(runtime, peer)) usable.push_back(peer);
    }
    queue_peer_candidates(runtime, usable, std::nullopt);
}

bool pex_allowed(TorrentRuntime& runtime) {
    std::shared_ptr<const std::vector<uint8_t>> metadata;
    bool fetching = false;
    {
        RuntimeLock lock(runtime);
        if (!lock.ok()) return false;
        metadata = runtime.metadata;
        fetching = runtime.awaiting_metadata && !runtime.metadata_fetched;
    }
    if (!metadata) return fetching;
    auto decoded = bencode_decode(*metadata);
    if (!decoded || !decoded->value.is_dict()) return false;
    const BencodeValue* flag = dict_get(decoded->value.as_dict(), "private");
    return !(flag != nullptr && flag->is_integer() && flag->as_integer() == 1);
}

std::vector<uint8_t> pex_poll(PexSession& pex, TorrentRuntime& runtime,
                              const std::string& remote_endpoint, SteadyClock::time_point now) {
    if (!pex.send_due(now)) return {};
    std::vector<SocketAddress> connected;
    {
        RuntimeLock lock(runtime);
        if (!lock.ok()) return {};
        connected = runtime.session_addresses;
    }
    std::erase_if(connected, [&](const SocketAddress& a) {
        return a.to_string() == remote_endpoint || a.ip_text() == remote_endpoint;
    });
    return pex.build(now, connected);
}

void pex_receive(PexSession& pex, TorrentRuntime& runtime, std::span<const uint8_t> payload,
                 SteadyClock::time_point now) {
    auto peers = pex.receive(now, payload);
    if (!peers || peers->empty()) return;
    RuntimeLock lock(runtime);
    if (lock.ok()) queue_exchanged_peers(runtime, *peers);
}

}  // namespace velmora
