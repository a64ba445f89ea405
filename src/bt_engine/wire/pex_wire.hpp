// Peer exchange (ut_pex): connected peers tell each other whom they are
// connected to, so a swarm is found through its members and not only
// through trackers and the DHT. Pure functions over bytes; every input from
// a peer is hostile.
//
//   ut_pex message: 20 | <the receiver's ut_pex id> | bencoded dict
//       {"added": compact IPv4 (6 bytes each), "added.f": 1 flag byte each,
//        "added6": compact IPv6 (18 bytes each), "added6.f": 1 flag byte each,
//        "dropped": compact IPv4, "dropped6": compact IPv6}
//
// Flags: 0x01 prefers encryption, 0x02 seed, 0x10 reachable (connectable).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bt_engine/net/socket_address.hpp"

namespace velmora {

// The id remote peers send our ut_pex messages with.
inline constexpr uint8_t kOurUtPexId = 1;
// Peers we name in one message, and the most we take from one: a message
// naming more is ignored whole.
inline constexpr size_t kMaxPexAddedSent = 50;
inline constexpr size_t kMaxPexAddedTaken = 100;

inline constexpr uint8_t kPexFlagEncryption = 0x01;
inline constexpr uint8_t kPexFlagSeed = 0x02;
inline constexpr uint8_t kPexFlagReachable = 0x10;

struct PexPeer {
    SocketAddress address;
    uint8_t flags = 0;

    bool operator==(const PexPeer&) const = default;
};

struct PexMessage {
    std::vector<PexPeer> added;  // IPv4 first, then IPv6
    std::vector<SocketAddress> dropped;
};

// `payload` follows the extended id. nullopt when it is not a dictionary or
// names more than kMaxPexAddedTaken added peers; malformed lists (a length
// that is not a whole number of entries) and port 0 entries are skipped.
std::optional<PexMessage> parse_pex_message(std::span<const uint8_t> payload);

// The whole message addressed to the remote's ut_pex id; at most
// kMaxPexAddedSent added peers are written (the first ones).
std::vector<uint8_t> build_pex_message(uint8_t remote_id, std::span<const PexPeer> added,
                                       std::span<const SocketAddress> dropped);

}  // namespace velmora
