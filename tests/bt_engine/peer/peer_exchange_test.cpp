// The exchange after the handshake: framing, the request pipeline, what
// each side holds, serving, speed caps and metadata, over scripted input,
// a socket pair and the state machine with a clock the test moves.
#include "bt_engine/peer/peer_exchange.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/wire/extension_wire.hpp"
#include "common/sha1.hpp"
#include "testing/wait.hpp"

#include "peer_test_fixtures.hpp"

namespace velmora {
namespace {

using namespace peer_test;
using namespace std::chrono_literals;

// These tests run twice: with the disk work inline, and again (a second
// ctest run sets VELMORA_TEST_ASYNC_DISK) with it handed out as requests and
// answered, as the event loop's disk pool does.
bool async_disk() {
    static const bool on = std::getenv("VELMORA_TEST_ASYNC_DISK") != nullptr;
    return on;
}

ExchangeSetup with_disk_mode(ExchangeSetup setup) {
    setup.asynchronous_disk = async_disk();
    return setup;
}

// The exchange of an outgoing session over `stream`, in this run's disk mode.
SessionResult exchange_over(PeerStream& stream, Swarm& swarm, bool extensions = false) {
    ExchangeSetup setup;
    setup.role = ExchangeRole::Outgoing;
    setup.item = &swarm.item;
    setup.served = served_files_of(swarm.item);
    setup.peer = kPeer;
    setup.limits = swarm.runtime->settings->peer.exchange;
    setup.remote_extensions = extensions;
    return velmora::run_exchange(stream, *swarm.runtime, with_disk_mode(setup));
}

// ---- Peer rows and bans ----

// A session lists its row from the greeting to its end, with the speeds of
// the last seconds, and a ban of its address ends it at its next status
// poll: a downloading session (blocks in) and a serving one (blocks out).
// So does a change of the interface its socket is tied to, after which the
// address is tried again.
TEST(PeerSessionRows, ListedWhileConnectedWithSpeedsAndEndedByABanOrTheInterface) {
    struct Case {
        const char* what;
        ExchangeRole role;
        bool interface_changes;  // else the address is banned
    };
    const Case cases[] = {{"downloading", ExchangeRole::Outgoing, false},
                          {"serving", ExchangeRole::Incoming, false},
                          {"downloading, interface", ExchangeRole::Outgoing, true},
                          {"serving, interface", ExchangeRole::Incoming, true}};
    for (const Case& c : cases) {
        Swarm swarm;
        auto binding = std::make_shared<NetworkBinding>();
        swarm.runtime->binding = binding;
        if (c.role == ExchangeRole::Incoming)
            for (uint64_t i = 0; i < 3; ++i) swarm.hold(i);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ExchangeSetup setup;
        setup.role = c.role;
        setup.item = &swarm.item;
        setup.served = served_files_of(swarm.item);
        setup.peer = kPeer;
        setup.peer.ip = "198.51.100.7";
        setup.limits.status_poll = 20ms;
        SessionResult result = SessionEnd::PeerClosed;
        std::jthread session([&, fd = fds[0]] {
            SocketStream ours(fd);
            result = velmora::run_exchange(ours, *swarm.runtime, with_disk_mode(setup));
        });
        std::jthread remote([&, fd = fds[1]] {
            SocketStream theirs(fd);
            if (c.role == ExchangeRole::Outgoing) {
                if (theirs.write_all(unchoke(), 3s)) serve_blocks(theirs, swarm);
                return;
            }
            std::vector<uint8_t> asks;
            for (uint32_t i = 0; i < 3; ++i) append(asks, request(i, 0, 1000));
            if (!theirs.write_all(asks, 3s)) return;
            for (int n = 0; n < 400 && read_message(theirs, 3s); ++n) {
            }
        });
        PeerEntry row;
        const bool listed = testing::wait_until(
            [&] {
                const auto rows = swarm.peers();
                if (rows.size() != 1) return false;
                row = rows[0];
                return (c.role == ExchangeRole::Outgoing ? row.down_speed_bps : row.up_speed_bps) >
                       0;
            },
            10s);
        ASSERT_TRUE(listed) << c.what;
        EXPECT_EQ(row.endpoint, kPeer.endpoint) << c.what;
        EXPECT_EQ(row.client_name, kPeer.client_name) << c.what;
        EXPECT_EQ(row.encryption_label, kLabelSwarm) << c.what;
        EXPECT_EQ(row.country_code, "P2P") << c.what;
        if (c.interface_changes) {
            binding->set_interface("vl-absent0");
        } else {
            RuntimeLock lock(*swarm.runtime);
            swarm.runtime->banned_peers = {"198.51.100.9", "198.51.100.7"};
        }
        session.join();
        ASSERT_TRUE(result.has_value()) << c.what;
        EXPECT_EQ(*result, c.interface_changes ? SessionEnd::InterfaceChanged : SessionEnd::Banned)
            << c.what;
        // A banned address is not tried again.
        EXPECT_EQ(session_ended_cleanly(result), c.interface_changes) << c.what;
        EXPECT_TRUE(swarm.peers().empty()) << c.what;
    }
}

// The row's speeds: the bytes each way over the last kRowSpeedWindow.
TEST(PeerSessionRows, SpeedsCoverTheLastWindow) {
    const auto t0 = SteadyClock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        uint64_t received;
        uint64_t sent;
        uint64_t down;
        uint64_t up;
    };
    const Step steps[] = {
        {0ms, 0, 0, 0, 0},  // one sample: no speed yet
        {500ms, 50000, 1000, 100000, 2000},
        {1000ms, 100000, 1000, 100000, 1000},
        {2000ms, 100000, 1000, 50000, 500},
        {3000ms, 100000, 1000, 0, 0},      // nothing moved in the last two seconds
        {3500ms, 150000, 1000, 20000, 0},  // from the sample at 1 s
    };
    RowSpeeds speeds;
    for (const Step& step : steps) {
        speeds.sample(t0 + step.at, step.received, step.sent);
        EXPECT_EQ(speeds.down_bps(), step.down) << step.at.count();
        EXPECT_EQ(speeds.up_bps(), step.up) << step.at.count();
    }
}

// ---- The main loop over scripted input ----

struct ExchangeRun {
    SessionResult result;
    std::vector<uint8_t> written;
};

ExchangeRun run_exchange(Swarm& swarm, const std::vector<uint8_t>& input) {
    MemoryStream stream(input);
    auto result = exchange_over(stream, swarm);
    return {std::move(result), stream.written()};
}

TEST(PeerSessionExchange, MessageLengthLimit) {
    struct Case {
        uint32_t length;
        bool downloads;
    };
    for (const Case c : {Case{262144, true}, Case{262145, false}}) {
        Swarm swarm;
        std::vector<uint8_t> input = u32s({c.length});
        input.push_back(99);  // a message of an id this client does not speak
        input.resize(4 + c.length, 0);
        append(input, unchoke());
        for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
        auto run = run_exchange(swarm, input);
        if (c.downloads) {
            ASSERT_TRUE(run.result.has_value()) << c.length;
            EXPECT_EQ(*run.result, SessionEnd::PeerClosed) << c.length;  // input used up
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified)) << c.length;
        } else {
            ASSERT_FALSE(run.result.has_value()) << c.length;
            EXPECT_EQ(run.result.error(), SessionError::LengthTooLarge) << c.length;
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending)) << c.length;
        }
    }
}

// The message count no longer ends a session: hundreds of messages before
// the unchoke, and the pieces still arrive.
TEST(PeerSessionExchange, ManyMessagesDoNotEndAUsefulSession) {
    Swarm swarm;
    std::vector<uint8_t> input;
    for (int i = 0; i < 300; ++i) append(input, i % 2 ? keep_alive() : message(2));
    append(input, unchoke());
    for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::PeerClosed);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
}

TEST(PeerSessionExchange, RequestsUpTo65536BytesAreServedOthersIgnored) {
    Swarm swarm(65536, 2 * 65536 + 5000);
    swarm.hold(0);
    swarm.hold(2);
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        bool answered;
    };
    const Case cases[] = {
        {"whole piece of 65536", request(0, 0, 65536), true},
        {"65537 bytes", request(0, 0, 65537), false},
        {"piece not held", request(1, 0, 16), false},
        {"index outside", request(9, 0, 16), false},
        {"range past the piece", request(0, 65000, 1000), false},
        {"range past the short last piece", request(2, 4096, 1000), false},
        {"begin + length wraps 32 bits", request(0, 0xFFFFFFF0u, 0x20), false},
        {"payload of 11 bytes", message(6, std::vector<uint8_t>(11, 0)), false},
        {"short last piece", request(2, 4000, 1000), true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> input = c.request;
        append(input, request(0, 8, 16));  // always answered: marks the end
        const uint64_t uploaded_before = swarm.runtime->uploaded_bytes;
        auto run = run_exchange(swarm, input);
        MemoryStream written(run.written);
        if (c.answered) {
            auto first = next_block(written);
            ASSERT_TRUE(first.has_value()) << c.what;
            auto block = parse_piece(first->payload);
            auto asked = parse_request(std::span(c.request).subspan(5));
            ASSERT_TRUE(block && asked) << c.what;
            EXPECT_EQ(block->index, asked->index) << c.what;
            EXPECT_EQ(block->begin, asked->begin) << c.what;
            const auto expected = swarm.piece(asked->index).subspan(asked->begin, asked->length);
            EXPECT_TRUE(std::ranges::equal(block->block, expected)) << c.what;
            EXPECT_EQ(swarm.runtime->uploaded_bytes, uploaded_before + asked->length + 16)
                << c.what;
        } else {
            EXPECT_EQ(swarm.runtime->uploaded_bytes, uploaded_before + 16) << c.what;
        }
        auto last = next_block(written);
        ASSERT_TRUE(last.has_value()) << c.what;
        EXPECT_EQ(parse_piece(last->payload)->begin, 8u) << c.what;
        EXPECT_FALSE(next_block(written).has_value()) << c.what;
    }
}

TEST(PeerSessionExchange, ServeRequestErrors) {
    Swarm swarm;
    swarm.hold(0);
    MemoryStream stream({});
    auto not_held = serve_request(stream, swarm.item, *swarm.runtime, 1, 0, 16, 1s);
    ASSERT_FALSE(not_held.has_value());
    EXPECT_EQ(not_held.error(), SessionError::PieceNotHeld);
    auto outside = serve_request(stream, swarm.item, *swarm.runtime, 0, kPieceLength - 8, 16, 1s);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), SessionError::RequestOutOfRange);
    std::filesystem::remove(swarm.dir / "save" / "data.bin");
    auto missing = serve_request(stream, swarm.item, *swarm.runtime, 0, 0, 16, 1s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), SessionError::PieceReadFailed);
    EXPECT_TRUE(stream.written().empty());
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 0u);
}

// ---- Pipelined requests ----

std::vector<uint8_t> requests_of(std::initializer_list<std::array<uint32_t, 3>> asked) {
    std::vector<uint8_t> out;
    for (const auto& r : asked) append(out, build_request(r[0], r[1], r[2]));
    return out;
}

TEST(PeerSessionPipeline, EveryBlockOfSeveralPiecesIsAskedBeforeTheFirstArrives) {
    Swarm swarm;
    auto run = run_exchange(swarm, unchoke());
    EXPECT_EQ(
        asked(run.written),
        asked(requests_of(
            {{0, 0, 16384}, {0, 16384, 16384}, {1, 0, 16384}, {1, 16384, 16384}, {2, 0, 1000}})));
    // The peer closed without sending a block: every claim is released.
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::PeerClosed);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
}

TEST(PeerSessionPipeline, BlocksInAnyOrderCompleteTheirPieces) {
    Swarm swarm;
    const auto p0 = swarm.piece(0);
    const auto p1 = swarm.piece(1);
    std::vector<uint8_t> input = unchoke();
    append(input, build_piece(2, 0, swarm.piece(2)));
    append(input, build_piece(1, 16384, p1.subspan(16384)));
    append(input, build_piece(0, 16384, p0.subspan(16384)));
    append(input, build_piece(1, 0, p1.first(16384)));
    append(input, build_piece(0, 0, p0.first(16384)));
    auto run = run_exchange(swarm, input);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    EXPECT_EQ(swarm.downloaded(), kTotal);
    auto read = read_piece(swarm.item.save_dir, kTotal, swarm.item.files, 0, kTotal);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, swarm.payload);
}

TEST(PeerSessionPipeline, BlocksAreAcceptedOnlyWhenTheyFitAnOutstandingRequest) {
    Swarm swarm;
    const auto data = swarm.piece(2);  // 1000 bytes: one short request
    struct Case {
        const char* what;
        std::vector<uint8_t> blocks;
        bool verified;
    };
    const Case cases[] = {
        {"exact block", build_piece(2, 0, data), true},
        {"block of a shorter size is taken; the rest asked next",
         [&] {
             auto v = build_piece(2, 0, data.first(600));
             append(v, build_piece(2, 600, data.subspan(600)));
             return v;
         }(),
         true},
        {"rest sent without being asked", build_piece(2, 600, data.subspan(600)), false},
        {"block running past the piece", build_piece(2, 0, std::vector<uint8_t>(1001, 0)), false},
        {"empty block", build_piece(2, 0, {}), false},
        {"piece payload of 7 bytes", message(7, std::vector<uint8_t>(7, 0)), false},
        {"block for another index", build_piece(1, 0, data), false},
    };
    for (const Case& c : cases) {
        Swarm one;
        testing::set_piece_states(
            *one.runtime, {PieceState::Verified, PieceState::Verified, PieceState::Pending});
        std::vector<uint8_t> input = unchoke();
        append(input, c.blocks);
        auto run = run_exchange(one, input);
        EXPECT_EQ(one.pieces()[2], c.verified ? PieceState::Verified : PieceState::Pending)
            << c.what;
    }
}

TEST(PeerSessionPipeline, ChokeDropsOutstandingRequestsAndUnchokeAsksAgain) {
    Swarm swarm;
    const auto p0 = swarm.piece(0);
    std::vector<uint8_t> input = unchoke();
    append(input, build_piece(0, 0, p0.first(16384)));
    append(input, choke());
    // Sent by the peer before it saw... nothing: not asked any more, dropped.
    append(input, build_piece(0, 16384, p0.subspan(16384)));
    append(input, unchoke());
    append(input, build_piece(0, 16384, p0.subspan(16384)));
    append(input, blocks_of(swarm, 1));
    append(input, blocks_of(swarm, 2));
    auto run = run_exchange(swarm, input);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    // The four requests still out at the choke are asked again, in order.
    auto expected = requests_of(
        {{0, 0, 16384}, {0, 16384, 16384}, {1, 0, 16384}, {1, 16384, 16384}, {2, 0, 1000}});
    append(expected,
           requests_of({{0, 16384, 16384}, {1, 0, 16384}, {1, 16384, 16384}, {2, 0, 1000}}));
    EXPECT_EQ(asked(run.written), asked(expected));
}

// End game: nothing is left to claim, so the session fetches a copy of the
// piece another session holds, and its copy is published once.
TEST(PeerSessionPipeline, EndGameFetchesACopyOfAPieceHeldElsewhere) {
    Swarm swarm;
    testing::set_piece_states(
        *swarm.runtime, {PieceState::Verified, PieceState::Downloading, PieceState::Verified});
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 1));
    auto run = run_exchange(swarm, input);
    EXPECT_EQ(asked(run.written), asked(requests_of({{1, 0, 16384}, {1, 16384, 16384}})));
    EXPECT_EQ(swarm.pieces()[1], PieceState::Verified);
    EXPECT_EQ(swarm.downloaded(), kPieceLength);
}

// A bad copy of a piece held elsewhere frees the piece (its holder may
// have dropped its own copy meanwhile) and ends the session, without a
// strike on the holder's row.
TEST(PeerSessionPipeline, BadEndGameCopyFreesThePiece) {
    Swarm swarm;
    testing::set_piece_states(
        *swarm.runtime, {PieceState::Verified, PieceState::Downloading, PieceState::Verified});
    std::vector<uint8_t> input = unchoke();
    auto blocks = blocks_of(swarm, 1);
    blocks.back() ^= 0xFF;
    append(input, blocks);
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::BadPiece);
    EXPECT_EQ(swarm.pieces()[1], PieceState::Pending);
    EXPECT_EQ(swarm.downloaded(), 0u);
}

// A copy that arrives after the piece was published elsewhere changes
// nothing, and the first copy's claim is not released by a later end.
TEST(PeerSessionPipeline, SecondCopyOfAVerifiedPieceIsDropped) {
    Swarm swarm;
    testing::set_piece_states(
        *swarm.runtime, {PieceState::Verified, PieceState::Downloading, PieceState::Verified});
    {
        RuntimeLock lock(*swarm.runtime);
        swarm.runtime->pieces_finishing.push_back(1);  // another session is writing it
    }
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 1));
    auto run = run_exchange(swarm, input);
    EXPECT_EQ(swarm.pieces()[1], PieceState::Downloading);
    EXPECT_EQ(swarm.downloaded(), 0u);
}

TEST(PeerSessionExchange, ChokeBeforeUnchokeHoldsDownloads) {
    Swarm quiet;
    std::vector<uint8_t> choked_input = choke();
    append(choked_input, message(2));
    append(choked_input, message(4, u32s({0})));
    auto quiet_run = run_exchange(quiet, choked_input);
    EXPECT_TRUE(asked(quiet_run.written).empty());  // never requested anything
    EXPECT_EQ(quiet.pieces(), std::vector<PieceState>(3, PieceState::Pending));
}

// ---- What each peer holds ----

// The ids of framed messages, in order.
std::vector<uint8_t> ids_of(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out;
    MemoryStream stream(bytes);
    for (auto m = read_message(stream, 1s); m; m = read_message(stream, 1s))
        if (!m->keep_alive) out.push_back(m->id);
    return out;
}

uint32_t availability_of(Swarm& swarm, uint64_t index) {
    RuntimeLock lock(*swarm.runtime);
    return swarm.runtime->pieces.availability(index);
}

// A bitfield or have that does not fit the torrent ends the session as a
// protocol error: no strike, nothing claimed, and the remote's pieces leave
// the availability with it.
TEST(PeerSessionHolding, BadBitfieldsAndHavesEndTheSession) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        bool ends;
    };
    const Case cases[] = {
        {"bitfield of one byte for three pieces", message(5, {0xE0}), false},
        {"bitfield of two bytes", message(5, {0xE0, 0x00}), true},
        {"empty bitfield", message(5), true},
        {"spare bit set", message(5, {0xF0}), true},
        {"have inside", message(4, u32s({2})), false},
        {"have past the last piece", message(4, u32s({3})), true},
        {"have of five bytes", message(4, {0, 0, 0, 1, 0}), true},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        {
            RuntimeLock lock(*swarm.runtime);
            PeerEntry row;
            row.endpoint = kPeer.endpoint;
            swarm.runtime->peers.push_back(row);
        }
        auto run = run_exchange(swarm, c.input);
        ASSERT_TRUE(run.result.has_value()) << c.what;
        EXPECT_EQ(*run.result == SessionEnd::ProtocolError, c.ends) << c.what;
        EXPECT_EQ(session_ended_cleanly(run.result), !c.ends) << c.what;
        EXPECT_EQ(swarm.peers().at(0).hash_fail_strikes, 0) << c.what;
        EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending)) << c.what;
        for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(availability_of(swarm, i), 0u) << c.what;
    }
}

// Only pieces the remote holds are asked for; a have of a wanted piece
// starts it at once.
TEST(PeerSessionHolding, OnlyPiecesTheRemoteHoldsAreClaimed) {
    Swarm swarm;
    std::vector<uint8_t> input = holding({1});
    append(input, blocks_of(swarm, 1));
    append(input, message(4, u32s({2})));
    append(input, blocks_of(swarm, 2));
    auto run = run_exchange(swarm, input);
    EXPECT_EQ(asked(run.written),
              asked(requests_of({{1, 0, 16384}, {1, 16384, 16384}, {2, 0, 1000}})));
    EXPECT_EQ(swarm.pieces(), (std::vector<PieceState>{PieceState::Pending, PieceState::Verified,
                                                       PieceState::Verified}));
    // Interested while it holds something we want, not interested between.
    std::vector<uint8_t> interest;
    for (uint8_t id : ids_of(run.written))
        if (id == 2 || id == 3) interest.push_back(id);
    EXPECT_EQ(interest, (std::vector<uint8_t>{2, 3, 2, 3}));
}

// Blocks received belong to the torrent: a session that ends midway leaves
// them, and the next session asks only for the missing ones.
TEST(PeerSessionHolding, ReceivedBlocksAreKeptForTheNextSession) {
    Swarm swarm;
    const auto p0 = swarm.piece(0);
    std::vector<uint8_t> first = holding({0});
    append(first, build_piece(0, 0, p0.first(16384)));
    (void)run_exchange(swarm, first);
    {
        RuntimeLock lock(*swarm.runtime);
        EXPECT_EQ(swarm.runtime->pieces[0], PieceState::Pending);
        EXPECT_TRUE(swarm.runtime->pieces.has_partial(0));
    }
    std::vector<uint8_t> second = holding({0});
    append(second, build_piece(0, 16384, p0.subspan(16384)));
    auto run = run_exchange(swarm, second);
    EXPECT_EQ(asked(run.written), asked(requests_of({{0, 16384, 16384}})));
    EXPECT_EQ(swarm.pieces()[0], PieceState::Verified);
    EXPECT_EQ(swarm.downloaded(), kPieceLength);
}

// Our greeting: the extension handshake when the remote speaks it, our
// bitfield unless nothing is held yet or the metadata is awaited, an unchoke.
TEST(PeerSessionHolding, GreetingCarriesOurBitfield) {
    struct Case {
        const char* what;
        bool hold;
        bool extensions;
        bool awaiting;
        std::vector<uint8_t> ids;
    };
    const Case cases[] = {
        {"nothing held yet", false, false, false, {1}},
        {"a piece held", true, false, false, {5, 1}},
        {"extension handshake first", true, true, false, {20, 5, 1}},
        {"awaiting the metadata", true, true, true, {20, 1}},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        if (c.hold) swarm.hold(0);
        swarm.runtime->awaiting_metadata = c.awaiting;
        MemoryStream stream({});
        (void)exchange_over(stream, swarm, c.extensions);
        EXPECT_EQ(ids_of(stream.written()), c.ids) << c.what;
    }
    Swarm swarm;
    swarm.hold(0);
    MemoryStream stream({});
    (void)exchange_over(stream, swarm);
    const auto written = stream.written();
    ASSERT_GE(written.size(), 6u);
    EXPECT_EQ(written[5], 0x80);  // piece 0 of three
}

// A piece verified while a session runs is announced to its remote.
TEST(PeerSessionHolding, HaveGoesToTheRemoteWhenAPieceIsVerified) {
    Swarm swarm;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    SocketStream ours(fds[0]);
    SocketStream theirs(fds[1]);
    SessionResult end = SessionEnd::TorrentStopped;
    std::thread session([&] { end = exchange_over(ours, swarm); });
    // The unchoke: the session has started.
    auto greeting = read_message(theirs, 3s);
    ASSERT_TRUE(greeting.has_value());
    ASSERT_TRUE(theirs.write_all(message(5, {0x00}), 2s));  // holds nothing
    finish_piece(*swarm.runtime, 2, 1000, PieceState::Verified, std::nullopt, 0);
    std::optional<uint32_t> have;
    for (int n = 0; n < 10 && !have; ++n) {
        auto m = read_message(theirs, 3s);
        if (!m) break;
        if (!m->keep_alive && m->id == 4) have = parse_have(m->payload, 3);
    }
    theirs.close();
    session.join();
    EXPECT_EQ(have, std::optional<uint32_t>(2));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, SessionEnd::PeerClosed);
}

// The torrent's choker decides through the session's record: a choked
// remote is told so and its requests get no answer; once unchoked again it
// is served.
TEST(PeerSessionHolding, ChokedRemotesRequestsAreDropped) {
    Swarm swarm;
    swarm.set_status(TorrentStatus::Seeding);
    swarm.hold(0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    SocketStream ours(fds[0]);
    SocketStream theirs(fds[1]);
    std::thread session([&] { (void)exchange_over(ours, swarm); });
    auto decide = [&](bool unchoke) {
        RuntimeLock lock(*swarm.runtime);
        ASSERT_EQ(swarm.runtime->choke_records.size(), 1u);
        swarm.runtime->choke_records.begin()->second.unchoke = unchoke;
    };
    // The next message of `id`, skipping others; false after 10.
    auto expect = [&](uint8_t id) {
        for (int n = 0; n < 10; ++n) {
            auto m = read_message(theirs, 3s);
            if (!m) return false;
            if (!m->keep_alive && m->id == id) return true;
        }
        return false;
    };
    ASSERT_TRUE(expect(1));  // unchoked until the choker decides
    ASSERT_TRUE(theirs.write_all(message(2), 2s));
    decide(false);
    ASSERT_TRUE(expect(0));
    ASSERT_TRUE(theirs.write_all(request(0, 0, 16), 2s));
    // Read and dropped at once (the session is not waiting for its poll).
    std::this_thread::sleep_for(100ms);
    decide(true);
    ASSERT_TRUE(expect(1));
    // The request sent while choked was dropped: only the one asked now is answered.
    ASSERT_TRUE(theirs.write_all(request(0, 16, 16), 2s));
    auto block = next_block(theirs);
    theirs.close();
    session.join();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(parse_piece(block->payload)->begin, 16u);
    {
        RuntimeLock lock(*swarm.runtime);
        EXPECT_TRUE(swarm.runtime->choke_records.empty());  // the record leaves with the session
    }
}

// ---- Failed pieces and peer rows ----

TEST(PeerSessionExchange, BadPieceEndsTheSessionAndItsRow) {
    Swarm swarm;
    std::vector<uint8_t> input = unchoke();
    auto blocks = blocks_of(swarm, 0);
    blocks.back() ^= 0xFF;  // one wrong byte
    append(input, blocks);
    append(input, blocks_of(swarm, 1));  // never asked for
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::BadPiece);
    EXPECT_EQ(swarm.pieces()[0], PieceState::CorruptedReset);
    EXPECT_EQ(swarm.pieces()[1], PieceState::Pending);
    EXPECT_FALSE(std::filesystem::exists(swarm.dir / "save" / "data.bin"));
    EXPECT_TRUE(swarm.peers().empty());
    EXPECT_EQ(swarm.downloaded(), 0u);
}

TEST(PeerSessionExchange, FailedDiskWriteStopsTheTorrentWithoutAStrike) {
    Swarm swarm;
    velmora::testing::write_file(swarm.dir / "blocker", "a file where a folder should be");
    swarm.item.save_dir = (swarm.dir / "blocker" / "save").string();
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 0));
    append(input, blocks_of(swarm, 1));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::TorrentStopped);
    // Nothing is fetched again and nobody is struck: the disk is at fault.
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
    EXPECT_TRUE(swarm.peers().empty());
    RuntimeLock lock(*swarm.runtime);
    EXPECT_EQ(swarm.runtime->status, TorrentStatus::Error);
    EXPECT_EQ(swarm.runtime->last_error,
              (StoreFailure{StoreError::FolderNotCreated, swarm.item.save_dir,
                            std::generic_category().message(ENOTDIR)}));
}

TEST(PeerSessionExchange, LinkInTheSaveFolderStopsTheTorrentWithoutAStrike) {
    Swarm swarm;
    std::filesystem::create_directories(swarm.dir / "save");
    velmora::testing::write_file(swarm.dir / "victim", "precious");
    std::filesystem::create_symlink(swarm.dir / "victim", swarm.dir / "save" / "data.bin");
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 0));
    append(input, blocks_of(swarm, 1));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::TorrentStopped);
    EXPECT_EQ(velmora::testing::read_file(swarm.dir / "victim"), "precious");
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
    EXPECT_TRUE(swarm.peers().empty());
    RuntimeLock lock(*swarm.runtime);
    EXPECT_EQ(swarm.runtime->status, TorrentStatus::Error);
    EXPECT_EQ(swarm.runtime->last_error, (StoreFailure{StoreError::LinkRefused, "data.bin", {}}));
}

TEST(PeerSessionExchange, MissingDigestIsTreatedAsABadPiece) {
    Swarm swarm;
    swarm.item.piece_hashes.resize(1);
    std::vector<uint8_t> input = unchoke();
    for (uint32_t i = 0; i < 2; ++i) append(input, blocks_of(swarm, i));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::BadPiece);
    EXPECT_EQ(swarm.pieces(),
              (std::vector<PieceState>{PieceState::Verified, PieceState::CorruptedReset,
                                       PieceState::Pending}));
}

TEST(PeerSessionExchange, FullPeerTableStillCountsPieces) {
    Swarm swarm;
    for (int i = 0; i < 24; ++i) {
        PeerEntry row;
        row.endpoint = "198.51.100.1:" + std::to_string(i);
        swarm.runtime->peers.push_back(row);
    }
    std::vector<uint8_t> input = unchoke();
    for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
    run_exchange(swarm, input);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    EXPECT_EQ(swarm.downloaded(), kTotal);
    const auto peers = swarm.peers();
    EXPECT_EQ(peers.size(), 24u);
    EXPECT_TRUE(std::none_of(peers.begin(), peers.end(),
                             [](const PeerEntry& p) { return p.endpoint == kPeer.endpoint; }));
}

TEST(PeerSessionExchange, PieceLongerThanTheBufferBoundIsReleased) {
    Swarm swarm;
    swarm.item.piece_length = kMaxPieceBuffer + 1;
    swarm.item.total_bytes = kMaxPieceBuffer + 10;
    swarm.item.piece_count = 1;
    testing::set_piece_states(*swarm.runtime, {PieceState::Pending});
    auto run = run_exchange(swarm, holding({0}));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::PieceTooLong);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>{PieceState::Pending});
    EXPECT_TRUE(asked(run.written).empty());
}

TEST(PeerSessionExchange, StatusChangeEndsTheSession) {
    Swarm swarm;
    swarm.set_status(TorrentStatus::Paused);
    auto run = run_exchange(swarm, unchoke());
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::TorrentStopped);

    // A seeding torrent still serves but claims nothing.
    Swarm seeding;
    seeding.set_status(TorrentStatus::Seeding);
    seeding.hold(0);
    std::vector<uint8_t> input = unchoke();
    append(input, request(0, 0, 16));
    auto served = run_exchange(seeding, input);
    const auto sent = asked(served.written);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 9u + 16u);
    EXPECT_EQ(seeding.pieces()[1], PieceState::Pending);
}

// ---- The state machine on a clock the test moves ----

ExchangeSetup setup_of(const Swarm& swarm, ExchangeRole role) {
    ExchangeSetup setup;
    setup.role = role;
    setup.item = &swarm.item;
    setup.served = served_files_of(swarm.item);
    setup.peer = kPeer;
    return setup;
}

// The machine reads no clock: each deadline passes at the time handed in,
// not a moment earlier, and the session gives back what it held.
TEST(PeerExchangeMachine, DeadlinesFollowTheTimeHandedIn) {
    const ExchangeLimits limits;
    struct Case {
        const char* what;
        ExchangeRole role;
        std::vector<uint8_t> input;
        bool output_taken;
        std::chrono::milliseconds limit;
        SessionResult end;
    };
    const Case cases[] = {
        {"no block", ExchangeRole::Outgoing, unchoke(), true, limits.block_timeout,
         fail(SessionError::BlockTimeout)},
        {"output not taken", ExchangeRole::Incoming, request(0, 0, 100), false,
         limits.write_timeout, fail(SessionError::PieceSendFailed)},
        {"no request", ExchangeRole::Incoming, {}, true, limits.idle_timeout, SessionEnd::Idle},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        swarm.hold(0);
        PeerExchange exchange(*swarm.runtime, setup_of(swarm, c.role), inline_disk_jobs());
        const auto t0 = SteadyClock::time_point{} + 1h;
        exchange.start(t0);
        exchange.on_bytes(c.input, t0);
        ASSERT_FALSE(exchange.pending_output().empty()) << c.what;  // greeting, requests, answer
        if (c.output_taken) exchange.consume_output(exchange.pending_output().size(), t0);
        EXPECT_EQ(exchange.next_deadline(), t0 + limits.status_poll) << c.what;
        for (auto t = t0 + 1s; t <= t0 + c.limit; t += 1s) exchange.on_time(t);
        EXPECT_FALSE(exchange.end()) << c.what;
        exchange.on_time(t0 + c.limit + 1ms);
        ASSERT_TRUE(exchange.end()) << c.what;
        EXPECT_EQ(*exchange.end(), c.end) << c.what;
        EXPECT_EQ(std::ranges::count(swarm.pieces(), PieceState::Downloading), 0) << c.what;
        EXPECT_TRUE(swarm.peers().empty()) << c.what;
    }
}

// While the answers waiting are at their bound (the output not taken) the
// remote is not read; as the output is taken the queue drains and reading
// resumes.
TEST(PeerExchangeMachine, FullAnswerQueueStopsReading) {
    Swarm swarm;
    swarm.hold(0);
    ExchangeSetup setup = setup_of(swarm, ExchangeRole::Incoming);
    setup.limits.max_pending_answers = 2;
    PeerExchange exchange(*swarm.runtime, setup, inline_disk_jobs());
    const auto t0 = SteadyClock::time_point{} + 1h;
    exchange.start(t0);
    EXPECT_TRUE(exchange.wants_read());
    std::vector<uint8_t> asks;
    for (int i = 0; i < 20; ++i) append(asks, request(0, 0, 16384));
    exchange.on_bytes(asks, t0);
    // Each look parses what the queue takes; once the unsent output is at
    // its bound, answers stay queued.
    for (int look = 0; look < 20 && exchange.wants_read(); ++look) exchange.on_time(t0);
    EXPECT_FALSE(exchange.wants_read());
    size_t answers = 0;
    for (int round = 0; round < 10 && !exchange.pending_output().empty(); ++round) {
        answers += asked(exchange.pending_output()).size();
        exchange.consume_output(exchange.pending_output().size(), t0);
        exchange.on_time(t0);
    }
    EXPECT_EQ(answers, 20u);
    EXPECT_TRUE(exchange.wants_read());
    EXPECT_FALSE(exchange.end());
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 20u * 16384);
}

// The last interested (2) or not interested (3) among framed messages; 0
// when neither was said.
int last_interest(std::span<const uint8_t> bytes) {
    int said = 0;
    for (size_t at = 0; bytes.size() - at >= 4;) {
        const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (bytes.size() - at - 4 < length) break;
        if (length > 0 && (bytes[at + 4] == 2 || bytes[at + 4] == 3)) said = bytes[at + 4];
        at += 4 + length;
    }
    return said;
}

// Interest follows the pieces the remote holds that we still want: its
// bitfield and haves, a piece verified by another session, its file
// skipped and wanted again (each seen by the next status poll at the latest).
TEST(PeerExchangeMachine, InterestFollowsThePiecesWeWantThatTheRemoteHolds) {
    Swarm swarm;
    PeerExchange exchange(*swarm.runtime, setup_of(swarm, ExchangeRole::Outgoing),
                          inline_disk_jobs());
    auto t = SteadyClock::time_point{} + 1h;
    exchange.start(t);
    auto file_priority = [&](FilePriority priority) {
        RuntimeLock lock(*swarm.runtime);
        std::vector<TorrentFileEntry> files = swarm.runtime->files;
        files[0].priority = priority;
        apply_file_priorities(*swarm.runtime, files);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        int interest;  // the last said: 2 interested, 3 not, 0 nothing
    };
    const Step steps[] = {
        {"greeting", [] {}, 0},
        {"a bitfield with a wanted piece", [&] { exchange.on_bytes(message(5, {0x20}), t); }, 2},
        {"that piece verified elsewhere",
         [&] {
             RuntimeLock lock(*swarm.runtime);
             swarm.runtime->pieces.verify(2);
         },
         3},
        {"a have of a wanted piece", [&] { exchange.on_bytes(message(4, u32s({0})), t); }, 2},
        {"a have of another", [&] { exchange.on_bytes(message(4, u32s({1})), t); }, 0},
        {"the file skipped", [&] { file_priority(FilePriority::Skip); }, 3},
        {"the file wanted again", [&] { file_priority(FilePriority::Normal); }, 2},
    };
    for (const Step& step : steps) {
        exchange.consume_output(exchange.pending_output().size(), t);
        step.change();
        t += ExchangeLimits{}.status_poll;
        exchange.on_time(t);
        EXPECT_EQ(last_interest(exchange.pending_output()), step.interest) << step.what;
        ASSERT_FALSE(exchange.end()) << step.what;
    }
}

// An incoming peer's listen port (its extension handshake's `p`) makes its
// address a candidate: held while the session runs, so no outgoing task
// dials it meanwhile, then reported as an attempt would be: due after
// return_delay when the session ended cleanly, forgotten after a fault.
// Sessions we opened, our own addresses, peers connected already and a
// port out of range add nothing; only the first port named counts.
TEST(PeerExchangeMachine, AnIncomingPeersListenPortBecomesACandidate) {
    const SocketAddress listening = SocketAddress::v4(198, 51, 100, 7, 6881);
    struct Case {
        const char* what;
        bool incoming;
        std::vector<std::string> handshakes;
        std::function<void(TorrentRuntime&)> prepare;
        std::vector<uint8_t> last_input;  // empty: the remote closes
        bool held;
        bool due_after;  // else forgotten at the end
    };
    const auto nothing = [](TorrentRuntime&) {};
    const Case cases[] = {
        {"incoming, clean end", true, {"d1:pi6881ee", "d1:pi7000ee"}, nothing, {}, true, true},
        {"incoming, a fault", true, {"d1:pi6881ee"}, nothing, message(4, u32s({9})), true, false},
        {"opened by us", false, {"d1:pi6881ee"}, nothing, {}, false, false},
        {"no port", true, {"d1:pi0ee", "d1:pi65536ee"}, nothing, {}, false, false},
        {"our own address",
         true,
         {"d1:pi6881ee"},
         [&](TorrentRuntime& r) { r.self_addresses = {listening}; },
         {},
         false,
         false},
        {"connected already",
         true,
         {"d1:pi6881ee"},
         [&](TorrentRuntime& r) { r.session_addresses = {listening}; },
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        c.prepare(*swarm.runtime);
        ExchangeSetup setup =
            setup_of(swarm, c.incoming ? ExchangeRole::Incoming : ExchangeRole::Outgoing);
        setup.peer.ip = "198.51.100.7";
        setup.peer.endpoint = c.incoming ? "198.51.100.7" : "198.51.100.7:51413";
        setup.remote_extensions = true;
        PeerExchange exchange(*swarm.runtime, setup, inline_disk_jobs());
        const auto t0 = SteadyClock::time_point{} + 1h;
        exchange.start(t0);
        for (const std::string& dictionary : c.handshakes) {
            std::vector<uint8_t> payload{0};
            append(payload, std::span(reinterpret_cast<const uint8_t*>(dictionary.data()),
                                      dictionary.size()));
            exchange.on_bytes(message(20, payload), t0);
        }
        ASSERT_FALSE(exchange.end()) << c.what;
        {
            RuntimeLock lock(*swarm.runtime);
            EXPECT_EQ(swarm.runtime->candidates.size(), c.held ? 1u : 0u) << c.what;
            EXPECT_EQ(swarm.runtime->candidates.contains(listening), c.held) << c.what;
            EXPECT_EQ(swarm.runtime->candidates.due_count(t0 + 24h), 0u) << c.what;
        }
        const auto t1 = t0 + 1s;
        exchange.consume_output(exchange.pending_output().size(), t1);
        if (c.last_input.empty()) {
            exchange.on_closed(t1);
        } else {
            exchange.on_bytes(c.last_input, t1);
        }
        ASSERT_TRUE(exchange.end()) << c.what;
        RuntimeLock lock(*swarm.runtime);
        const CandidateList& candidates = swarm.runtime->candidates;
        const auto delay = swarm.runtime->settings->peer.return_delay;
        EXPECT_EQ(candidates.contains(listening), c.due_after) << c.what;
        EXPECT_EQ(candidates.due_count(t1 + delay - 1ms), 0u) << c.what;
        EXPECT_EQ(candidates.due_count(t1 + delay), c.due_after ? 1u : 0u) << c.what;
    }
}

// ---- Slow and stalled peers ----

// A peer that answers every request, but each only after most of the block
// deadline, keeps its session: the queue behind the first request takes far
// longer than the deadline, yet blocks keep coming.
TEST_F(PeerSessionTest, SlowPeerKeepsItsSession) {
    PeerSessionTimings timings = short_timings();
    timings.exchange.block_timeout = 600ms;
    Swarm swarm;
    swarm.use_timings(timings);
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes));
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        for (int n = 0; n < 400; ++n) {
            auto m = read_message(s, 3s);
            if (!m) return;
            if (m->keep_alive || m->id != 6) continue;
            auto r = parse_request(m->payload);
            std::this_thread::sleep_for(400ms);
            const auto data = swarm.piece(r->index).subspan(r->begin, r->length);
            if (!s.write_all(build_piece(r->index, r->begin, data), 3s)) return;
        }
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionEnd::NothingWanted);
}

// A peer that sends the start of a block and then one byte at a time holds
// the session only until the block's deadline; its claims are released.
TEST_F(PeerSessionTest, DrippingBlockEndsTheSessionAndReleasesItsPieces) {
    PeerSessionTimings timings = short_timings();
    timings.exchange.block_timeout = 600ms;
    Swarm swarm;
    swarm.use_timings(timings);
    bool closed_while_dripping = false;
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes));
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        const auto block = build_piece(0, 0, swarm.piece(0).first(16384));
        ASSERT_TRUE(s.write_all(std::span(block).first(20), 3s));
        // 16 KiB at one byte per 50 ms would take 13 minutes.
        for (size_t i = 20; i < block.size() && i < 400; ++i) {
            std::this_thread::sleep_for(50ms);
            if (!s.write_all(std::span(block).subspan(i, 1), 1s)) {
                closed_while_dripping = true;
                return;
            }
        }
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SessionError::BlockTimeout);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_TRUE(closed_while_dripping);
    EXPECT_FALSE(session_ended_cleanly(result));
}

// A peer that never answers a request: the pause is noticed long before the
// block deadline, and the pause's own revocation of claims stands.
TEST_F(PeerSessionTest, PauseEndsASessionWaitingForBlocks) {
    Swarm swarm;
    std::atomic<bool> requested{false};
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes));
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        for (int i = 0; i < 200; ++i) {
            auto m = read_message(s, 3s);
            if (!m) return;  // the session closed
            if (m->id == 6) requested = true;
        }
    });
    SessionResult result = SessionEnd::PeerClosed;
    std::thread session([&] {
        result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    });
    for (int i = 0; i < 500 && !requested; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(requested);
    {
        // What the engine's tick does on a pause: status and revoked claims.
        RuntimeLock lock(*swarm.runtime);
        swarm.runtime->status = TorrentStatus::Paused;
        revoke_claims(*swarm.runtime);
        swarm.runtime->pieces.claim(2);  // claimed again after a resume
    }
    session.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionEnd::TorrentStopped);
    EXPECT_EQ(swarm.pieces()[2], PieceState::Downloading);  // not released by the old session
}

// When the piece a session fetches is published by another copy, the
// session cancels its requests for it.
TEST_F(PeerSessionTest, PieceVerifiedElsewhereIsCancelled) {
    Swarm swarm;
    std::atomic<bool> requested{false};
    std::vector<std::array<uint32_t, 3>> cancelled;
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes));
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        for (int i = 0; i < 200 && cancelled.size() < 2; ++i) {
            auto m = read_message(s, 3s);
            if (!m) return;
            if (m->id == 6) requested = true;
            if (m->id == 8) {
                auto r = parse_request(m->payload);
                cancelled.push_back({r->index, r->begin, r->length});
            }
        }
    });
    SessionResult result = SessionEnd::PeerClosed;
    std::thread session([&] {
        result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    });
    for (int i = 0; i < 500 && !requested; ++i) std::this_thread::sleep_for(10ms);
    {
        RuntimeLock lock(*swarm.runtime);
        swarm.runtime->pieces.verify(0);
    }
    EXPECT_EQ(peer.connections(), 1);  // the peer saw two cancels, or timed out
    swarm.set_status(TorrentStatus::Paused);
    session.join();
    EXPECT_EQ(cancelled, (std::vector<std::array<uint32_t, 3>>{{0, 0, 16384}, {0, 16384, 16384}}));
}

// ---- Serving reads only the block ----

// A piece spread over two files whose second file is missing: a request
// inside the first file is answered, as only the block is read.
TEST(PeerSessionServing, OnlyTheRequestedBlockIsRead) {
    Swarm swarm;
    swarm.item.files.clear();
    TorrentFileEntry first;
    first.relative_path = "first.bin";
    first.size_bytes = 20000;
    TorrentFileEntry second;
    second.relative_path = "second.bin";
    second.size_bytes = kTotal - 20000;
    swarm.item.files = {first, second};
    swarm.hold(0);
    std::filesystem::remove(swarm.dir / "save" / "second.bin");
    MemoryStream stream({});
    ASSERT_TRUE(serve_request(stream, swarm.item, *swarm.runtime, 0, 1000, 16384, 1s).has_value());
    MemoryStream written(stream.written());
    auto answer = read_message(written, 1s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(std::ranges::equal(parse_piece(answer->payload)->block,
                                   swarm.piece(0).subspan(1000, 16384)));
    // A block reaching into the missing file is not.
    EXPECT_FALSE(
        serve_request(stream, swarm.item, *swarm.runtime, 0, 10000, 16384, 1s).has_value());
}

// Pipelined requests are answered in order; a cancel drops one not yet sent.
TEST(PeerSessionServing, PipelinedRequestsInOrderAndCancel) {
    Swarm swarm;
    swarm.set_status(TorrentStatus::Seeding);
    swarm.hold(0);
    swarm.hold(1);
    std::vector<uint8_t> input = request(1, 0, 100);
    append(input, request(0, 500, 100));
    append(input, request(1, 100, 100));
    const auto cancel = build_cancel(0, 500, 100);
    append(input, cancel);
    append(input, request(0, 0, 100));
    auto run = run_exchange(swarm, input);
    MemoryStream written(run.written);
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    for (int i = 0; i < 10; ++i) {
        auto m = next_block(written);
        if (!m) break;
        auto block = parse_piece(m->payload);
        ASSERT_TRUE(block.has_value());
        EXPECT_TRUE(
            std::ranges::equal(block->block, swarm.piece(block->index).subspan(block->begin, 100)));
        answered.emplace_back(block->index, block->begin);
    }
    EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 100}, {0, 0}}));
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 300u);
}

// ---- Speed caps ----

// A bucket clock the test controls: frozen, or moving 1 ms at every reading.
struct BucketTime {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
    BucketClock frozen() const {
        return
            [ms = ms] { return SteadyClock::time_point{} + std::chrono::milliseconds(ms->load()); };
    }
    BucketClock stepping() const {
        return [ms = ms] {
            return SteadyClock::time_point{} + std::chrono::milliseconds(ms->fetch_add(1) + 1);
        };
    }
};

// Without tokens no block is asked for: the queue holds what the cap allows
// (the unlimited session asks for all five blocks at once, see above), and
// the session still ends at once when the peer goes.
TEST(PeerSessionSpeedCap, DownloadRequestsWaitForTokens) {
    Swarm swarm;
    BucketTime time;
    swarm.runtime->rate_limits = std::make_shared<RateLimits>(time.frozen());
    swarm.runtime->rate_limits->download.set_rate(64 * 1024);  // a burst of one block
    auto run = run_exchange(swarm, holding({0}));
    EXPECT_EQ(asked(run.written), asked(requests_of({{0, 0, 16384}})));
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::PeerClosed);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
}

// A choked session gives its claims back after the choke delay even while
// an answer waits for upload tokens (it may wait long under a cap).
TEST(PeerSessionSpeedCap, ChokedClaimsGoBackWhileAnAnswerWaitsForTokens) {
    Swarm swarm;
    swarm.hold(2);  // the remote asks for this one
    BucketTime time;
    swarm.runtime->rate_limits = std::make_shared<RateLimits>(time.frozen());
    swarm.runtime->rate_limits->upload.set_rate(64 * 1024);
    // Deep in debt on a clock that never moves: no answer ever goes.
    ASSERT_TRUE(swarm.runtime->rate_limits->upload.try_take(1024 * 1024));
    std::vector<uint8_t> input = holding({0, 1});
    append(input, choke());
    append(input, request(2, 0, 1000));
    ExchangeSetup setup;
    setup.role = ExchangeRole::Outgoing;
    setup.item = &swarm.item;
    setup.served = served_files_of(swarm.item);
    setup.peer = kPeer;
    setup.limits.choke_release = 0ms;
    setup.limits.status_poll = 10ms;
    MemoryStream stream(input);
    SessionResult result = SessionEnd::PeerClosed;
    std::thread session(
        [&] { result = velmora::run_exchange(stream, *swarm.runtime, with_disk_mode(setup)); });
    std::this_thread::sleep_for(300ms);
    {
        // Ends the session without a pause's revocation of the claims.
        RuntimeLock lock(*swarm.runtime);
        ++swarm.runtime->run_epoch;
    }
    session.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionEnd::TorrentStopped);
    // Pieces 0 and 1 were claimed and asked for, then given back.
    const auto sent = asked(stream.written());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()[0], 6);  // a request
    EXPECT_EQ(swarm.pieces(), (std::vector<PieceState>{PieceState::Pending, PieceState::Pending,
                                                       PieceState::Verified}));
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 0u);
}

// Served blocks wait for upload tokens and are all answered, in order, once
// the cap's time has passed; the upload cap does not touch downloads.
TEST(PeerSessionSpeedCap, ServedBlocksWaitForUploadTokens) {
    Swarm swarm;
    swarm.set_status(TorrentStatus::Seeding);
    swarm.hold(0);
    swarm.hold(1);
    BucketTime time;
    swarm.runtime->rate_limits = std::make_shared<RateLimits>(time.stepping());
    swarm.runtime->rate_limits->upload.set_rate(16 * 1024);  // one block a second
    std::vector<uint8_t> input = request(0, 0, 16384);
    append(input, request(0, 16384, 16384));
    append(input, request(1, 0, 16384));
    const int64_t started = time.ms->load();
    auto run = run_exchange(swarm, input);
    MemoryStream written(run.written);
    std::vector<std::pair<uint32_t, uint32_t>> answered;
    for (int i = 0; i < 10; ++i) {
        auto m = next_block(written);
        if (!m) break;
        auto block = parse_piece(m->payload);
        ASSERT_TRUE(block.has_value());
        answered.emplace_back(block->index, block->begin);
    }
    EXPECT_EQ(answered, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 16384}, {1, 0}}));
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 3u * 16384);
    // The burst and the first moment after it pass two blocks (a positive
    // balance grants a whole block, leaving a block of debt); the third
    // waits until the debt is paid, a second of the bucket's time.
    EXPECT_GE(time.ms->load() - started, 1000);
    EXPECT_EQ(swarm.runtime->rate_limits->download.rate(), 0u);
}

}  // namespace
}  // namespace velmora

// ---- Metadata over the extension protocol ----

namespace velmora {
namespace {

using namespace peer_test;
using namespace std::chrono_literals;

std::vector<uint8_t> extended(uint8_t id, std::string_view body,
                              std::span<const uint8_t> tail = {}) {
    std::vector<uint8_t> payload;
    payload.reserve(1 + body.size() + tail.size());
    payload.push_back(id);
    payload.insert(payload.end(), body.begin(), body.end());
    payload.insert(payload.end(), tail.begin(), tail.end());
    return message(20, payload);
}

// The remote's extension handshake: its ut_metadata id is 2.
std::vector<uint8_t> remote_extensions(std::optional<int64_t> size) {
    std::string body = "d1:md11:ut_metadatai2ee";
    if (size) body += "13:metadata_sizei" + std::to_string(*size) + "e";
    return extended(0, body + "e");
}

std::vector<uint8_t> metadata_data(uint32_t piece, size_t total, std::span<const uint8_t> data) {
    return extended(kOurUtMetadataId,
                    "d8:msg_typei1e5:piecei" + std::to_string(piece) + "e10:total_sizei" +
                        std::to_string(total) + "ee",
                    data);
}

std::vector<uint8_t> metadata_message(int type, uint32_t piece) {
    return extended(kOurUtMetadataId, "d8:msg_typei" + std::to_string(type) + "e5:piecei" +
                                          std::to_string(piece) + "ee");
}

struct Sent {
    uint8_t id = 0;
    std::vector<uint8_t> payload;
};

std::vector<Sent> messages_in(const std::vector<uint8_t>& written) {
    std::vector<Sent> out;
    size_t at = 0;
    while (at + 4 <= written.size()) {
        const uint32_t length = (uint32_t{written[at]} << 24) | (uint32_t{written[at + 1]} << 16) |
                                (uint32_t{written[at + 2]} << 8) | written[at + 3];
        if (length == 0 || at + 4 + length > written.size()) break;
        out.push_back(Sent{
            written[at + 4],
            std::vector<uint8_t>(written.begin() + at + 5, written.begin() + at + 4 + length)});
        at += 4 + length;
    }
    return out;
}

// Metadata messages sent to the remote (its id 2), as their dictionaries.
std::vector<std::string> metadata_sent(const std::vector<uint8_t>& written) {
    std::vector<std::string> out;
    for (const Sent& m : messages_in(written)) {
        if (m.id == 20 && !m.payload.empty() && m.payload[0] == 2)
            out.emplace_back(m.payload.begin() + 1, m.payload.end());
    }
    return out;
}

// A torrent added from a magnet link: placeholder digests, and a
// dictionary of two pieces it does not have yet.
struct MagnetSwarm : Swarm {
    std::vector<uint8_t> info;
    MagnetSwarm() {
        info.resize(kMetadataPieceSize + 500);
        for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i * 13 + 1);
        item.piece_hashes.assign(item.piece_count, InfoHashBytes{});
        item.info_hash_bytes = sha1(info);
        runtime->info_hash = item.info_hash_bytes;
        runtime->awaiting_metadata = true;
    }
    std::span<const uint8_t> info_piece(uint32_t i) const {
        const size_t start = size_t{i} * kMetadataPieceSize;
        return std::span(info).subspan(start,
                                       std::min<size_t>(kMetadataPieceSize, info.size() - start));
    }
    std::vector<uint8_t> fetched() {
        RuntimeLock lock(*runtime);
        return runtime->metadata_fetched && runtime->metadata ? *runtime->metadata
                                                              : std::vector<uint8_t>{};
    }
};

ExchangeRun run_extended(Swarm& swarm, const std::vector<uint8_t>& input) {
    MemoryStream stream(input);
    auto result = exchange_over(stream, swarm, true);
    return {std::move(result), stream.written()};
}

TEST(PeerSessionMetadata, FetchesTheDictionaryAndNeverAPieceWhileAwaitingIt) {
    MagnetSwarm swarm;
    std::vector<uint8_t> input = unchoke();
    append(input, remote_extensions(int64_t(swarm.info.size())));
    append(input, metadata_data(0, swarm.info.size(), swarm.info_piece(0)));
    append(input, metadata_data(1, swarm.info.size(), swarm.info_piece(1)));
    auto run = run_extended(swarm, input);
    EXPECT_EQ(swarm.fetched(), swarm.info);
    EXPECT_EQ(metadata_sent(run.written),
              (std::vector<std::string>{"d8:msg_typei0e5:piecei0ee", "d8:msg_typei0e5:piecei1ee"}));
    const auto sent = messages_in(run.written);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().id, 20);  // our extension handshake first
    EXPECT_EQ(sent.front().payload[0], 0);
    // The placeholder digests are never downloaded against, so nobody is struck.
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Sent& m) { return m.id == 6; }));
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
    EXPECT_TRUE(swarm.peers().empty());
}

TEST(PeerSessionMetadata, HostilePeers) {
    MagnetSwarm model;
    const size_t size = model.info.size();
    auto corrupt = std::vector<uint8_t>(model.info_piece(1).begin(), model.info_piece(1).end());
    corrupt[3] ^= 0xFF;
    const std::vector<uint8_t> short_piece(model.info_piece(0).begin(),
                                           model.info_piece(0).end() - 1);
    std::vector<uint8_t> long_piece(model.info_piece(0).begin(), model.info_piece(0).end());
    long_piece.push_back(0);
    struct Case {
        const char* what;
        std::optional<int64_t> announced;
        uint64_t size_already_used;  // by another peer; 0 when none
        std::vector<std::vector<uint8_t>> answers;
        size_t requests;
        bool bad_metadata;  // the session ends BadMetadata
        bool single_source_next;
    };
    const std::vector<Case> cases = {
        {"size 0", 0, 0, {}, 0, false, false},
        {"size above 16 MiB", int64_t(kMaxMetadataSize) + 1, 0, {}, 0, false, false},
        {"no size", std::nullopt, 0, {}, 0, false, false},
        {"another size than the first peer's", int64_t(size), size + 1, {}, 0, false, false},
        {"wrong assembled hash",
         int64_t(size),
         0,
         {metadata_data(0, size, model.info_piece(0)), metadata_data(1, size, corrupt)},
         3,  // then the next attempt, from this peer alone
         false,
         true},
        {"piece index out of range",
         int64_t(size),
         0,
         {metadata_data(7, size, model.info_piece(1))},
         1,
         false,
         false},
        {"short piece", int64_t(size), 0, {metadata_data(0, size, short_piece)}, 1, true, false},
        {"long piece", int64_t(size), 0, {metadata_data(0, size, long_piece)}, 1, true, false},
        {"reject", int64_t(size), 0, {metadata_message(2, 0)}, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MagnetSwarm swarm;
        if (c.size_already_used != 0) {
            RuntimeLock lock(*swarm.runtime);
            metadata_offer(swarm.runtime->metadata_fetch, MetadataPeer{999999, "198.51.100.99:1"},
                           int64_t(c.size_already_used));
        }
        std::vector<uint8_t> input = remote_extensions(c.announced);
        for (const auto& answer : c.answers) append(input, answer);
        auto run = run_extended(swarm, input);
        EXPECT_TRUE(swarm.fetched().empty());
        EXPECT_EQ(metadata_sent(run.written).size(), c.requests);
        ASSERT_TRUE(run.result.has_value());
        EXPECT_EQ(*run.result == SessionEnd::BadMetadata, c.bad_metadata);
        RuntimeLock lock(*swarm.runtime);
        EXPECT_EQ(swarm.runtime->metadata_fetch.single_source, c.single_source_next);
        // Whatever the session was asked is askable again once it ended.
        for (const auto& slot : swarm.runtime->metadata_fetch.slots) EXPECT_EQ(slot.asked_of, 0u);
    }
}

TEST(PeerSessionMetadata, ServesItsDictionaryAndRejectsTheRest) {
    MagnetSwarm with;
    {
        RuntimeLock lock(*with.runtime);
        with.runtime->awaiting_metadata = false;
        with.runtime->metadata = std::make_shared<const std::vector<uint8_t>>(with.info);
    }
    std::vector<uint8_t> input = metadata_message(0, 0);  // before its handshake: no id to answer
    append(input, remote_extensions(std::nullopt));
    append(input, metadata_message(0, 1));
    append(input, metadata_message(0, 2));
    auto run = run_extended(with, input);
    const auto sent = messages_in(run.written);
    ASSERT_FALSE(sent.empty());
    const std::string ours(sent.front().payload.begin() + 1, sent.front().payload.end());
    EXPECT_NE(ours.find("13:metadata_sizei" + std::to_string(with.info.size()) + "e"),
              std::string::npos);
    const auto answers = metadata_sent(run.written);
    ASSERT_EQ(answers.size(), 2u);
    const std::string head =
        "d8:msg_typei1e5:piecei1e10:total_sizei" + std::to_string(with.info.size()) + "ee";
    EXPECT_EQ(answers[0], head + std::string(with.info_piece(1).begin(), with.info_piece(1).end()));
    EXPECT_EQ(answers[1], "d8:msg_typei2e5:piecei2ee");

    MagnetSwarm without;  // awaiting its own: rejects
    input = remote_extensions(std::nullopt);
    append(input, metadata_message(0, 0));
    run = run_extended(without, input);
    EXPECT_EQ(metadata_sent(run.written), (std::vector<std::string>{"d8:msg_typei2e5:piecei0ee"}));
}

}  // namespace
}  // namespace velmora
