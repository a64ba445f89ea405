#include "bt_engine/storage/piece_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace velmora {
namespace {

constexpr uint64_t kPiece = 32 * 1024;

PieceTable table_of(size_t pieces, size_t verified_first = 0) {
    std::vector<PieceState> states(pieces, PieceState::Pending);
    for (size_t i = 0; i < verified_first && i < pieces; ++i) states[i] = PieceState::Verified;
    return PieceTable(states, kPiece, kPiece * pieces);
}

PieceSet set_of(size_t size, std::initializer_list<size_t> members) {
    PieceSet set(size);
    for (size_t i : members) set.set(i);
    return set;
}

PieceSet all_of(size_t size) {
    PieceSet set(size);
    for (size_t i = 0; i < size; ++i) set.set(i);
    return set;
}

// Which pieces `pick` chooses over many seeds.
std::set<uint64_t> picks(const PieceTable& table, const PieceSet& remote,
                         uint64_t limit = UINT64_MAX) {
    std::set<uint64_t> seen;
    for (uint64_t seed = 0; seed < 200; ++seed) {
        std::mt19937_64 rng(seed);
        if (auto p = table.pick(remote, rng, limit)) seen.insert(*p);
    }
    return seen;
}

PartialPiece partial_of(uint64_t bytes) {
    PartialPiece kept;
    kept.data.assign(kPiece, 0);
    kept.received.assign(2, false);
    kept.received[0] = true;
    kept.received_bytes = bytes;
    return kept;
}

TEST(PieceSet, CountsDistinctMembers) {
    PieceSet set(10);
    EXPECT_TRUE(set.set(3));
    EXPECT_FALSE(set.set(3));
    EXPECT_FALSE(set.set(10));
    EXPECT_EQ(set.count(), 1u);
    EXPECT_TRUE(set.test(3));
    EXPECT_FALSE(set.test(99));
}

TEST(PiecePicker, ChoosesOnlyWhatTheRemoteHoldsAndRarestFirst) {
    struct Case {
        const char* name;
        std::vector<std::vector<size_t>> other_peers;  // availability from these
        std::vector<size_t> remote;
        std::set<uint64_t> expected;
    };
    // 8 pieces, the first four Verified: past the random start.
    const std::vector<Case> cases = {
        {"only held pieces", {}, {5}, {5}},
        {"nothing held that is wanted", {}, {0, 1}, {}},
        {"rarest first", {{4, 5}, {5, 6}}, {4, 5, 6, 7}, {7}},
        {"ties at random", {{5}}, {4, 5, 6}, {4, 6}},
    };
    for (const Case& c : cases) {
        PieceTable table = table_of(8, 4);
        uint64_t number = 0;
        for (const auto& peer : c.other_peers) {
            PieceSet held(8);
            for (size_t i : peer) held.set(i);
            table.add_peer(number++, held);
        }
        PieceSet remote(8);
        for (size_t i : c.remote) remote.set(i);
        table.add_peer(number, remote);
        EXPECT_EQ(picks(table, remote), c.expected) << c.name;
    }
}

TEST(PiecePicker, RandomStartIgnoresAvailability) {
    PieceTable table = table_of(8, 3);  // three verified: still starting
    table.add_peer(0, set_of(8, {3, 4, 5, 6}));
    const PieceSet remote = all_of(8);
    table.add_peer(1, remote);
    EXPECT_EQ(picks(table, remote), (std::set<uint64_t>{3, 4, 5, 6, 7}));
    table.claim(3);
    table.verify(3);  // the fourth: rarest first from now on
    EXPECT_EQ(picks(table, remote), (std::set<uint64_t>{7}));
}

TEST(PiecePicker, PriorityOrder) {
    // Six files of one piece each.
    std::vector<TorrentFileEntry> files(6);
    const FilePriority priorities[] = {FilePriority::Normal,  FilePriority::High,
                                       FilePriority::Maximum, FilePriority::Skip,
                                       FilePriority::Normal,  FilePriority::Normal};
    for (size_t i = 0; i < files.size(); ++i) {
        files[i].size_bytes = kPiece;
        files[i].priority = priorities[i];
    }
    PieceTable table = table_of(6);
    table.set_file_priorities(files);
    const PieceSet remote = all_of(6);
    std::mt19937_64 rng(1);
    // HighPriority pieces first, then Maximum, High, Normal; Skip never.
    ASSERT_TRUE(table.prioritise(5));
    std::vector<uint64_t> order;
    while (auto p = table.pick(remote, rng, UINT64_MAX)) {
        order.push_back(*p);
        table.claim(*p);
        table.verify(*p);
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], 5u);
    EXPECT_EQ(order[1], 2u);
    EXPECT_EQ(order[2], 1u);
    EXPECT_EQ(std::set<uint64_t>(order.begin() + 3, order.end()), (std::set<uint64_t>{0, 4}));
    EXPECT_TRUE(table.wanted_complete());
    EXPECT_EQ(table.wanted_bytes(), 5 * kPiece);
    EXPECT_EQ(table.wanted_verified_bytes(), 5 * kPiece);
}

TEST(PiecePicker, APieceSharedWithASkippedFileIsWanted) {
    std::vector<TorrentFileEntry> files(2);
    files[0].size_bytes = kPiece / 2;
    files[0].priority = FilePriority::Skip;
    files[1].size_bytes = kPiece + kPiece / 2;
    PieceTable table = table_of(2);
    table.set_file_priorities(files);
    EXPECT_EQ(table.want(0), PieceWant::Normal);
    EXPECT_EQ(table.want(1), PieceWant::Normal);
}

TEST(PiecePicker, PartlyReceivedPiecesFirstAndNewOnesWithinTheMemoryBound) {
    PieceTable table = table_of(8, 4);
    const PieceSet remote = all_of(8);
    table.add_peer(0, remote);
    table.add_peer(1, set_of(8, {6}));
    ASSERT_TRUE(table.claim(6));
    ASSERT_TRUE(table.release(6, partial_of(16 * 1024)));
    // The partial piece wins although it is not the rarest.
    EXPECT_EQ(picks(table, remote), (std::set<uint64_t>{6}));
    // No room for a new piece: only the partial one may be chosen.
    EXPECT_EQ(picks(table, set_of(8, {4, 5, 6}), kPiece), (std::set<uint64_t>{6}));
    EXPECT_EQ(picks(table, set_of(8, {4, 5}), kPiece), (std::set<uint64_t>{}));
    EXPECT_EQ(picks(table, set_of(8, {4, 5}), 2 * kPiece), (std::set<uint64_t>{4, 5}));
}

// A web seed holds every piece: the picker's order without its random
// start, in runs of one rank.
TEST(PiecePicker, RunsForASourceThatHoldsEverything) {
    using F = FilePriority;
    constexpr F N = F::Normal;
    struct Case {
        const char* name;
        std::vector<F> files;  // one piece each
        std::vector<size_t> high_priority;
        std::vector<std::vector<size_t>> peers;
        std::vector<size_t> partial;
        std::vector<size_t> claimed;
        size_t count;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"index order when nothing differs", {N, N, N, N, N, N}, {}, {}, {}, {}, 4, {0, 1, 2, 3}},
        {"a High file's pieces first", {N, N, F::High, F::High, N, N}, {}, {}, {}, {}, 8, {2, 3}},
        {"Maximum before High", {F::High, N, F::Maximum, N, N, N}, {}, {}, {}, {}, 8, {2}},
        {"HighPriority before every file priority",
         {F::Maximum, N, N, N, N, N},
         {4},
         {},
         {},
         {},
         8,
         {4}},
        {"Skip never", {F::Skip, F::Skip, N, F::Skip, N, N}, {}, {}, {}, {}, 8, {2}},
        {"nothing wanted",
         {F::Skip, F::Skip, F::Skip, F::Skip, F::Skip, F::Skip},
         {},
         {},
         {},
         {},
         8,
         {}},
        {"what peers do not cover first",
         {N, N, N, N, N, N},
         {},
         {{0, 1, 2}, {1}},
         {},
         {},
         8,
         {3, 4, 5}},
        {"a run ends where the rarity changes",
         {N, N, N, N, N, N},
         {},
         {{2, 4}},
         {},
         {},
         8,
         {0, 1}},
        {"a run ends at a claimed piece", {N, N, N, N, N, N}, {}, {}, {}, {2}, 8, {0, 1}},
        {"a piece received in part first, alone", {N, N, N, N, N, N}, {}, {{3}}, {3}, {}, 8, {3}},
        {"a partial piece waits behind a higher priority",
         {N, N, N, F::High, F::High, N},
         {},
         {},
         {1},
         {},
         8,
         {3, 4}},
    };
    for (const Case& c : cases) {
        std::vector<TorrentFileEntry> files(c.files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            files[i].size_bytes = kPiece;
            files[i].priority = c.files[i];
        }
        PieceTable table = table_of(files.size());
        table.set_file_priorities(files);
        for (size_t i : c.high_priority) ASSERT_TRUE(table.prioritise(i)) << c.name;
        uint64_t number = 0;
        for (const auto& peer : c.peers) {
            PieceSet held(files.size());
            for (size_t i : peer) held.set(i);
            table.add_peer(number++, held);
        }
        for (size_t i : c.partial) {
            ASSERT_TRUE(table.claim(i)) << c.name;
            ASSERT_TRUE(table.release(i, partial_of(16 * 1024))) << c.name;
        }
        for (size_t i : c.claimed) ASSERT_TRUE(table.claim(i)) << c.name;
        EXPECT_EQ(table.pick_run(c.count), c.expected) << c.name;
    }
}

TEST(PieceTable, ReceivedBlocksOutliveTheSessionThatFetchedThem) {
    PieceTable table = table_of(4);
    ASSERT_TRUE(table.claim(2));
    EXPECT_EQ(table.unfinished_bytes(), kPiece);
    PartialPiece kept = partial_of(16 * 1024);
    kept.data[5] = 0x5a;
    ASSERT_TRUE(table.release(2, std::move(kept)));
    EXPECT_EQ(table[2], PieceState::Pending);
    EXPECT_TRUE(table.has_partial(2));
    EXPECT_EQ(table.unfinished_bytes(), kPiece);

    PartialPiece taken;
    ASSERT_TRUE(table.claim(2, &taken));
    EXPECT_FALSE(table.has_partial(2));
    EXPECT_EQ(taken.received_bytes, 16u * 1024);
    EXPECT_EQ(taken.data[5], 0x5a);
    EXPECT_EQ(table.unfinished_bytes(), kPiece);

    ASSERT_TRUE(table.release(2));  // nothing kept
    EXPECT_FALSE(table.has_partial(2));
    EXPECT_EQ(table.unfinished_bytes(), 0u);
}

TEST(PieceTable, Transitions) {
    PieceTable table = table_of(4);
    EXPECT_FALSE(table.release(0));  // not claimed
    EXPECT_FALSE(table.fail(0));     // not claimed
    ASSERT_TRUE(table.claim(0));
    EXPECT_FALSE(table.claim(0));  // one claim at a time
    ASSERT_TRUE(table.fail(0));
    EXPECT_EQ(table[0], PieceState::CorruptedReset);
    ASSERT_TRUE(table.claim(0));  // a corrupted piece is claimed again
    ASSERT_TRUE(table.verify(0));
    EXPECT_FALSE(table.verify(0));  // counted once
    EXPECT_FALSE(table.claim(0));
    EXPECT_FALSE(table.prioritise(0));
    EXPECT_EQ(table.verified_count(), 1u);

    ASSERT_TRUE(table.claim(1));
    ASSERT_TRUE(table.claim(2));
    ASSERT_TRUE(table.release(2, partial_of(100)));
    table.revoke_all();
    EXPECT_EQ(table[1], PieceState::Pending);
    EXPECT_FALSE(table.has_partial(2));
    EXPECT_EQ(table.unfinished_bytes(), 0u);

    // A piece verified by another source drops the blocks kept of it.
    ASSERT_TRUE(table.claim(3));
    ASSERT_TRUE(table.release(3, partial_of(100)));
    ASSERT_TRUE(table.verify(3));
    EXPECT_FALSE(table.has_partial(3));
    EXPECT_EQ(table.unfinished_bytes(), 0u);
}

TEST(PieceTable, AvailabilityFollowsPeersComingAndGoing) {
    PieceTable table = table_of(3);
    table.add_peer(7, set_of(3, {0, 1}));
    table.add_peer(8, set_of(3, {1}));
    EXPECT_TRUE(table.add_have(8, 2));
    EXPECT_FALSE(table.add_have(8, 2));  // held already
    EXPECT_FALSE(table.add_have(9, 0));  // not listed
    EXPECT_EQ(table.availability(0), 1u);
    EXPECT_EQ(table.availability(1), 2u);
    EXPECT_EQ(table.availability(2), 1u);
    table.add_peer(8, set_of(3, {0}));  // its bitfield replaces what it held
    EXPECT_EQ(table.availability(0), 2u);
    EXPECT_EQ(table.availability(1), 1u);
    EXPECT_EQ(table.availability(2), 0u);
    table.remove_peer(7);
    EXPECT_EQ(table.availability(0), 1u);
    EXPECT_EQ(table.availability(1), 0u);
    table.remove_peer(7);  // once only
    EXPECT_EQ(table.availability(0), 1u);
    EXPECT_EQ(table.peer_count(), 1u);
}

// Each peer's count of pieces we still want follows every change that
// moves it (debug builds check it against the scan after each).
TEST(PieceTable, WantedCountOfEachPeerFollowsTheTable) {
    // Four files of one piece each.
    std::vector<TorrentFileEntry> files(4);
    for (TorrentFileEntry& f : files) f.size_bytes = kPiece;
    const auto S = FilePriority::Skip;
    const auto N = FilePriority::Normal;
    auto priorities = [&files](const std::vector<FilePriority>& levels) {
        return [&files, levels](PieceTable& t) {
            for (size_t k = 0; k < levels.size(); ++k) files[k].priority = levels[k];
            t.set_file_priorities(files);
        };
    };
    struct Step {
        const char* what;
        std::function<void(PieceTable&)> change;
        size_t first;   // peer 1 holds 0, 1 and 2 throughout
        size_t second;  // peer 2
    };
    const Step steps[] = {
        {"bitfield", [](PieceTable& t) { t.add_peer(2, set_of(4, {0})); }, 3, 1},
        {"have of a wanted piece", [](PieceTable& t) { EXPECT_TRUE(t.add_have(2, 3)); }, 3, 2},
        {"claimed: still wanted", [](PieceTable& t) { t.claim(2); }, 3, 2},
        {"released with blocks", [](PieceTable& t) { t.release(2, partial_of(100)); }, 3, 2},
        {"failed",
         [](PieceTable& t) {
             t.claim(2);
             t.fail(2);
         },
         3, 2},
        {"verified",
         [](PieceTable& t) {
             t.claim(2);
             t.verify(2);
         },
         2, 2},
        {"verified again", [](PieceTable& t) { t.verify(2); }, 2, 2},
        {"have of a verified piece", [](PieceTable& t) { EXPECT_FALSE(t.add_have(2, 2)); }, 2, 2},
        {"skipped", priorities({S, FilePriority::High, N, S}), 1, 0},
        {"wanted again", priorities({N, N, N, FilePriority::Maximum}), 2, 2},
        {"have of a skipped piece",
         [&](PieceTable& t) {
             t.add_peer(2, set_of(4, {}));
             priorities({N, N, N, S})(t);
             EXPECT_FALSE(t.add_have(2, 3));
         },
         2, 0},
        {"recheck",
         [](PieceTable& t) {
             t.replace_states({PieceState::Verified, PieceState::Pending, PieceState::Pending,
                               PieceState::Pending});
         },
         2, 0},
        {"revoked", [](PieceTable& t) { t.revoke_all(); }, 2, 0},
        {"gone", [](PieceTable& t) { t.remove_peer(2); }, 2, 0},
    };
    PieceTable table = table_of(4);
    table.set_file_priorities(files);
    table.add_peer(1, set_of(4, {0, 1, 2}));
    for (const Step& step : steps) {
        step.change(table);
        EXPECT_EQ(table.wanted_of(1), step.first) << step.what;
        EXPECT_EQ(table.wanted_of(2), step.second) << step.what;
        EXPECT_EQ(table.wants_any_of(2), step.second > 0) << step.what;
    }
}

TEST(PieceTable, LoadedClaimsAreFree) {
    PieceTable table({PieceState::Downloading, PieceState::Verified}, kPiece, 2 * kPiece);
    EXPECT_EQ(table[0], PieceState::Pending);
    EXPECT_EQ(table.verified_count(), 1u);
    EXPECT_EQ(table.unfinished_bytes(), 0u);
}

}  // namespace
}  // namespace velmora
