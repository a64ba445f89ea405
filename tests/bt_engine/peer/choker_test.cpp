#include "bt_engine/peer/choker.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velmora {
namespace {

using Clock = Choker::Clock;
using std::chrono::seconds;

std::vector<ChokePeer> interested_peers(size_t n) {
    std::vector<ChokePeer> peers(n);
    for (size_t i = 0; i < n; ++i) {
        peers[i].id = i + 1;
        peers[i].interested = true;
    }
    return peers;
}

std::set<uint64_t> unchoked_of(const Choker& choker, const std::vector<ChokePeer>& peers) {
    std::set<uint64_t> out;
    for (const ChokePeer& p : peers) {
        if (choker.unchoked(p.id)) out.insert(p.id);
    }
    return out;
}

TEST(Choker, DownloadingUnchokesThoseWhoGiveTheMostPlusOneOptimistic) {
    auto peers = interested_peers(7);
    const uint64_t given[] = {10, 70, 30, 60, 0, 50, 20};
    for (size_t i = 0; i < peers.size(); ++i) peers[i].received_bytes = given[i];
    peers[4].interested = false;  // never unchoked while not interested
    Choker choker;
    std::mt19937_64 rng(1);
    const Clock::time_point t0{};
    ASSERT_TRUE(choker.decide(peers, false, t0, rng));
    EXPECT_EQ(choker.regular(), (std::set<uint64_t>{2, 4, 6, 3}));
    ASSERT_TRUE(choker.optimistic().has_value());
    EXPECT_TRUE(*choker.optimistic() == 1 || *choker.optimistic() == 7);
    EXPECT_EQ(unchoked_of(choker, peers).size(), 5u);
    EXPECT_FALSE(choker.unchoked(5));
}

TEST(Choker, RoundsAreTenSecondsApart) {
    auto peers = interested_peers(6);
    for (size_t i = 0; i < peers.size(); ++i) peers[i].received_bytes = 100 * (i + 1);
    Choker choker;
    std::mt19937_64 rng(2);
    const Clock::time_point t0{};
    choker.decide(peers, false, t0, rng);
    const auto first = choker.regular();
    EXPECT_EQ(first, (std::set<uint64_t>{3, 4, 5, 6}));
    // The rates turn round; nothing moves until the round is due.
    for (size_t i = 0; i < peers.size(); ++i) peers[i].received_bytes = 100 * (6 - i);
    EXPECT_FALSE(choker.round_due(t0 + seconds(9)));
    choker.decide(peers, false, t0 + seconds(9), rng);
    EXPECT_EQ(choker.regular(), first);
    EXPECT_TRUE(choker.round_due(t0 + seconds(10)));
    choker.decide(peers, false, t0 + seconds(10), rng);
    EXPECT_EQ(choker.regular(), (std::set<uint64_t>{1, 2, 3, 4}));
}

TEST(Choker, OptimisticSlotMovesEveryThirtySeconds) {
    auto peers = interested_peers(12);
    Choker choker;
    std::mt19937_64 rng(3);
    const Clock::time_point t0{};
    choker.decide(peers, false, t0, rng);
    const auto first = choker.optimistic();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(choker.regular().contains(*first));
    for (int s = 10; s < 30; s += 10) {
        choker.decide(peers, false, t0 + seconds(s), rng);
        if (!choker.regular().contains(*first)) {
            EXPECT_EQ(choker.optimistic(), first) << s;
        }
    }
    choker.decide(peers, false, t0 + seconds(30), rng);
    ASSERT_TRUE(choker.optimistic().has_value());
    EXPECT_NE(choker.optimistic(), first);
}

TEST(Choker, ASnubbingPeerLosesItsRegularSlot) {
    auto peers = interested_peers(5);
    for (size_t i = 0; i < peers.size(); ++i) peers[i].received_bytes = 100 * (i + 1);
    const Clock::time_point t0{};
    ChokePeer& best = peers[4];  // id 5, gives the most
    best.unchoked_us = true;
    best.we_are_asking = true;
    best.last_block = t0;
    Choker choker;
    std::mt19937_64 rng(4);
    choker.decide(peers, false, t0 + seconds(60), rng);
    EXPECT_TRUE(choker.regular().contains(5));  // 60 s of silence: not yet
    choker.decide(peers, false, t0 + seconds(71), rng);
    EXPECT_FALSE(choker.regular().contains(5));
    // Not asking: silence is no snub.
    best.we_are_asking = false;
    choker.decide(peers, false, t0 + seconds(81), rng);
    EXPECT_TRUE(choker.regular().contains(5));
}

TEST(Choker, SeedingServesEveryInterestedPeerInTurn) {
    auto peers = interested_peers(10);
    for (size_t i = 0; i < peers.size(); ++i) peers[i].sent_bytes = 1000 - i;  // 1 is fastest
    Choker choker;
    std::mt19937_64 rng(5);
    const Clock::time_point t0{};
    std::set<uint64_t> served;
    for (int round = 0; round < 12; ++round) {
        choker.decide(peers, true, t0 + seconds(10 * round), rng);
        EXPECT_LE(choker.regular().size(), 4u);
        served.insert(choker.regular().begin(), choker.regular().end());
    }
    EXPECT_EQ(served.size(), 10u);
}

TEST(Choker, APeerThatLeavesOrLosesInterestFreesItsSlotAtOnce) {
    auto peers = interested_peers(3);
    Choker choker;
    std::mt19937_64 rng(6);
    const Clock::time_point t0{};
    choker.decide(peers, false, t0, rng);
    EXPECT_EQ(unchoked_of(choker, peers).size(), 3u);
    peers[0].interested = false;
    peers.pop_back();
    EXPECT_TRUE(choker.decide(peers, false, t0 + seconds(1), rng));
    EXPECT_FALSE(choker.unchoked(1));
    EXPECT_FALSE(choker.unchoked(3));
    EXPECT_TRUE(choker.unchoked(2));
}

}  // namespace
}  // namespace velmora
