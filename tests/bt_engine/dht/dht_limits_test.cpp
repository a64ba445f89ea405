#include <gtest/gtest.h>

#include "bt_engine/dht/dht_peer_store.hpp"
#include "bt_engine/dht/dht_rate.hpp"
#include "bt_engine/dht/dht_tokens.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 10h;

SocketAddress lab(uint8_t last, uint16_t port = 6881) {
    return SocketAddress::v4(198, 51, 100, last, port);
}

// ---- Tokens ----

TEST(DhtTokens, ValidForTheAskersAddressFor5To10Minutes) {
    TokenKeeper keeper(t0);
    Bytes token = keeper.issue(lab(1), t0);
    EXPECT_EQ(token.size(), kTokenLength);
    struct Case {
        const char* what;
        SocketAddress asker;
        Clock::duration later;
        bool valid;
    };
    const Case cases[] = {
        {"same address at once", lab(1), 0s, true},
        {"same address, other port", lab(1, 9999), 1s, true},
        {"other address", lab(2), 1s, false},
        {"after one rotation", lab(1), 6min, true},
        {"after two rotations", lab(1), 11min, false},
    };
    for (const Case& c : cases) {
        TokenKeeper copy = keeper;
        EXPECT_EQ(copy.check(token, c.asker, t0 + c.later), c.valid) << c.what;
    }
    EXPECT_FALSE(keeper.check(Bytes{}, lab(1), t0));
    Bytes forged = token;
    forged[0] ^= 1;
    EXPECT_FALSE(keeper.check(forged, lab(1), t0));
}

TEST(DhtTokens, ALongSilenceInvalidatesEveryEarlierToken) {
    TokenKeeper keeper(t0);
    Bytes token = keeper.issue(lab(1), t0 + 4min);
    EXPECT_FALSE(keeper.check(token, lab(1), t0 + 60min));
}

// ---- Rate limits ----

TEST(DhtRate, FiftyPerSourceAndFiveHundredOverallPerSecond) {
    QueryRateLimiter limiter;
    int answered = 0;
    for (int n = 0; n < 80; ++n) answered += limiter.allow(lab(1), t0 + 100ms) ? 1 : 0;
    EXPECT_EQ(answered, 50);
    // Other sources still get answers, up to 500 in all.
    int others = 0;
    for (uint8_t source = 2; source < 30; ++source)
        for (int n = 0; n < 50; ++n) others += limiter.allow(lab(source), t0 + 200ms) ? 1 : 0;
    EXPECT_EQ(answered + others, 500);
    EXPECT_FALSE(limiter.allow(lab(200), t0 + 900ms));
    // The next second starts afresh.
    EXPECT_TRUE(limiter.allow(lab(1), t0 + 1100ms));
}

TEST(DhtRate, NoReplyMoreThanSixteenTimesItsQuery) {
    EXPECT_TRUE(reply_size_allowed(50, 800));
    EXPECT_FALSE(reply_size_allowed(50, 801));
    EXPECT_FALSE(reply_size_allowed(0, 1));
}

// ---- Stored peers ----

NodeId hash_of(uint16_t n) {
    NodeId id{};
    id[0] = uint8_t(n >> 8);
    id[1] = uint8_t(n);
    return id;
}

TEST(DhtPeerStore, KeepsAtMost100PeersPerHashDroppingTheOldest) {
    PeerStore store;
    for (int n = 0; n < 150; ++n)
        store.announce(hash_of(1),
                       SocketAddress::v4(198, 51, uint8_t(n / 200), uint8_t(n % 200), 1),
                       t0 + std::chrono::seconds(n));
    EXPECT_EQ(store.peer_count(hash_of(1)), kMaxStoredPeersPerHash);
    auto newest = store.peers(hash_of(1), t0 + 200s, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0], SocketAddress::v4(198, 51, 0, 149, 1));
    // A second announce of the same peer does not count twice.
    store.announce(hash_of(1), SocketAddress::v4(198, 51, 0, 149, 1), t0 + 201s);
    EXPECT_EQ(store.peer_count(hash_of(1)), kMaxStoredPeersPerHash);
}

TEST(DhtPeerStore, AtMost2000HashesAndEverythingExpiresAfter30Minutes) {
    PeerStore store;
    for (uint16_t n = 0; n < 2100; ++n) store.announce(hash_of(n), lab(1), t0);
    EXPECT_EQ(store.hash_count(), kMaxStoredInfoHashes);
    EXPECT_EQ(store.peer_count(hash_of(2050)), 0u);
    EXPECT_EQ(store.peers(hash_of(5), t0 + 29min, 10).size(), 1u);
    EXPECT_TRUE(store.peers(hash_of(5), t0 + 30min, 10).empty());
    // Once expired, room for new hashes again.
    store.announce(hash_of(3000), lab(2), t0 + 31min);
    EXPECT_EQ(store.hash_count(), 1u);
}

}  // namespace
}  // namespace velmora
