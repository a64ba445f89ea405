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
    EXPECT_EQ(result.error(), kTextInfoHashMismatch);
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
        EXPECT_EQ(result.error(), kTextNotBitTorrent);
    }
    {
        FakePeer peer([&](SocketStream& s) {
            Handshake theirs{};
            s.read_exact(theirs.data(), theirs.size(), 3s);  // then close without a reply
        });
        auto result =
            run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kTextHandshakeReceiveFailed);
    }
    // Nothing listens on port 1 of loopback.
    auto result = run_peer_session(swarm.item, *swarm.runtime, SocketAddress::v4(127, 0, 0, 1, 1),
                                   make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTextConnectTimeout);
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
        swarm.runtime->peer_candidates.push_back(peer.address());
        std::thread task([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
        if (allowed) {
            for (int i = 0; i < 500 && swarm.downloaded() < kTotal; ++i)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(peer.connections(), allowed ? 1 : 0);
        swarm.set_status(TorrentStatus::Paused);
        task.join();
        EXPECT_TRUE(swarm.runtime->peer_candidates.empty());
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
    swarm.runtime->peer_candidates.push_back(first.address());
    swarm.runtime->peer_candidates.push_back(second.address());
    std::thread task([&] { peer_task(swarm.item, swarm.runtime, 3, 0); });
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 1);
    swarm.set_status(TorrentStatus::Completed);
    task.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// ---- Candidates ----

TEST(PeerCandidates, CleanlyEndedAddressesComeBackAtTheEndAfterTheirDelay) {
    Swarm swarm;
    const auto a = SocketAddress::v4(198, 51, 100, 7, 6881);
    const auto b = SocketAddress::v4(198, 51, 100, 8, 6881);
    const auto c = SocketAddress::v4(198, 51, 100, 9, 6881);
    const auto now = SteadyClock::now();
    swarm.runtime->peer_candidates = {b};
    return_peer_later(*swarm.runtime, a, now + 30s);
    return_peer_later(*swarm.runtime, c, now + 40s);
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now), b);
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now + 29s), std::nullopt);
    swarm.runtime->peer_candidates = {b};
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now + 30s), b);  // a comes after b
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now + 30s), a);
    // Already queued by a tracker meanwhile: not queued twice.
    swarm.runtime->peer_candidates = {c};
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now + 41s), c);
    EXPECT_EQ(take_peer_candidate(*swarm.runtime, now + 41s), std::nullopt);
}

TEST(PeerCandidates, OnlyFaultlessEndsPutTheAddressBack) {
    struct Case {
        Result<SessionEnd> end;
        bool back;
    };
    const Case cases[] = {
        {SessionEnd::PeerClosed, true},
        {SessionEnd::NothingWanted, true},
        {SessionEnd::ChokedTooLong, true},
        {SessionEnd::TorrentStopped, false},
        {SessionEnd::BadPiece, false},
        {fail(std::string(kTextConnectTimeout)), false},
        {fail(std::string(kTextInfoHashMismatch)), false},
        {fail(std::string(kTextBlockTimeout)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(session_ended_cleanly(c.end), c.back);
}

TEST_F(PeerSessionTest, TaskPutsAPeerThatClosedBackInTheQueue) {
    Swarm swarm;
    FakePeer peer([&](SocketStream& s) { answer_handshake(s, swarm.item.info_hash_bytes); });
    swarm.runtime->peer_candidates.push_back(peer.address());
    std::thread task([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
    EXPECT_EQ(peer.connections(), 1);
    // The peer closed after its handshake: a clean end, so the address is
    // due back after the delay (an hour here).
    std::vector<SocketAddress> returning;
    for (int i = 0; i < 300 && returning.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        RuntimeLock lock(*swarm.runtime);
        for (const auto& [due, address] : swarm.runtime->returning_peers)
            returning.push_back(address);
    }
    swarm.set_status(TorrentStatus::Paused);
    task.join();
    EXPECT_EQ(returning, std::vector<SocketAddress>{peer.address()});
    EXPECT_TRUE(swarm.runtime->peer_candidates.empty());
}

}  // namespace
}  // namespace velmora
