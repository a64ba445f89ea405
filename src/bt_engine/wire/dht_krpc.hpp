// KRPC, the message format of the mainline DHT (BEP 5), as pure functions
// over bytes: every datagram is decoded with the one bencode codec and its
// limits, then checked field by field. No I/O; any thread; every input is
// hostile.
//
// A message is one bencoded dictionary:
//
//   query     {"t": <tid>, "y": "q", "q": <method>, "a": {"id": <20>, ...}}
//   response  {"t": <tid>, "y": "r", "r": {"id": <20>, ...}}
//   error     {"t": <tid>, "y": "e", "e": [<code>, <text>]}
//
//   method          arguments ("a")                     response ("r")
//   ping            id                                  id
//   find_node       id, target                          id, nodes
//   get_peers       id, info_hash                       id, token, nodes and/or values
//   announce_peer   id, info_hash, port, token,         id
//                   implied_port (optional)
//
// "nodes" is a string of 26-byte groups: a 20-byte node id, 4 bytes of IPv4
// address and 2 bytes of port (network order); "nodes6" the same with 16
// bytes of IPv6 address (38-byte groups, BEP 32). "values" is a list of
// 6-byte (IPv4) or 18-byte (IPv6) strings, one compact peer each. A
// find_node or get_peers query may carry "want": a list of "n4" and "n6",
// the families of nodes the asker would like back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bencode/bencode.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "common/result.hpp"

namespace velmora {

using NodeId = std::array<uint8_t, 20>;

struct CompactNode {
    NodeId id{};
    SocketAddress address;
    bool operator==(const CompactNode&) const = default;
};

enum class KrpcKind : uint8_t { Query = 0, Response = 1, Error = 2 };
enum class KrpcMethod : uint8_t {
    Ping = 0,
    FindNode = 1,
    GetPeers = 2,
    AnnouncePeer = 3,
    Unknown = 4
};

struct KrpcMessage {
    Bytes transaction_id;
    KrpcKind kind = KrpcKind::Query;
    KrpcMethod method = KrpcMethod::Ping;  // queries only
    NodeId id{};                           // the sender (queries and responses)
    NodeId target{};                       // find_node
    NodeId info_hash{};                    // get_peers, announce_peer
    uint16_t port = 0;                     // announce_peer
    bool implied_port = false;             // announce_peer: use the source port
    Bytes token;                           // get_peers response, announce_peer query
    std::vector<CompactNode> nodes;        // find_node and get_peers responses (IPv4)
    std::vector<CompactNode> nodes6;       // the same, IPv6
    std::vector<SocketAddress> values;     // get_peers response (either family)
    bool want_n4 = false;                  // find_node and get_peers queries
    bool want_n6 = false;
    int64_t error_code = 0;  // errors
    std::string error_text;

    bool operator==(const KrpcMessage&) const = default;
};

// Largest datagram read or sent; longer ones are dropped unread.
inline constexpr size_t kMaxKrpcDatagram = 1500;
inline constexpr size_t kMaxTransactionId = 16;
inline constexpr size_t kMaxTokenLength = 64;
inline constexpr size_t kCompactNodeSize = 26;
inline constexpr size_t kCompactNode6Size = 38;

// Error codes of BEP 5.
inline constexpr int64_t kKrpcProtocolError = 203;
inline constexpr int64_t kKrpcMethodUnknown = 204;

// A message or the reason it was refused (never shown; the datagram is
// dropped). Unknown query methods decode (as Unknown) so they can be
// answered with error 204; unknown keys are ignored.
Result<KrpcMessage> parse_krpc(std::span<const uint8_t> datagram);
Bytes encode_krpc(const KrpcMessage& message);

// "nodes": whole 26-byte groups; groups with address 0.x.x.x or port 0 are
// skipped, trailing bytes ignored.
std::vector<CompactNode> parse_compact_nodes(std::span<const uint8_t> bytes);
Bytes encode_compact_nodes(std::span<const CompactNode> nodes);
// "nodes6": whole 38-byte groups; groups with address :: or port 0 are
// skipped, trailing bytes ignored.
std::vector<CompactNode> parse_compact_nodes6(std::span<const uint8_t> bytes);
Bytes encode_compact_nodes6(std::span<const CompactNode> nodes);

// XOR distance of a and b compared with that of c and b: true when a is closer.
bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b);
// Leading bits a and b share (160 when equal).
int common_prefix_bits(const NodeId& a, const NodeId& b);

}  // namespace velmora
