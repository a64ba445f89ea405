#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "bt_engine/dht/dht_core.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const DhtClock::time_point t0 = DhtClock::time_point{} + 5h;

SocketAddress lab(uint32_t n, uint16_t port = 6881) {
    return SocketAddress::v4(198, 51, uint8_t(100 + n / 250), uint8_t(1 + n % 250), port);
}

// Several cores wired together in memory: every datagram is delivered to
// the core at its address; datagrams to nobody are lost.
SocketAddress lab6(uint32_t n, uint16_t port = 6881) {
    auto address = *SocketAddress::parse("2001:db8::1:0", port);
    address.ip[14] = uint8_t(n >> 8);
    address.ip[15] = uint8_t(n);
    return address;
}

struct Network {
    std::map<std::string, std::unique_ptr<DhtCore>> nodes;
    std::map<std::string, SocketAddress> addresses;
    std::deque<std::pair<SocketAddress, DhtDatagram>> wire;  // (from, datagram)
    DhtClock::time_point now = t0;
    size_t delivered = 0;

    DhtCore& add(const SocketAddress& at) {
        auto core = std::make_unique<DhtCore>(random_node_id(), at.port, now, at.is_v6);
        core->set_own_addresses({at});
        DhtCore& ref = *core;
        nodes[at.to_string()] = std::move(core);
        addresses[at.to_string()] = at;
        return ref;
    }
    DhtCore* at(const SocketAddress& address) {
        auto found = nodes.find(address.to_string());
        return found == nodes.end() ? nullptr : found->second.get();
    }
    void post(const SocketAddress& from, std::vector<DhtDatagram>& out) {
        for (DhtDatagram& d : out) wire.emplace_back(from, std::move(d));
        out.clear();
    }
    // Delivers and ticks until nothing moves (bounded), advancing 10 ms per round.
    void settle(int rounds = 2000) {
        for (int round = 0; round < rounds; ++round) {
            bool moved = !wire.empty();
            size_t n = wire.size();
            for (size_t i = 0; i < n; ++i) {
                auto [from, datagram] = std::move(wire.front());
                wire.pop_front();
                DhtCore* to = at(datagram.to);
                if (to == nullptr) continue;
                ++delivered;
                std::vector<DhtDatagram> out;
                to->receive(from, datagram.bytes, now, out);
                post(datagram.to, out);
            }
            now += 10ms;
            for (auto& [address, core] : nodes) {
                std::vector<DhtDatagram> out;
                core->tick(now, out);
                SocketAddress from = addresses[address];
                if (!out.empty()) moved = true;
                post(from, out);
            }
            if (!moved && round > 10) return;
        }
    }
};

NodeId some_hash(uint8_t fill) {
    NodeId id;
    id.fill(fill);
    return id;
}

// ---- Lookups across a swarm of nodes ----

TEST(DhtCore, AnnouncedPeerIsFoundByALookupFromAnotherNode) {
    Network net;
    const SocketAddress boot = lab(0);
    net.add(boot);
    for (uint32_t n = 1; n < 40; ++n) {
        DhtCore& core = net.add(lab(n));
        core.set_bootstrap({boot});
    }
    net.settle();
    for (uint32_t n = 1; n < 40; ++n) EXPECT_GE(net.at(lab(n))->node_count(), 8u) << n;

    // Node 7 seeds: its lookup ends with announce_peer to the closest nodes.
    std::vector<DhtDatagram> out;
    NodeId hash = some_hash(0x5a);
    ASSERT_TRUE(net.at(lab(7))->start_lookup(hash, true, net.now, out));
    EXPECT_FALSE(net.at(lab(7))->start_lookup(hash, true, net.now, out)) << "one lookup per hash";
    net.post(lab(7), out);
    net.settle();
    auto seeder_reports = net.at(lab(7))->take_reports();
    ASSERT_FALSE(seeder_reports.empty());
    EXPECT_TRUE(seeder_reports.back().finished);
    size_t storing = 0;
    for (auto& [address, core] : net.nodes) storing += core->store().peer_count(hash);
    EXPECT_GE(storing, 1u);
    EXPECT_LE(storing, kBucketSize);

    // Node 31 looks the hash up and finds node 7's listening address.
    ASSERT_TRUE(net.at(lab(31))->start_lookup(hash, false, net.now, out));
    net.post(lab(31), out);
    net.settle();
    auto reports = net.at(lab(31))->take_reports();
    std::vector<SocketAddress> found;
    bool finished = false;
    for (auto& r : reports) {
        found.insert(found.end(), r.new_peers.begin(), r.new_peers.end());
        finished = finished || r.finished;
    }
    EXPECT_TRUE(finished);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], lab(7));
    EXPECT_FALSE(net.at(lab(31))->lookup_running(hash));
}

TEST(DhtCore, ALookupNeverListsOurOwnAddress) {
    Network net;
    net.add(lab(0));
    DhtCore& self = net.add(lab(1));
    self.set_bootstrap({lab(0)});
    net.settle();
    std::vector<DhtDatagram> out;
    NodeId hash = some_hash(1);
    self.start_lookup(hash, true, net.now, out);
    net.post(lab(1), out);
    net.settle();
    self.take_reports();
    ASSERT_EQ(net.at(lab(0))->store().peer_count(hash), 1u);
    self.start_lookup(hash, true, net.now, out);
    net.post(lab(1), out);
    net.settle();
    for (auto& r : self.take_reports()) EXPECT_TRUE(r.new_peers.empty());
}

TEST(DhtCore, AnIpv6SwarmFindsAPeerAnnouncedOverIpv6) {
    Network net;
    net.add(lab6(0));
    for (uint32_t n = 1; n < 30; ++n) net.add(lab6(n)).set_bootstrap({lab(0), lab6(0)});
    net.settle();
    for (uint32_t n = 1; n < 30; ++n) EXPECT_GE(net.at(lab6(n))->node_count(), 8u) << n;
    std::vector<DhtDatagram> out;
    NodeId hash = some_hash(0x66);
    ASSERT_TRUE(net.at(lab6(7))->start_lookup(hash, true, net.now, out));
    net.post(lab6(7), out);
    net.settle();
    net.at(lab6(7))->take_reports();
    ASSERT_TRUE(net.at(lab6(21))->start_lookup(hash, false, net.now, out));
    net.post(lab6(21), out);
    net.settle();
    std::vector<SocketAddress> found;
    for (auto& r : net.at(lab6(21))->take_reports())
        found.insert(found.end(), r.new_peers.begin(), r.new_peers.end());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], lab6(7));
    // Nothing ever went to an IPv4 address.
    EXPECT_EQ(net.at(lab(0)), nullptr);
}

// ---- Answers to queries (a raw client talking to one core) ----

struct Probe {
    DhtCore core{random_node_id(), 6881, t0};
    SocketAddress asker = lab(9, 4000);
    DhtClock::time_point now = t0;

    std::vector<KrpcMessage> ask(const KrpcMessage& query, size_t* reply_size = nullptr,
                                 size_t* query_size = nullptr) {
        Bytes bytes = encode_krpc(query);
        if (query_size) *query_size = bytes.size();
        std::vector<DhtDatagram> out;
        core.receive(asker, bytes, now, out);
        std::vector<KrpcMessage> replies;
        for (auto& d : out) {
            EXPECT_EQ(d.to, asker);
            if (reply_size) *reply_size = d.bytes.size();
            auto parsed = parse_krpc(d.bytes);
            EXPECT_TRUE(parsed);
            if (parsed) replies.push_back(*parsed);
        }
        return replies;
    }
};

KrpcMessage query(KrpcMethod method, std::string_view tid = "q1") {
    KrpcMessage q;
    q.kind = KrpcKind::Query;
    q.method = method;
    q.transaction_id = Bytes(tid.begin(), tid.end());
    q.id = some_hash(0x33);
    return q;
}

TEST(DhtCore, AnswersPingFindNodeAndGetPeersWithTheQuerysTransactionId) {
    Probe probe;
    for (KrpcMethod method : {KrpcMethod::Ping, KrpcMethod::FindNode, KrpcMethod::GetPeers}) {
        auto replies = probe.ask(query(method, "zz"));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, KrpcKind::Response);
        EXPECT_EQ(replies[0].transaction_id, Bytes({'z', 'z'}));
        EXPECT_EQ(replies[0].id, probe.core.own_id());
        EXPECT_EQ(!replies[0].token.empty(), method == KrpcMethod::GetPeers);
    }
    auto unknown = probe.ask(query(KrpcMethod::Unknown));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].kind, KrpcKind::Error);
    EXPECT_EQ(unknown[0].error_code, kKrpcMethodUnknown);
}

TEST(DhtCore, AnnouncePeerNeedsTheTokenGivenToThatAddress) {
    Probe probe;
    KrpcMessage get = query(KrpcMethod::GetPeers);
    get.info_hash = some_hash(0x77);
    Bytes token = probe.ask(get).at(0).token;

    KrpcMessage announce = query(KrpcMethod::AnnouncePeer);
    announce.info_hash = get.info_hash;
    announce.port = 51413;
    announce.token = Bytes{'n', 'o', 'p', 'e'};
    auto refused = probe.ask(announce);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].kind, KrpcKind::Error);
    EXPECT_EQ(refused[0].error_code, kKrpcProtocolError);
    EXPECT_EQ(probe.core.store().peer_count(get.info_hash), 0u);

    // The right token from another address is refused as well.
    SocketAddress real = probe.asker;
    probe.asker = lab(10, 4000);
    announce.token = token;
    EXPECT_EQ(probe.ask(announce).at(0).kind, KrpcKind::Error);
    probe.asker = real;

    auto accepted = probe.ask(announce);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].kind, KrpcKind::Response);
    auto stored = probe.core.store().peers(get.info_hash, probe.now, 10);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], lab(9, 51413));

    announce.implied_port = true;
    probe.ask(announce);
    stored = probe.core.store().peers(get.info_hash, probe.now, 10);
    EXPECT_EQ(stored[0], lab(9, 4000)) << "implied_port takes the source port";

    // get_peers now lists the stored peers.
    auto listed = probe.ask(get).at(0).values;
    EXPECT_EQ(listed.size(), 2u);
}

TEST(DhtCore, AtMostFiftyAnswersPerSourcePerSecond) {
    Probe probe;
    size_t answers = 0;
    for (int n = 0; n < 70; ++n) answers += probe.ask(query(KrpcMethod::Ping)).size();
    EXPECT_EQ(answers, 50u);
    probe.now += 1s;
    EXPECT_EQ(probe.ask(query(KrpcMethod::Ping)).size(), 1u);
}

TEST(DhtCore, TwoFamiliesSharingALimiterAnswerFiftyPerSourceInAll) {
    QueryRateLimiter limiter(50, 60);
    DhtCore core4(random_node_id(), 6881, t0);
    DhtCore core6(random_node_id(), 6881, t0, true);
    core4.share_limiter(&limiter);
    core6.share_limiter(&limiter);
    size_t answers = 0;
    for (int n = 0; n < 40; ++n) {
        for (auto [core, from] : {std::pair{&core4, lab(n, 4000)}, {&core6, lab6(n, 4000)}}) {
            std::vector<DhtDatagram> out;
            core->receive(from, encode_krpc(query(KrpcMethod::Ping)), t0, out);
            answers += out.size();
        }
    }
    EXPECT_EQ(answers, 60u) << "the overall bound holds for both together";
}

TEST(DhtCore, RepliesStayWithinSixteenTimesTheQuery) {
    Probe probe;
    // Fill the store for one hash with announces from many addresses.
    NodeId hash = some_hash(0x42);
    for (uint32_t n = 0; n < 100; ++n) {
        probe.asker = lab(n, 4000);
        KrpcMessage get = query(KrpcMethod::GetPeers);
        get.info_hash = hash;
        Bytes token = probe.ask(get).at(0).token;
        KrpcMessage announce = query(KrpcMethod::AnnouncePeer);
        announce.info_hash = hash;
        announce.port = 6881;
        announce.token = token;
        probe.ask(announce);
        probe.now += 100ms;  // stay under the per-second limits
    }
    ASSERT_EQ(probe.core.store().peer_count(hash), 100u);
    probe.asker = lab(200, 4000);
    KrpcMessage get = query(KrpcMethod::GetPeers, "a");
    get.info_hash = hash;
    size_t reply_size = 0;
    size_t query_size = 0;
    auto replies = probe.ask(get, &reply_size, &query_size);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_LE(reply_size, 16 * query_size);
    EXPECT_LE(reply_size, kMaxKrpcDatagram);
    EXPECT_FALSE(replies[0].values.empty());
    EXPECT_LT(replies[0].values.size(), 100u);
}

TEST(DhtCore, TheFamiliesWantedDecideWhichTablesAnAnswerDrawsOn) {
    // A host's two cores: each the other's sibling, each with a node.
    DhtCore core4(random_node_id(), 6881, t0);
    DhtCore core6(random_node_id(), 6881, t0, true);
    core4.set_sibling(&core6);
    core6.set_sibling(&core4);
    auto learn = [](DhtCore& core, const SocketAddress& node) {
        std::vector<DhtDatagram> out;
        core.ping_nodes({node}, t0, out);
        ASSERT_EQ(out.size(), 1u);
        KrpcMessage pong;
        pong.kind = KrpcKind::Response;
        pong.transaction_id = parse_krpc(out[0].bytes)->transaction_id;
        pong.id = random_node_id();
        core.receive(node, encode_krpc(pong), t0, out);
        EXPECT_EQ(core.node_count(), 1u);
    };
    learn(core4, lab(5));
    learn(core6, lab6(5));

    struct Case {
        bool n4, n6;
        size_t nodes, nodes6;
    };
    const Case cases[] = {
        {false, false, 1, 0}, {true, false, 1, 0}, {false, true, 0, 1}, {true, true, 1, 1}};
    for (const Case& c : cases) {
        KrpcMessage find = query(KrpcMethod::FindNode);
        find.target = some_hash(0x21);
        find.want_n4 = c.n4;
        find.want_n6 = c.n6;
        std::vector<DhtDatagram> out;
        core4.receive(lab(9, 4000), encode_krpc(find), t0, out);
        ASSERT_EQ(out.size(), 1u);
        auto reply = parse_krpc(out[0].bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(!reply->nodes.empty(), c.nodes) << c.n4 << c.n6;
        EXPECT_EQ(!reply->nodes6.empty(), c.nodes6) << c.n4 << c.n6;
    }
    // The other family's datagrams are not this core's.
    std::vector<DhtDatagram> out;
    core6.receive(lab(9, 4000), encode_krpc(query(KrpcMethod::Ping)), t0, out);
    EXPECT_TRUE(out.empty());

    // Our queries ask for both; IPv6 nodes in an IPv4 answer are handed over.
    core4.start_lookup(some_hash(0x22), false, t0, out);
    auto to_node = std::find_if(out.begin(), out.end(), [](auto& d) { return d.to == lab(5); });
    ASSERT_NE(to_node, out.end());
    auto get = parse_krpc(to_node->bytes);
    ASSERT_TRUE(get);
    EXPECT_TRUE(get->want_n4 && get->want_n6);
    KrpcMessage reply;
    reply.kind = KrpcKind::Response;
    reply.transaction_id = get->transaction_id;
    reply.id = random_node_id();
    reply.nodes6 = {CompactNode{random_node_id(), lab6(8)}};
    reply.values = {lab6(9, 7000), *SocketAddress::parse("fe80::1", 7000),
                    *SocketAddress::parse("::ffff:127.0.0.1", 7000)};
    core4.receive(lab(5), encode_krpc(reply), t0, out);
    EXPECT_EQ(core4.take_other_family_nodes(), std::vector<SocketAddress>{lab6(8)});
    std::vector<SocketAddress> peers;
    for (auto& r : core4.take_reports())
        peers.insert(peers.end(), r.new_peers.begin(), r.new_peers.end());
    EXPECT_EQ(peers, std::vector<SocketAddress>{lab6(9, 7000)})
        << "link-local and loopback refused";
}

// ---- Replies to our own queries ----

TEST(DhtCore, RepliesAreMatchedByTransactionIdAndSourceAddress) {
    DhtCore core(random_node_id(), 6881, t0);
    const SocketAddress node = lab(5);
    std::vector<DhtDatagram> out;
    core.ping_nodes({node}, t0, out);
    ASSERT_EQ(out.size(), 1u);
    auto ping = parse_krpc(out[0].bytes);
    ASSERT_TRUE(ping);
    KrpcMessage reply;
    reply.kind = KrpcKind::Response;
    reply.transaction_id = ping->transaction_id;
    reply.id = some_hash(0x10);
    std::vector<DhtDatagram> ignored;
    // Right transaction id, wrong address: dropped.
    core.receive(lab(6), encode_krpc(reply), t0, ignored);
    EXPECT_EQ(core.node_count(), 0u);
    // Wrong transaction id, right address: dropped.
    KrpcMessage wrong = reply;
    wrong.transaction_id = {uint8_t(ping->transaction_id[0] ^ 0xff), ping->transaction_id[1]};
    core.receive(node, encode_krpc(wrong), t0, ignored);
    EXPECT_EQ(core.node_count(), 0u);
    core.receive(node, encode_krpc(reply), t0, ignored);
    EXPECT_EQ(core.node_count(), 1u);
    // Each reply counts once.
    core.receive(node, encode_krpc(reply), t0, ignored);
    EXPECT_EQ(core.outstanding_queries(), 0u);
}

TEST(DhtCore, AHostileNodeCannotKeepALookupGoing) {
    // One node answers every get_peers with eight fresh nodes that never
    // answer: the lookup still ends, with bounded queries in flight.
    DhtCore core(random_node_id(), 6881, t0);
    const SocketAddress hostile = lab(1);
    core.set_bootstrap({hostile});
    auto now = t0;
    std::vector<DhtDatagram> out;
    NodeId hash = some_hash(0x99);
    core.start_lookup(hash, false, now, out);
    uint32_t fake = 100;
    size_t max_in_flight_to_fakes = 0;
    for (int round = 0; round < 5000 && core.lookup_running(hash); ++round) {
        size_t to_fakes = 0;
        for (DhtDatagram& d : out) {
            auto q = parse_krpc(d.bytes);
            ASSERT_TRUE(q);
            if (q->kind != KrpcKind::Query) continue;
            if (d.to != hostile) {
                ++to_fakes;
                // The hostile node answers in the name of everyone it named.
            }
            KrpcMessage reply;
            reply.kind = KrpcKind::Response;
            reply.transaction_id = q->transaction_id;
            reply.id = random_node_id();
            for (int n = 0; n < 8; ++n)
                reply.nodes.push_back(CompactNode{random_node_id(), lab(fake++)});
            std::vector<DhtDatagram> more;
            if (d.to == hostile) core.receive(hostile, encode_krpc(reply), now, more);
        }
        max_in_flight_to_fakes = std::max(max_in_flight_to_fakes, to_fakes);
        out.clear();
        now += 100ms;
        core.tick(now, out);
    }
    EXPECT_FALSE(core.lookup_running(hash));
    EXPECT_LE(now - t0, kLookupDeadline + 1s);
    EXPECT_LE(max_in_flight_to_fakes, size_t(kLookupParallelism));
    EXPECT_LE(core.outstanding_queries(), kMaxOutstandingQueries);
}

}  // namespace
}  // namespace velmora
