#include <gtest/gtest.h>

#include <thread>

#include "bt_engine/torrent/runtime.hpp"
#include "testing/piece_states.hpp"

namespace velmora {
namespace {

using P = PieceState;

// ---- claim_pieces ----

TEST(EngineRuntimeTest, ClaimPiecesInRuns) {
    struct Case {
        const char* what;
        std::vector<P> pieces;
        size_t count;
        std::vector<uint64_t> taken;
        std::vector<P> after;
    };
    const Case cases[] = {
        {"lowest pending first",
         {P::Verified, P::Pending, P::Pending, P::Pending},
         2,
         {1, 2},
         {P::Verified, P::Downloading, P::Downloading, P::Pending}},
        {"high priority before lower pending",
         {P::Pending, P::Pending, P::HighPriority, P::Pending},
         1,
         {2},
         {P::Pending, P::Pending, P::Downloading, P::Pending}},
        {"corrupted is wanted again",
         {P::Verified, P::CorruptedReset, P::Pending},
         8,
         {1, 2},
         {P::Verified, P::Downloading, P::Downloading}},
        {"run stops at a claimed piece",
         {P::Pending, P::Downloading, P::Pending},
         8,
         {0},
         {P::Downloading, P::Downloading, P::Pending}},
        {"run stops at a verified piece",
         {P::Pending, P::Pending, P::Verified, P::Pending},
         8,
         {0, 1},
         {P::Downloading, P::Downloading, P::Verified, P::Pending}},
        {"a run holds pieces of one priority",
         {P::HighPriority, P::Pending, P::Pending},
         8,
         {0},
         {P::Downloading, P::Pending, P::Pending}},
        {"nothing wanted", {P::Verified, P::Downloading}, 8, {}, {P::Verified, P::Downloading}},
        {"count 0", {P::Pending}, 0, {}, {P::Pending}},
    };
    for (const auto& c : cases) {
        TorrentRuntime runtime;
        testing::set_piece_states(runtime, c.pieces);
        EXPECT_EQ(claim_pieces(runtime, c.count, 0), c.taken) << c.what;
        EXPECT_EQ(runtime.pieces.states(), c.after) << c.what;
    }
}

TEST(EngineRuntimeTest, ClaimPiecesOnlyWhileDownloading) {
    for (auto status : {TorrentStatus::Seeding, TorrentStatus::Paused, TorrentStatus::Checking,
                        TorrentStatus::Completed, TorrentStatus::Error}) {
        TorrentRuntime runtime;
        runtime.status = status;
        testing::set_piece_states(runtime, {P::Pending});
        EXPECT_TRUE(claim_pieces(runtime, 1, 0).empty());
        EXPECT_EQ(runtime.pieces[0], P::Pending);
    }
}

TEST(EngineRuntimeTest, StaleEpochClaimsNothing) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime, {P::Pending});
    revoke_claims(runtime);
    EXPECT_TRUE(claim_pieces(runtime, 1, 0).empty());
    EXPECT_EQ(claim_pieces(runtime, 1, 1), std::vector<uint64_t>{0});
}

TEST(EngineRuntimeTest, ConcurrentClaimsNeverShareAPiece) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime, std::vector<PieceState>(2000, P::Pending));
    std::vector<std::vector<uint64_t>> claimed(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < claimed.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                auto got = claim_pieces(runtime, 1, 0);
                if (got.empty()) break;
                claimed[t].push_back(got[0]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> seen(2000, 0);
    for (const auto& list : claimed) {
        for (auto index : list) ++seen[index];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2000);
}

// ---- finish_piece and add_upload ----

TEST(EngineRuntimeTest, FinishPiecePublishesStateAndBytes) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime, {P::Downloading, P::Downloading, P::Downloading});
    runtime.downloaded_bytes = UINT64_MAX - 5;
    finish_piece(runtime, 0, 16, P::Verified, std::nullopt, 0);
    finish_piece(runtime, 1, 16, P::Pending, std::nullopt, 0);
    finish_piece(runtime, 2, 16, P::CorruptedReset, std::nullopt, 0);
    finish_piece(runtime, 9, 16, P::Verified, std::nullopt, 0);  // outside the list: nothing
    EXPECT_EQ(runtime.pieces.states(),
              (std::vector<P>{P::Verified, P::Pending, P::CorruptedReset}));
    EXPECT_EQ(runtime.downloaded_bytes, UINT64_MAX);
    EXPECT_EQ(runtime.window_down_bytes, 16u);
    EXPECT_TRUE(runtime.peers.empty());
}

TEST(EngineRuntimeTest, FinishPieceKeepsOnePeerRowPerEndpoint) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime, std::vector<PieceState>(4, P::Downloading));
    PeerReport bad{"198.51.100.7:6881", "Deluge 2010", "⚠ Hash Mismatch", 0};
    finish_piece(runtime, 0, 16, P::CorruptedReset, bad, 0);
    ASSERT_EQ(runtime.peers.size(), 1u);
    const auto& row = runtime.peers[0];
    EXPECT_EQ(row.endpoint, "198.51.100.7:6881");
    EXPECT_EQ(row.client_name, "Deluge 2010");
    EXPECT_EQ(row.encryption_label, "⚠ Hash Mismatch");
    EXPECT_EQ(row.country_code, "P2P");
    EXPECT_EQ(row.progress_ratio, 1.0f);
    EXPECT_EQ(row.hash_fail_strikes, 0);  // the first piece creates the row without a strike

    PeerReport good{"198.51.100.7:6881", "other", "BEP-0003 TCP Swarm", 4096};
    finish_piece(runtime, 1, 16, P::Verified, good, 0);
    EXPECT_EQ(runtime.peers[0].down_speed_bps, 4096u);
    EXPECT_EQ(runtime.peers[0].client_name, "Deluge 2010");
    EXPECT_EQ(runtime.peers[0].encryption_label, "⚠ Hash Mismatch");
    EXPECT_EQ(runtime.peers[0].hash_fail_strikes, 0);

    runtime.peers[0].hash_fail_strikes = 254;
    finish_piece(runtime, 2, 16, P::CorruptedReset, bad, 0);
    finish_piece(runtime, 3, 16, P::CorruptedReset, bad, 0);
    EXPECT_EQ(runtime.peers[0].hash_fail_strikes, 255);
    EXPECT_EQ(runtime.peers[0].down_speed_bps, 0u);
}

TEST(EngineRuntimeTest, FinishPieceAddsNoRowBeyondTwentyFour) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime, std::vector<PieceState>(30, P::Downloading));
    for (uint64_t i = 0; i < 30; ++i) {
        finish_piece(runtime, i, 1, P::Verified,
                     PeerReport{"198.51.100." + std::to_string(i) + ":1", "", "", 1}, 0);
    }
    EXPECT_EQ(runtime.peers.size(), kMaxPeerRows);
    EXPECT_EQ(runtime.downloaded_bytes, 30u);
    EXPECT_EQ(
        std::count(runtime.pieces.states().begin(), runtime.pieces.states().end(), P::Verified),
        30);
}

// After a pause (or removal, or recheck) a thread may still report a piece it
// claimed before. Only a verified, written piece counts, and only once.
TEST(EngineRuntimeTest, FinishPieceAfterRevocation) {
    struct Case {
        const char* what;
        P live;  // state of the piece when the late report arrives
        P reported;
        bool same_epoch;
        P after;
        uint64_t counted;
        size_t rows;
    };
    const Case cases[] = {
        {"revoked, verified: becomes Verified, counted", P::Pending, P::Verified, false,
         P::Verified, 16, 0},
        {"revoked, re-claimed by a new thread, verified", P::Downloading, P::Verified, false,
         P::Verified, 16, 0},
        {"revoked, released: nothing", P::Pending, P::Pending, false, P::Pending, 0, 0},
        {"revoked, re-claimed, corrupt: no strike, claim kept", P::Downloading, P::CorruptedReset,
         false, P::Downloading, 0, 0},
        {"already verified: not counted twice", P::Verified, P::Verified, true, P::Verified, 0, 0},
        {"already verified: never turned back", P::Verified, P::Pending, true, P::Verified, 0, 0},
        {"already verified by a revoked thread: kept", P::Verified, P::CorruptedReset, false,
         P::Verified, 0, 0},
        {"held: verified with its row", P::Downloading, P::Verified, true, P::Verified, 16, 1},
    };
    for (const auto& c : cases) {
        TorrentRuntime runtime;
        testing::set_piece_states(runtime, {c.live});
        runtime.run_epoch = 3;
        finish_piece(runtime, 0, 16, c.reported,
                     PeerReport{"198.51.100.7:6881", "peer", "label", 1}, c.same_epoch ? 3 : 2);
        EXPECT_EQ(runtime.pieces[0], c.after) << c.what;
        EXPECT_EQ(runtime.downloaded_bytes, c.counted) << c.what;
        EXPECT_EQ(runtime.peers.size(), c.rows) << c.what;
    }
}

TEST(EngineRuntimeTest, RevokeClaimsReleasesEveryClaim) {
    TorrentRuntime runtime;
    testing::set_piece_states(runtime,
                              {P::Downloading, P::Verified, P::Downloading, P::HighPriority});
    runtime.status = TorrentStatus::Downloading;
    EXPECT_TRUE(run_current(runtime, 0, false));
    revoke_claims(runtime);
    EXPECT_EQ(runtime.pieces.states(),
              (std::vector<P>{P::Pending, P::Verified, P::Pending, P::HighPriority}));
    EXPECT_FALSE(run_current(runtime, 0, true));
    EXPECT_TRUE(run_current(runtime, 1, true));
    runtime.removed = true;
    EXPECT_FALSE(run_current(runtime, 1, true));
    EXPECT_FALSE(accepts_writes(runtime));
}

TEST(EngineRuntimeTest, AddUploadSaturates) {
    TorrentRuntime runtime;
    add_upload(runtime, 10);
    EXPECT_EQ(runtime.uploaded_bytes, 10u);
    EXPECT_EQ(runtime.window_up_bytes, 10u);
    add_upload(runtime, UINT64_MAX);
    EXPECT_EQ(runtime.uploaded_bytes, UINT64_MAX);
    EXPECT_EQ(runtime.window_up_bytes, UINT64_MAX);
}

TEST(EngineRuntimeTest, PieceSize) {
    struct Case {
        uint64_t piece_length, total, index, expected;
    };
    const Case cases[] = {
        {16, 40, 0, 16},
        {16, 40, 2, 8},
        {16, 40, 3, 0},
        {16, 0, 0, 0},
        {0, 40, 0, 0},
        {16, 48, 2, 16},
        {uint64_t(1) << 63, UINT64_MAX, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(piece_size(c.piece_length, c.total, c.index), c.expected)
            << c.piece_length << " " << c.total << " " << c.index;
    }
}

TEST(EngineRuntimeTest, LockLeftByAnExceptionPoisons) {
    TorrentRuntime runtime;
    {
        RuntimeLock lock(runtime);
        EXPECT_TRUE(lock.ok());
    }
    EXPECT_FALSE(runtime.poisoned);
    try {
        RuntimeLock lock(runtime);
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    RuntimeLock again(runtime);
    EXPECT_FALSE(again.ok());
}

TEST(EngineRuntimeTest, LockTakenDuringUnwindingPoisonsOnlyOnANewException) {
    TorrentRuntime runtime;
    struct Cleanup {
        TorrentRuntime& runtime;
        ~Cleanup() { RuntimeLock lock(runtime); }  // runs while an exception is in flight
    };
    try {
        Cleanup cleanup{runtime};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(runtime.poisoned);
}

// ---- file priorities ----

// A runtime of four 16-byte pieces over two files of 32 bytes each.
TorrentRuntime& two_file_runtime(TorrentRuntime& runtime, FilePriority second) {
    runtime.piece_length = 16;
    runtime.total_bytes = 64;
    runtime.files.resize(2);
    for (auto& file : runtime.files) file.size_bytes = 32;
    runtime.files[1].priority = second;
    testing::set_piece_states(runtime, std::vector<P>(4, P::Pending));
    runtime.pieces.set_file_priorities(runtime.files);
    return runtime;
}

// Pieces only a skipped file needs are never claimed, and a task whose
// wanted pieces are in is complete.
TEST(EngineRuntimeTest, SkippedPiecesAreNotClaimedAndDoNotHoldCompletionBack) {
    TorrentRuntime runtime;
    two_file_runtime(runtime, FilePriority::Skip);
    EXPECT_EQ(claim_pieces(runtime, 8, 0), (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(claim_pieces(runtime, 8, 0).empty());
    EXPECT_FALSE(wanted_pieces_complete(runtime));
    for (uint64_t i : {0, 1}) finish_piece(runtime, i, 16, P::Verified, std::nullopt, 0);
    EXPECT_TRUE(wanted_pieces_complete(runtime));
    EXPECT_TRUE(runtime.worker_wake);  // the worker makes it Seeding at once
    PartialPiece none;
    std::mt19937_64 rng(1);
    PieceSet all(4);
    for (size_t i = 0; i < 4; ++i) all.set(i);
    EXPECT_FALSE(claim_piece_from(runtime, all, rng, 0, none).has_value());
}

// The process's bound on unfinished pieces counts every torrent's share:
// past it a torrent starts no new piece (unless it holds none), and a
// torrent that goes gives its share back.
TEST(EngineRuntimeTest, ThePiecesInMemoryOfEveryTorrentShareOneBound) {
    auto memory = std::make_shared<PieceMemory>(40);  // two and a half 16-byte pieces
    auto a = std::make_unique<TorrentRuntime>();
    TorrentRuntime b;
    for (TorrentRuntime* runtime : {a.get(), &b}) {
        two_file_runtime(*runtime, FilePriority::Normal);
        runtime->piece_memory = PieceMemoryShare(memory);
    }
    std::mt19937_64 rng(1);
    PieceSet all(4);
    for (size_t i = 0; i < 4; ++i) all.set(i);
    const auto claim = [&](TorrentRuntime& runtime) {
        PartialPiece kept;
        return claim_piece_from(runtime, all, rng, 0, kept).has_value();
    };
    EXPECT_TRUE(claim(*a));
    EXPECT_TRUE(claim(*a));
    EXPECT_FALSE(claim(*a));  // 48 bytes would pass 40
    EXPECT_EQ(memory->held(), 32u);
    EXPECT_TRUE(claim(b));  // holds none: one piece is always allowed
    EXPECT_FALSE(claim(b));
    a.reset();
    EXPECT_EQ(memory->held(), 16u);
    EXPECT_TRUE(claim(b));
    EXPECT_EQ(memory->held(), 32u);
}

// The record's priorities reach the table; a seed that wants a skipped
// file again downloads again.
TEST(EngineRuntimeTest, FilePrioritiesFromTheRecord) {
    TorrentRuntime runtime;
    two_file_runtime(runtime, FilePriority::Skip);
    for (uint64_t i : {0, 1}) runtime.pieces.verify(i);
    runtime.status = TorrentStatus::Seeding;
    std::vector<TorrentFileEntry> files = runtime.files;
    apply_file_priorities(runtime, files);  // unchanged: nothing happens
    EXPECT_EQ(runtime.status, TorrentStatus::Seeding);
    files[1].priority = FilePriority::Maximum;
    apply_file_priorities(runtime, files);
    EXPECT_EQ(runtime.pieces.want(2), PieceWant::Maximum);
    EXPECT_EQ(runtime.status, TorrentStatus::Downloading);
    EXPECT_EQ(claim_pieces(runtime, 8, 0), (std::vector<uint64_t>{2, 3}));
}

// ---- completion wake-ups ----

// Only the piece that completes the payload wakes the worker; a pause does too.
TEST(EngineRuntimeTest, LastPieceAndPauseWakeTheWorker) {
    TorrentRuntime runtime;
    runtime.piece_length = 16;
    runtime.total_bytes = 32;
    testing::set_piece_states(runtime, {P::Downloading, P::Downloading});
    finish_piece(runtime, 0, 16, P::Verified, std::nullopt, 0);
    EXPECT_FALSE(runtime.worker_wake);
    finish_piece(runtime, 1, 16, P::Pending, std::nullopt, 0);
    EXPECT_FALSE(runtime.worker_wake);
    runtime.pieces.claim(1);
    finish_piece(runtime, 1, 16, P::Verified, std::nullopt, 0);
    EXPECT_TRUE(runtime.worker_wake);
    runtime.worker_wake = false;
    revoke_claims(runtime);
    EXPECT_TRUE(runtime.worker_wake);
}

TEST(EngineRuntimeTest, ChangeSignalCountsNotifications) {
    ChangeSignal signal;
    uint64_t seen = 0;
    EXPECT_FALSE(signal.wait(seen, std::chrono::milliseconds(1)));
    EXPECT_EQ(seen, 0u);
    signal.notify();
    signal.notify();
    EXPECT_TRUE(signal.wait(seen, std::chrono::milliseconds(0)));
    EXPECT_EQ(seen, 2u);
    EXPECT_FALSE(signal.wait(seen, std::chrono::milliseconds(1)));
    // A waiter on another thread is woken by a notification.
    std::thread notifier([&] { signal.notify(); });
    EXPECT_TRUE(signal.wait(seen, std::chrono::seconds(30)));
    notifier.join();
    EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace velmora
