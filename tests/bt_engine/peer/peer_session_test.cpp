#include "bt_engine/peer/peer_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/wire/extension_wire.hpp"
#include "common/sha1.hpp"
#include "testing/engine_settings.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

#include "peer_test_fixtures.hpp"

namespace velmora {
namespace {

using namespace peer_test;
using namespace std::chrono_literals;

// ---- Handshake over a socket ----

TEST_F(PeerSessionTest, OtherInfoHashIsDroppedBeforeAnythingElseIsSent) {
    Swarm swarm;
    bool sent_more = true;
    InfoHashBytes other{};
    other.fill(0x11);
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, other));
        uint8_t byte = 0;
        sent_more = s.read_exact(&byte, 1, 3s);
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SessionError::InfoHashMismatch);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_FALSE(sent_more);
}

TEST_F(PeerSessionTest, NonBitTorrentReplyAndRefusedConnection) {
    Swarm swarm;
    {
        FakePeer peer([&](SocketStream& s) {
            Handshake theirs{};
            ASSERT_TRUE(s.read_exact(theirs.data(), theirs.size(), 3s));
            Handshake reply = build_handshake(swarm.item.info_hash_bytes, remote_id());
            reply[3] = 'X';
            s.write_all(reply, 3s);
        });
        auto result =
            run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SessionError::NotBitTorrent);
    }
    {
        FakePeer peer([&](SocketStream& s) {
            Handshake theirs{};
            s.read_exact(theirs.data(), theirs.size(), 3s);  // then close without a reply
        });
        auto result =
            run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SessionError::HandshakeReceiveFailed);
    }
    // Nothing listens on port 1 of loopback.
    auto result = run_peer_session(swarm.item, *swarm.runtime, SocketAddress::v4(127, 0, 0, 1, 1),
                                   make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SessionError::ConnectTimeout);
}

// Reserved bytes are not examined; an unchoke follows the handshake (no
// bitfield: nothing is held yet), interested follows the remote's bitfield;
// after each verified piece the next is fetched at once although the seeder
// sends nothing but blocks.
TEST_F(PeerSessionTest, SilentSeederWithZeroReservedGivesEveryPieceInOneSession) {
    Swarm swarm;
    std::vector<uint8_t> first_messages;
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes, 0));
        std::array<uint8_t, 5> greeting{};
        ASSERT_TRUE(s.read_exact(greeting.data(), greeting.size(), 3s));
        first_messages.assign(greeting.begin(), greeting.end());
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        ASSERT_TRUE(s.read_exact(greeting.data(), greeting.size(), 3s));
        first_messages.insert(first_messages.end(), greeting.begin(), greeting.end());
        serve_blocks(s, swarm);
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(first_messages, (std::vector<uint8_t>{0, 0, 0, 1, 1, 0, 0, 0, 1, 2}));
    // With every piece in, nothing more is wanted from this peer.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SessionEnd::NothingWanted);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    EXPECT_EQ(swarm.downloaded(), kTotal);
    auto read = read_piece(swarm.item.save_dir, kTotal, swarm.item.files, 0, kTotal);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, swarm.payload);
    EXPECT_TRUE(swarm.peers().empty());  // the session's row left with it
}

// ---- The task ----

TEST_F(PeerSessionTest, TaskSkipsLoopbackUnlessAllowed) {
    for (bool allowed : {false, true}) {
        Swarm swarm;
        // The swarm allows loopback peers; a client's guards do not.
        if (!allowed) {
            TaskSettings guarded = *swarm.runtime->settings;
            guarded.guards = AddressGuards{};
            swarm.runtime->settings = std::make_shared<const TaskSettings>(guarded);
        }
        FakePeer peer(
            [&](SocketStream& s) {
                if (!answer_handshake(s, swarm.item.info_hash_bytes)) return;
                s.write_all(unchoke(), 3s);
                serve_blocks(s, swarm);
            },
            allowed ? 5s : 1500ms);
        swarm.runtime->candidates.add(peer.address(), SteadyClock::now());
        std::thread task([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
        if (allowed) {
            for (int i = 0; i < 500 && swarm.downloaded() < kTotal; ++i)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(peer.connections(), allowed ? 1 : 0);
        swarm.set_status(TorrentStatus::Paused);
        task.join();
        // A loopback address the guards refuse is forgotten untried.
        if (!allowed) {
            EXPECT_TRUE(swarm.runtime->candidates.empty());
        }
        EXPECT_EQ(swarm.downloaded(), allowed ? kTotal : 0u);
    }
}

TEST_F(PeerSessionTest, TaskTakesAddressesInOrderAndEndsWhenStopped) {
    Swarm swarm;
    std::vector<int> order;
    std::mutex order_mutex;
    auto peer_that_hands_over = [&](int n) {
        return [&, n](SocketStream& s) {
            {
                std::lock_guard lock(order_mutex);
                order.push_back(n);
            }
            answer_handshake(s, swarm.item.info_hash_bytes);
        };
    };
    FakePeer first(peer_that_hands_over(1));
    FakePeer second(peer_that_hands_over(2));
    swarm.runtime->candidates.add(first.address(), SteadyClock::now());
    swarm.runtime->candidates.add(second.address(), SteadyClock::now());
    std::thread task([&] { peer_task(swarm.item, swarm.runtime, 3, 0); });
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 1);
    swarm.set_status(TorrentStatus::Completed);
    task.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// ---- Connection limits ----

// Answers the handshake as peer `id`, then reads until our side closes.
FakePeer::Script hold_open_as(const Swarm& swarm, uint8_t id, std::atomic<int>& live,
                              std::atomic<int>& most) {
    return [&swarm, id, &live, &most](SocketStream& s) {
        Handshake theirs{};
        if (!s.read_exact(theirs.data(), theirs.size(), 3s)) return;
        PeerId peer_id = remote_id();
        peer_id[19] = id;
        if (!s.write_all(build_handshake(swarm.item.info_hash_bytes, peer_id), 3s)) return;
        const int now_live = ++live;
        for (int seen = most.load();
             now_live > seen && !most.compare_exchange_weak(seen, now_live);) {
        }
        for (int n = 0; n < 400 && read_message(s, 3s); ++n) {
        }
        --live;
    };
}

TEST_F(PeerSessionTest, OutgoingSessionsStopAtTheTorrentsAndTheProcesssLimits) {
    struct Case {
        const char* name;
        size_t process_limit;        // 0: no process limit
        size_t torrent_connections;  // taken already (incoming sessions)
    };
    const Case cases[] = {
        {"process", 2, 0},
        {"torrent", 0, kMaxTorrentConnections - 2},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        PeerSessionTimings timings = short_timings();
        timings.exchange.nothing_wanted = 20s;  // the sessions stay while the test looks
        swarm.use_timings(timings);
        if (c.process_limit > 0)
            swarm.runtime->connection_limits = std::make_shared<ConnectionLimits>(c.process_limit);
        swarm.runtime->connections = c.torrent_connections;
        std::atomic<int> live{0};
        std::atomic<int> most{0};
        FakePeer a(hold_open_as(swarm, 1, live, most));
        FakePeer b(hold_open_as(swarm, 2, live, most));
        FakePeer third(hold_open_as(swarm, 3, live, most), 1500ms);
        for (const FakePeer* peer : {&a, &b, &third})
            swarm.runtime->candidates.add(peer->address(), SteadyClock::now());
        std::vector<std::thread> tasks;
        tasks.reserve(3);
        for (int n = 0; n < 3; ++n)
            tasks.emplace_back([&, n] { peer_task(swarm.item, swarm.runtime, n, 0); });
        EXPECT_TRUE(testing::wait_until([&] { return live == 2; }, 5s)) << c.name;
        EXPECT_EQ(third.connections(), 0) << c.name;  // its accept gave up meanwhile
        swarm.set_status(TorrentStatus::Paused);
        for (auto& task : tasks) task.join();
        EXPECT_EQ(most.load(), 2) << c.name;
        EXPECT_EQ(swarm.runtime->connections, c.torrent_connections) << c.name;
        if (c.process_limit > 0) {
            EXPECT_EQ(swarm.runtime->connection_limits->open_count(), 0u) << c.name;
        }
    }
}

TEST_F(PeerSessionTest, ASecondConnectionWithAConnectedPeerIdIsClosedAfterItsHandshake) {
    Swarm swarm;
    PeerSessionTimings timings = short_timings();
    timings.exchange.nothing_wanted = 20s;
    swarm.use_timings(timings);
    std::atomic<bool> first_greeted{false};
    bool second_greeted = true;
    FakePeer first([&](SocketStream& s) {
        if (!answer_handshake(s, swarm.item.info_hash_bytes)) return;
        first_greeted = read_message(s, 3s).has_value();  // our unchoke
        for (int n = 0; n < 400 && read_message(s, 3s); ++n) {
        }
    });
    FakePeer second([&](SocketStream& s) {
        // Same peer id as the first, answered once the first session runs.
        (void)testing::wait_until([&] { return first_greeted.load(); }, 3s);
        if (!answer_handshake(s, swarm.item.info_hash_bytes)) return;
        second_greeted = read_message(s, 3s).has_value();
    });
    swarm.runtime->candidates.add(first.address(), SteadyClock::now());
    swarm.runtime->candidates.add(second.address(), SteadyClock::now());
    std::thread one([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
    std::thread two([&] { peer_task(swarm.item, swarm.runtime, 1, 0); });
    EXPECT_EQ(second.connections(), 1);
    EXPECT_TRUE(first_greeted);
    EXPECT_FALSE(second_greeted);
    swarm.set_status(TorrentStatus::Paused);
    one.join();
    two.join();
    EXPECT_EQ(first.connections(), 1);
    EXPECT_TRUE(swarm.runtime->remote_peer_ids.empty());
}

// ---- Candidates ----

TEST(PeerCandidates, OnlyFaultlessEndsPutTheAddressBack) {
    struct Case {
        SessionResult end;
        bool back;
    };
    const Case cases[] = {
        {SessionEnd::PeerClosed, true},
        {SessionEnd::NothingWanted, true},
        {SessionEnd::ChokedTooLong, true},
        {SessionEnd::TorrentStopped, false},
        {SessionEnd::BadPiece, false},
        {fail(SessionError::ConnectTimeout), false},
        {fail(SessionError::InfoHashMismatch), false},
        {fail(SessionError::BlockTimeout), false},
    };
    for (const Case& c : cases) EXPECT_EQ(session_ended_cleanly(c.end), c.back);
}

TEST_F(PeerSessionTest, TaskPutsAPeerThatClosedBackInTheQueue) {
    Swarm swarm;
    FakePeer peer([&](SocketStream& s) { answer_handshake(s, swarm.item.info_hash_bytes); });
    const auto start = SteadyClock::now();
    swarm.runtime->candidates.add(peer.address(), start);
    std::thread task([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
    EXPECT_EQ(peer.connections(), 1);
    // The peer closed after its handshake: a clean end, so the address is
    // due back after the delay (an hour here), not at once.
    bool back = false;
    bool due_now = true;
    for (int i = 0; i < 300 && !back; ++i) {
        std::this_thread::sleep_for(10ms);
        RuntimeLock lock(*swarm.runtime);
        back = swarm.runtime->candidates.due_count(start + 2h) == 1;
        due_now = swarm.runtime->candidates.due_count(SteadyClock::now()) == 1;
    }
    swarm.set_status(TorrentStatus::Paused);
    task.join();
    EXPECT_TRUE(back);
    EXPECT_FALSE(due_now);
    EXPECT_EQ(swarm.runtime->connections, 0u);
}

}  // namespace
}  // namespace velmora
