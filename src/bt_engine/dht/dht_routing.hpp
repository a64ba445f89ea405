// The DHT routing table: k-buckets of 8 nodes (BEP 5). Bucket i holds the
// nodes whose ids share exactly i leading bits with our own id; the last
// bucket holds every node closer than that and is the only one that splits,
// up to 160 buckets. Each bucket keeps up to 8 replacements that take the
// place of nodes that stop answering. At most one node (table or
// replacement) per IP address; loopback, 0.x.x.x, multicast and our own
// addresses are never added, nor IPv6 loopback, unspecified, multicast,
// link-local, unique-local and IPv4-mapped addresses. One table holds one
// family (the node keeps one per family, BEP 32).
//
// Plain data owned by the DHT node's thread; no locking, no I/O. Time is
// passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "bt_engine/wire/dht_krpc.hpp"

namespace velmora {

using DhtClock = std::chrono::steady_clock;

inline constexpr size_t kBucketSize = 8;
inline constexpr size_t kMaxReplacements = 8;
inline constexpr size_t kMaxBuckets = 160;
// A node that has not been heard from for this long is questionable.
inline constexpr auto kNodeQuestionableAfter = std::chrono::minutes(15);
// A bucket untouched for this long is refreshed with a lookup of a random id in it.
inline constexpr auto kBucketRefreshAfter = std::chrono::minutes(15);
// Unanswered queries in a row after which a node is bad and replaceable.
inline constexpr uint8_t kNodeBadAfterFailures = 2;

struct RouteNode {
    NodeId id{};
    SocketAddress address;
    DhtClock::time_point last_seen{};
    uint8_t failures = 0;
    // It answered one of our queries at least once (a node that only sent
    // us queries may be a forged source).
    bool confirmed = false;
    DhtClock::time_point last_pinged{};

    bool bad() const { return failures >= kNodeBadAfterFailures; }
};

struct RouteBucket {
    std::vector<RouteNode> nodes;
    std::vector<RouteNode> replacements;
    DhtClock::time_point last_changed{};
};

// Whether a node at this address may enter the table at all.
bool dht_address_usable(const SocketAddress& address,
                        const std::vector<SocketAddress>& own_addresses);

class RoutingTable {
  public:
    explicit RoutingTable(const NodeId& own_id, DhtClock::time_point now = DhtClock::now());

    // Our own addresses (only their IP is compared).
    void set_own_addresses(std::vector<SocketAddress> addresses);
    const NodeId& own_id() const { return own_id_; }

    // A node answered us (`response`) or sent us a query. Returns true when
    // the node is now in the table proper. A node that only queried us
    // takes a free place but never displaces anyone.
    bool heard_from(const NodeId& id, const SocketAddress& address, bool response,
                    DhtClock::time_point now);
    // A query to this node went unanswered. A node that turns bad gives way
    // to the freshest replacement of its bucket.
    void query_failed(const NodeId& id, const SocketAddress& address);

    // Up to `count` nodes of the table that are not bad, closest first.
    std::vector<CompactNode> closest(const NodeId& target, size_t count) const;
    // Nodes that answered and are not bad, for the saved state.
    std::vector<CompactNode> good_nodes() const;
    // Questionable nodes to ping (not heard from for 15 minutes, or never
    // confirmed), each at most once a minute; at most `count`.
    std::vector<CompactNode> nodes_to_ping(DhtClock::time_point now, size_t count);
    // A random id inside every bucket untouched for 15 minutes; marks them
    // as refreshed.
    std::vector<NodeId> refresh_targets(DhtClock::time_point now);

    size_t node_count() const;
    size_t bucket_count() const { return buckets_.size(); }
    const std::vector<RouteBucket>& buckets() const { return buckets_; }
    bool contains(const NodeId& id) const;

  private:
    size_t bucket_index(const NodeId& id) const;
    bool split_last_bucket();
    void forget_ip(const SocketAddress& address);
    void remember_ip(const SocketAddress& address, const NodeId& id);
    static std::array<uint8_t, 16> ip_key(const SocketAddress& address);

    NodeId own_id_;
    std::vector<SocketAddress> own_addresses_;
    std::vector<RouteBucket> buckets_;
    // One node per IP address, over table and replacements.
    std::map<std::array<uint8_t, 16>, NodeId> by_ip_;
};

// A random id that shares exactly `prefix_bits` leading bits with `own`
// (and differs in the next), or shares at least that many when `at_least`.
NodeId random_id_in_bucket(const NodeId& own, int prefix_bits, bool at_least);
NodeId random_node_id();

}  // namespace velmora
