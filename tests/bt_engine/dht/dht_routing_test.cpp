#include <gtest/gtest.h>

#include <set>

#include "bt_engine/dht/dht_routing.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const DhtClock::time_point t0 = DhtClock::time_point{} + 1h;

SocketAddress lab(uint32_t n, uint16_t port = 6881) {
    return SocketAddress::v4(198, uint8_t(51 + (n >> 16)), uint8_t(n >> 8), uint8_t(n), port);
}

// An id sharing exactly `prefix` leading bits with `own`, made distinct by `salt`.
NodeId id_with_prefix(const NodeId& own, int prefix, uint8_t salt) {
    NodeId id = random_id_in_bucket(own, prefix, false);
    id[19] = salt;
    return id;
}

// ---- Which addresses may enter ----

TEST(DhtRouting, RefusesLoopbackZeroMulticastLocalAndOwnAddresses) {
    auto v6 = [](const char* text, uint16_t port = 6881) {
        return *SocketAddress::parse(text, port);
    };
    std::vector<SocketAddress> own = {SocketAddress::v4(198, 51, 100, 1, 0), v6("2001:db8::9", 0)};
    struct Case {
        SocketAddress address;
        bool usable;
    };
    const Case cases[] = {
        {SocketAddress::v4(198, 51, 100, 2, 6881), true},
        {SocketAddress::v4(127, 0, 0, 1, 6881), false},
        {SocketAddress::v4(127, 9, 9, 9, 6881), false},
        {SocketAddress::v4(0, 1, 2, 3, 6881), false},
        {SocketAddress::v4(224, 0, 0, 1, 6881), false},
        {SocketAddress::v4(255, 255, 255, 255, 6881), false},
        {SocketAddress::v4(198, 51, 100, 1, 6881), false},  // our own address, any port
        {SocketAddress::v4(198, 51, 100, 2, 0), false},
        {v6("2001:db8::1"), true},
        {v6("2001:db8::9"), false},  // our own
        {v6("2001:db8::1", 0), false},
        {v6("::"), false},
        {v6("::1"), false},
        {v6("::198.51.100.2"), false},
        {v6("::ffff:198.51.100.2"), false},
        {v6("fe80::1"), false},
        {v6("fd00::1"), false},
        {v6("fc12::1"), false},
        {v6("ff02::1"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dht_address_usable(c.address, own), c.usable) << c.address.to_string();
    }
    RoutingTable table(NodeId{}, t0);
    table.set_own_addresses(own);
    EXPECT_TRUE(table.heard_from(id_with_prefix({}, 0, 1), lab(1), true, t0));
    EXPECT_FALSE(table.heard_from(id_with_prefix({}, 1, 5), SocketAddress::v4(127, 0, 0, 1, 7000),
                                  true, t0));
    EXPECT_FALSE(table.heard_from(id_with_prefix({}, 0, 2),
                                  SocketAddress::v4(198, 51, 100, 1, 7000), true, t0));
    EXPECT_FALSE(table.heard_from(NodeId{}, lab(3), true, t0)) << "our own id";
}

// ---- Buckets, splits and bounds ----

TEST(DhtRouting, TheBucketHoldingOurIdSplitsAndOthersFillUp) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    // Eight far nodes (prefix 0) fill the only bucket.
    for (uint8_t n = 0; n < 8; ++n)
        EXPECT_TRUE(table.heard_from(id_with_prefix(own, 0, n), lab(n), true, t0));
    EXPECT_EQ(table.bucket_count(), 1u);
    // A ninth node closer to us splits it: far nodes stay in bucket 0.
    EXPECT_TRUE(table.heard_from(id_with_prefix(own, 3, 1), lab(100), true, t0));
    EXPECT_EQ(table.bucket_count(), 2u);
    EXPECT_EQ(table.buckets()[0].nodes.size(), 8u);
    EXPECT_EQ(table.buckets()[1].nodes.size(), 1u);
    // Bucket 0 is full and no longer splits: a ninth far node waits as a replacement.
    EXPECT_FALSE(table.heard_from(id_with_prefix(own, 0, 50), lab(50), true, t0));
    EXPECT_EQ(table.buckets()[0].nodes.size(), 8u);
    EXPECT_EQ(table.buckets()[0].replacements.size(), 1u);
    EXPECT_EQ(table.node_count(), 9u);
}

TEST(DhtRouting, NeverMoreThan160BucketsOf8NodesAnd8Replacements) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    uint32_t address = 1;
    for (int prefix = 0; prefix < 160; ++prefix) {
        for (uint8_t n = 0; n < 20; ++n)
            table.heard_from(id_with_prefix(own, prefix, n), lab(address++), true, t0);
    }
    EXPECT_LE(table.bucket_count(), kMaxBuckets);
    std::set<uint32_t> ips;
    for (const RouteBucket& bucket : table.buckets()) {
        EXPECT_LE(bucket.nodes.size(), kBucketSize);
        EXPECT_LE(bucket.replacements.size(), kMaxReplacements);
        for (const auto* list : {&bucket.nodes, &bucket.replacements})
            for (const RouteNode& node : *list) {
                uint32_t ip = uint32_t(node.address.ip[1]) << 16 |
                              uint32_t(node.address.ip[2]) << 8 | node.address.ip[3];
                EXPECT_TRUE(ips.insert(ip).second) << "one node per address";
            }
    }
    EXPECT_LE(table.node_count(), kMaxBuckets * kBucketSize);
}

// ---- One node per IP address ----

TEST(DhtRouting, OneNodePerAddressWhateverThePort) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    const NodeId first = id_with_prefix(own, 0, 1);
    EXPECT_TRUE(table.heard_from(first, lab(7, 1000), true, t0));
    EXPECT_FALSE(table.heard_from(id_with_prefix(own, 1, 2), lab(7, 2000), true, t0));
    EXPECT_FALSE(table.heard_from(id_with_prefix(own, 2, 3), lab(7, 1000), true, t0));
    EXPECT_EQ(table.node_count(), 1u);
    // A known id from another address does not move.
    EXPECT_FALSE(table.heard_from(first, lab(8), true, t0));
    EXPECT_EQ(table.closest(own, 8)[0].address, lab(7, 1000));
}

// ---- Replacement of bad nodes ----

TEST(DhtRouting, ABadNodeGivesWayToTheFreshestReplacement) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    table.heard_from(id_with_prefix(own, 5, 99), lab(99), true,
                     t0);  // split once so bucket 0 stays put
    std::vector<NodeId> far;
    for (uint8_t n = 0; n < 8; ++n) {
        far.push_back(id_with_prefix(own, 0, n));
        table.heard_from(far.back(), lab(n), true, t0);
    }
    NodeId spare = id_with_prefix(own, 0, 60);
    table.heard_from(spare, lab(60), true, t0);
    ASSERT_FALSE(table.contains(spare));
    table.query_failed(far[3], lab(3));
    EXPECT_TRUE(table.contains(far[3])) << "one failure is not yet bad";
    table.query_failed(far[3], lab(3));
    EXPECT_FALSE(table.contains(far[3]));
    EXPECT_TRUE(table.contains(spare));
    // Its address is free again.
    EXPECT_TRUE(table.heard_from(id_with_prefix(own, 9, 3), lab(3), true, t0));
}

TEST(DhtRouting, QueriersTakeFreePlacesButNeverDisplaceOrQueue) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    table.heard_from(id_with_prefix(own, 5, 99), lab(99), true, t0);
    for (uint8_t n = 0; n < 8; ++n) table.heard_from(id_with_prefix(own, 0, n), lab(n), false, t0);
    EXPECT_EQ(table.buckets()[0].nodes.size(), 8u);
    EXPECT_FALSE(table.heard_from(id_with_prefix(own, 0, 40), lab(40), false, t0));
    EXPECT_TRUE(table.buckets()[0].replacements.empty());
    EXPECT_TRUE(table.good_nodes().size() == 1u) << "only nodes that answered are good";
}

TEST(DhtRouting, BadNodeWithoutReplacementIsReplacedByTheNextAnswer) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    table.heard_from(id_with_prefix(own, 5, 99), lab(99), true, t0);
    std::vector<NodeId> far;
    for (uint8_t n = 0; n < 8; ++n) {
        far.push_back(id_with_prefix(own, 0, n));
        table.heard_from(far.back(), lab(n), true, t0);
    }
    table.query_failed(far[0], lab(0));
    table.query_failed(far[0], lab(0));
    EXPECT_FALSE(table.closest(own, 20).empty());
    for (const CompactNode& node : table.closest(own, 20))
        EXPECT_NE(node.id, far[0]) << "bad nodes are not offered";
    NodeId newcomer = id_with_prefix(own, 0, 70);
    EXPECT_TRUE(table.heard_from(newcomer, lab(70), true, t0));
    EXPECT_FALSE(table.contains(far[0]));
}

// ---- Closest, ping and refresh ----

TEST(DhtRouting, ClosestIsSortedByXorDistance) {
    NodeId own{};
    RoutingTable table(own, t0);
    for (uint8_t n = 1; n <= 30; ++n) {
        NodeId id{};
        id[0] = uint8_t(n * 8);
        table.heard_from(id, lab(n), true, t0);
    }
    NodeId target{};
    target[0] = 0x41;
    auto closest = table.closest(target, 8);
    ASSERT_FALSE(closest.empty());
    for (size_t i = 1; i < closest.size(); ++i)
        EXPECT_FALSE(closer_to(target, closest[i].id, closest[i - 1].id));
}

TEST(DhtRouting, QuestionableNodesArePingedAtMostOnceAMinute) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    table.heard_from(id_with_prefix(own, 0, 1), lab(1), true, t0);
    table.heard_from(id_with_prefix(own, 1, 2), lab(2), false, t0);  // never answered
    EXPECT_EQ(table.nodes_to_ping(t0 + 1s, 8).size(), 1u);
    EXPECT_TRUE(table.nodes_to_ping(t0 + 2s, 8).empty());
    EXPECT_EQ(table.nodes_to_ping(t0 + 16min, 8).size(), 2u);
}

TEST(DhtRouting, StaleBucketsGetARandomTargetInsideThem) {
    NodeId own = random_node_id();
    RoutingTable table(own, t0);
    for (uint8_t n = 0; n < 9; ++n)
        table.heard_from(id_with_prefix(own, n % 2 == 0 ? 0 : 4, n), lab(n), true, t0);
    ASSERT_GE(table.bucket_count(), 2u);
    EXPECT_TRUE(table.refresh_targets(t0 + 1min).empty());
    auto targets = table.refresh_targets(t0 + 16min);
    ASSERT_EQ(targets.size(), table.bucket_count());
    EXPECT_EQ(common_prefix_bits(own, targets[0]), 0);
    EXPECT_GE(common_prefix_bits(own, targets.back()), int(table.bucket_count() - 1));
    EXPECT_TRUE(table.refresh_targets(t0 + 17min).empty());
}

}  // namespace
}  // namespace velmora
