#include "bt_engine/peer/pex_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/wire/extension_wire.hpp"
#include "testing/engine_settings.hpp"
#include "testing/piece_states.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

SocketAddress peer(uint8_t last, uint16_t port = 6881) {
    return SocketAddress::v4(198, 51, 100, last, port);
}

std::span<const uint8_t> payload_of(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(6);  // length, 20, id
}

std::vector<SocketAddress> addresses(const std::vector<PexPeer>& peers) {
    std::vector<SocketAddress> out;
    out.reserve(peers.size());
    for (const PexPeer& p : peers) out.push_back(p.address);
    return out;
}

TEST(PexSession, SendsAtMostOneMessageAMinuteWithWhatChanged) {
    PexSession pex(true);
    EXPECT_TRUE(pex.build(t0, std::vector{peer(2)}).empty());  // the remote does not speak it
    pex.set_remote_id(7);
    struct Step {
        std::chrono::seconds at;
        std::vector<SocketAddress> connected;
        bool sent;
        std::vector<SocketAddress> added;
        std::vector<SocketAddress> dropped;
    };
    const std::vector<Step> steps = {
        {0s, {}, false, {}, {}},  // nothing to tell: looked at again later
        {5s, {peer(2)}, false, {}, {}},
        {10s, {peer(2), peer(3)}, true, {peer(2), peer(3)}, {}},
        {40s, {peer(3), peer(4)}, false, {}, {}},  // not a minute yet
        {70s, {peer(3), peer(4)}, true, {peer(4)}, {peer(2)}},
        {130s, {peer(3), peer(4)}, false, {}, {}},
        {135s, {peer(3)}, false, {}, {}},  // 10 s after the last look
        {140s, {peer(3)}, true, {}, {peer(4)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto message = pex.build(t0 + step.at, step.connected);
        ASSERT_EQ(!message.empty(), step.sent);
        if (!step.sent) continue;
        EXPECT_EQ(message[5], 7);
        const auto parsed = parse_pex_message(payload_of(message));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(addresses(parsed->added), step.added);
        for (const PexPeer& p : parsed->added) EXPECT_EQ(p.flags, kPexFlagReachable);
        EXPECT_EQ(parsed->dropped, step.dropped);
    }
}

TEST(PexSession, NamesFiftyAtATimeAndNothingWhenNotOffered) {
    std::vector<SocketAddress> many;
    for (uint16_t i = 1; i <= 60; ++i) many.push_back(peer(9, i));
    PexSession pex(true);
    pex.set_remote_id(1);
    auto first = parse_pex_message(payload_of(pex.build(t0, many)));
    ASSERT_TRUE(first);
    EXPECT_EQ(addresses(first->added), std::vector(many.begin(), many.begin() + 50));
    auto second = parse_pex_message(payload_of(pex.build(t0 + 60s, many)));
    ASSERT_TRUE(second);
    EXPECT_EQ(addresses(second->added), std::vector(many.begin() + 50, many.end()));

    PexSession private_task(false);
    private_task.set_remote_id(1);
    EXPECT_FALSE(private_task.active());
    EXPECT_TRUE(private_task.build(t0, many).empty());
    const std::vector<PexPeer> one = {{peer(2), 0}};
    EXPECT_FALSE(private_task.receive(t0, payload_of(build_pex_message(1, one, {}))));
}

TEST(PexSession, TakesOneMessagePerThirtySecondsOfAtMostAHundredPeers) {
    auto named = [](size_t count) {
        std::vector<PexPeer> peers;
        for (size_t i = 0; i < count; ++i)
            peers.push_back({peer(10, static_cast<uint16_t>(1000 + i)), 0});
        // build_pex_message writes at most 50: more is written by hand.
        std::string added;
        for (const PexPeer& p : peers) {
            added.append(reinterpret_cast<const char*>(p.address.ip.data()), 4);
            added.push_back(static_cast<char>(p.address.port >> 8));
            added.push_back(static_cast<char>(p.address.port & 0xFF));
        }
        std::string body = "d5:added" + std::to_string(added.size()) + ":" + added + "e";
        return std::vector<uint8_t>(body.begin(), body.end());
    };
    PexSession pex(true);
    struct Case {
        std::chrono::seconds at;
        std::vector<uint8_t> payload;
        std::optional<size_t> taken;
    };
    const std::string garbage = "d5:added";
    const std::vector<Case> cases = {
        {0s, {garbage.begin(), garbage.end()}, std::nullopt},  // malformed: no slot used
        {1s, named(3), 3},
        {20s, named(2), std::nullopt},    // less than 30 s after the last one taken
        {31s, named(101), std::nullopt},  // too many
        {32s, named(100), 100},
        {61s, named(1), std::nullopt},
        {62s, named(1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at.count());
        const auto taken = pex.receive(t0 + c.at, c.payload);
        ASSERT_EQ(taken.has_value(), c.taken.has_value());
        if (taken) {
            EXPECT_EQ(taken->size(), *c.taken);
        }
    }
}

TEST(PexSession, AddressGuardsOfExchangedPeers) {
    const AddressGuards client;
    const AddressGuards loopback = testing::loopback_guards();
    struct Case {
        const char* ip;
        uint16_t port;
        bool usable;
        bool usable_with_loopback;
    };
    for (const Case c : {
             Case{"198.51.100.7", 6881, true, true},
             Case{"10.1.2.3", 6881, true, true},  // a neighbour on the same network
             Case{"198.51.100.7", 0, false, false},
             Case{"0.0.0.0", 6881, false, false},
             Case{"0.1.2.3", 6881, false, false},
             Case{"127.0.0.1", 6881, false, true},
             Case{"224.0.0.1", 6881, false, false},
             Case{"255.255.255.255", 6881, false, false},
             Case{"2001:db8::5", 6881, true, true},
             Case{"::", 6881, false, false},
             Case{"::1", 6881, false, true},
             Case{"::ffff:127.0.0.1", 6881, false, true},
             Case{"::ffff:0.0.0.0", 6881, false, false},
             Case{"::ffff:198.51.100.7", 6881, true, true},
             Case{"ff02::1", 6881, false, false},
             Case{"fe80::1", 6881, false, false},
         }) {
        SCOPED_TRACE(c.ip);
        const auto address = SocketAddress::parse(c.ip, c.port);
        ASSERT_TRUE(address);
        EXPECT_EQ(exchanged_peer_usable(*address, client), c.usable);
        EXPECT_EQ(exchanged_peer_usable(*address, loopback), c.usable_with_loopback);
    }
}

TEST(PexSession, ExchangedPeersPassTheChecksOfTrackerPeers) {
    TorrentRuntime runtime;
    runtime.banned_peers = {"198.51.100.66"};
    runtime.session_addresses = {peer(5)};
    runtime.candidates.add(peer(4), SteadyClock::now());
    std::vector<SocketAddress> named = {peer(4),
                                        peer(5),
                                        peer(66, 7000),
                                        peer(6),
                                        peer(6),
                                        SocketAddress::v4(127, 0, 0, 1, 6881),
                                        *SocketAddress::parse("2001:db8::9", 6881)};
    queue_exchanged_peers(runtime, named);
    EXPECT_EQ(
        runtime.candidates.addresses(),
        (std::vector<SocketAddress>{peer(4), peer(6), *SocketAddress::parse("2001:db8::9", 6881)}));

    // The cap holds.
    std::vector<SocketAddress> crowd;
    for (uint16_t i = 1; i <= CandidateList::kMaxCandidates + 10; ++i) crowd.push_back(peer(20, i));
    queue_exchanged_peers(runtime, crowd);
    EXPECT_EQ(runtime.candidates.size(), CandidateList::kMaxCandidates);
}

TEST(PexSession, OurOwnListeningAddressesAreNotQueued) {
    auto v6 = [](const char* text, uint16_t port) { return *SocketAddress::parse(text, port); };
    TorrentRuntime runtime;
    runtime.self_addresses = {peer(1, 6881), v6("2001:db8::1", 6881), peer(200, 6881)};
    struct Case {
        SocketAddress named;
        bool queued;
    };
    const Case cases[] = {
        {peer(1, 6881), false},            // this host, our port
        {peer(1, 6882), true},             // this host, another client's port
        {v6("2001:db8::1", 6881), false},  // this host over IPv6
        {v6("2001:db8::1", 7000), true},
        {v6("::ffff:198.51.100.1", 6881), false},  // the IPv4-mapped form of ours
        {peer(200, 6881), false},                  // the router's external address
        {peer(2, 6881), true},                     // someone else at our port
    };
    for (const Case& c : cases) {
        runtime.candidates.forget(c.named);
        queue_exchanged_peers(runtime, std::vector<SocketAddress>{c.named});
        EXPECT_EQ(runtime.candidates.contains(c.named), c.queued) << c.named.to_string();
    }
}

std::shared_ptr<const std::vector<uint8_t>> info_of(std::string_view text) {
    return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

TEST(PexSession, PrivateTasksAndUnknownDictionariesDoNotExchange) {
    struct Case {
        const char* info;  // nullptr: none known
        bool awaiting;
        bool allowed;
    };
    for (const Case c : {Case{"d4:name1:x7:privatei1ee", false, false},
                         Case{"d4:name1:x7:privatei0ee", false, true},
                         Case{"d4:name1:xe", false, true}, Case{"not bencode", false, false},
                         Case{nullptr, false, false}, Case{nullptr, true, true}}) {
        SCOPED_TRACE(c.info != nullptr ? c.info : "none");
        TorrentRuntime runtime;
        if (c.info != nullptr) runtime.metadata = info_of(c.info);
        runtime.awaiting_metadata = c.awaiting;
        EXPECT_EQ(pex_allowed(runtime), c.allowed);
    }
}

// ---- In a session ----

std::vector<uint8_t> extended(uint8_t id, std::string_view body) {
    std::vector<uint8_t> out;
    out.reserve(body.size() + 6);
    const auto length = static_cast<uint32_t>(body.size() + 2);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (24 - 8 * i)));
    out.push_back(20);
    out.push_back(id);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

struct Sent {
    uint8_t extended_id = 0;
    std::string body;
};

// The extension messages we wrote, in order.
std::vector<Sent> extension_messages(const std::vector<uint8_t>& written) {
    std::vector<Sent> out;
    size_t at = 0;
    while (at + 4 <= written.size()) {
        const uint32_t length = (uint32_t{written[at]} << 24) | (uint32_t{written[at + 1]} << 16) |
                                (uint32_t{written[at + 2]} << 8) | written[at + 3];
        if (at + 4 + length > written.size()) break;
        if (length >= 2 && written[at + 4] == 20)
            out.push_back({written[at + 5], std::string(written.begin() + at + 6,
                                                        written.begin() + at + 4 + length)});
        at += 4 + length;
    }
    return out;
}

struct SessionCase {
    const char* name;
    const char* info;
    bool offered;
};

TEST(PexSession, ScriptedSessionsOfferReadAndSendPeerExchange) {
    const SocketAddress remote = peer(7);
    const SocketAddress other = peer(8);
    for (const SessionCase c : {SessionCase{"public", "d4:name1:xe", true},
                                SessionCase{"private", "d4:name1:x7:privatei1ee", false}}) {
        SCOPED_TRACE(c.name);
        TorrentItem item;
        item.piece_length = 16384;
        item.total_bytes = 16384;
        item.piece_count = 1;
        item.piece_hashes.resize(1);
        item.piece_states = {PieceState::Verified};
        TorrentRuntime runtime;
        runtime.piece_length = item.piece_length;
        runtime.total_bytes = item.total_bytes;
        testing::set_piece_states(runtime, item.piece_states);
        runtime.status = TorrentStatus::Seeding;
        runtime.metadata = info_of(c.info);
        runtime.banned_peers = {"198.51.100.66"};
        runtime.session_addresses = {remote, other};

        // The remote speaks ut_pex as id 9 and sends two messages at once:
        // the second one is ignored.
        std::vector<uint8_t> input = extended(0, "d1:md6:ut_pexi9eee");
        const std::vector<PexPeer> first = {{peer(20), 0}, {peer(66), 0}, {peer(8), 0}};
        const std::vector<PexPeer> second = {{peer(21), 0}};
        append(input, build_pex_message(kOurUtPexId, first, {}));
        append(input, build_pex_message(kOurUtPexId, second, {}));
        MemoryStream stream(input);
        const SessionPeer session_peer{remote.to_string(), "libtorrent"};
        (void)run_session_exchange(stream, item, runtime, session_peer, 0, true);

        const auto sent = extension_messages(stream.written());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().extended_id, 0);
        EXPECT_EQ(sent.front().body.find("6:ut_pexi1e") != std::string::npos, c.offered);
        std::vector<SocketAddress> candidates = runtime.candidates.addresses();
        std::vector<std::string> pex_sent;
        for (const Sent& s : sent)
            if (s.extended_id == 9) pex_sent.push_back(s.body);
        if (!c.offered) {
            EXPECT_TRUE(candidates.empty());
            EXPECT_TRUE(pex_sent.empty());
            continue;
        }
        // Banned and already connected peers are skipped.
        EXPECT_EQ(candidates, std::vector<SocketAddress>{peer(20)});
        // The remote hears of the other connection, never of itself.
        ASSERT_EQ(pex_sent.size(), 1u);
        const auto told = parse_pex_message(
            std::span(reinterpret_cast<const uint8_t*>(pex_sent[0].data()), pex_sent[0].size()));
        ASSERT_TRUE(told);
        EXPECT_EQ(addresses(told->added), std::vector<SocketAddress>{other});
    }
}

}  // namespace
}  // namespace velmora
