// Peer sessions on the event loop: outgoing ones (connect, the plaintext or
// encrypted handshake, the exchange, the outcome in the candidate list)
// against fake peers on loopback, and the exchange driver over a socket
// pair (serving, and a pause closing the session), with the disk work
// inline or on a disk pool.
#include "bt_engine/peer/loop_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "bt_engine/peer/mse_stream.hpp"
#include "bt_engine/storage/disk_pool.hpp"
#include "bt_engine/torrent/peer_encryption.hpp"
#include "testing/wait.hpp"

#include "peer_test_fixtures.hpp"

namespace velmora {
namespace {

using namespace peer_test;
using namespace std::chrono_literals;

std::shared_ptr<EventLoop> started_loop() {
    auto made = EventLoop::create();
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    std::shared_ptr<EventLoop> loop = std::move(*made);
    loop->start();
    return loop;
}

enum class Remote : uint8_t { Plaintext, Encrypted, PlaintextOnly };

// A seeder of the swarm that speaks the handshake `remote` says; a
// plaintext-only one closes an encrypted greeting at once.
FakePeer::Script seeder(const Swarm& swarm, Remote remote) {
    return [&swarm, remote](SocketStream& s) {
        if (remote == Remote::Plaintext) {
            if (!answer_handshake(s, swarm.item.info_hash_bytes)) return;
            if (s.write_all(unchoke(), 3s)) serve_blocks(s, swarm);
            return;
        }
        std::array<uint8_t, 1> first{};
        if (!s.read_exact(first.data(), 1, 3s)) return;
        if (first[0] == 19) {
            if (remote == Remote::Encrypted) return;
            Handshake theirs{};
            theirs[0] = 19;
            if (!s.read_exact(theirs.data() + 1, theirs.size() - 1, 3s)) return;
            if (!s.write_all(build_handshake(swarm.item.info_hash_bytes, remote_id()), 3s)) return;
            if (s.write_all(unchoke(), 3s)) serve_blocks(s, swarm);
            return;
        }
        if (remote == Remote::PlaintextOnly) return;
        const InfoHashBytes info_hash = swarm.item.info_hash_bytes;
        auto finder = [info_hash](const Sha1Digest& req2) -> std::optional<Sha1Digest> {
            if (req2 == MseHandshake::req2_hash(info_hash)) return info_hash;
            return std::nullopt;
        };
        auto mse = run_mse_responder(s, first, finder, kCryptoRc4, SteadyClock::now() + 3s);
        if (!mse) return;
        MseStream stream = mse_stream(s, *mse);
        Handshake theirs{};
        if (!stream.read_exact(theirs.data(), theirs.size(), 3s)) return;
        if (!stream.write_all(build_handshake(info_hash, remote_id()), 3s)) return;
        if (stream.write_all(unchoke(), 3s)) serve_blocks(stream, swarm);
    };
}

// Accepts up to two connections (the second within 3 s of the first
// ending) and runs the seeder on each.
class TwoAcceptPeer {
  public:
    TwoAcceptPeer(const Swarm& swarm, Remote remote) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = seeder(swarm, remote)] {
            for (int n = 0; n < 2; ++n) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (::poll(&p, 1, n == 0 ? 5000 : 3000) <= 0) return;
                SocketStream stream(
                    ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                ++connections_;
                script(stream);
            }
        });
    }
    ~TwoAcceptPeer() {
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    SocketAddress address() const { return SocketAddress::v4(127, 0, 0, 1, port_); }
    int connections() {
        if (thread_.joinable()) thread_.join();
        return connections_;
    }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int connections_ = 0;
    std::thread thread_;
};

class LoopSessionTest : public PeerSessionTest {};

TEST_F(LoopSessionTest, OutgoingSessionsDownloadUnderEachEncryptionForm) {
    using P = EncryptionPolicy;
    struct Case {
        const char* what;
        P policy;
        Remote remote;
        int connections;  // attempts the remote saw
        bool pool;        // the disk work on a pool, else inline
    };
    const Case cases[] = {
        {"plaintext", P::AllowFallback, Remote::Plaintext, 1, true},
        {"encrypted", P::RequireMsePe, Remote::Encrypted, 1, false},
        {"prefer, plaintext remote: second attempt", P::PreferMsePe, Remote::PlaintextOnly, 2,
         true},
    };
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    auto pool = std::make_shared<DiskPool>();
    for (const Case& c : cases) {
        Swarm swarm;
        swarm.runtime->encryption = std::make_shared<PeerEncryption>(c.policy);
        auto item = std::make_shared<const TorrentItem>(swarm.item);
        TwoAcceptPeer peer(swarm, c.remote);
        swarm.runtime->candidates.add(peer.address(), SteadyClock::now());
        ASSERT_TRUE(open_loop_peer_session(*loop, item, swarm.runtime, 0, make_peer_id(), nullptr,
                                           c.pool ? pool : nullptr))
            << c.what;
        EXPECT_TRUE(testing::wait_until([&] { return swarm.downloaded() == kTotal; }, 10s))
            << c.what;
        EXPECT_TRUE(testing::wait_until(
            [&] {
                RuntimeLock lock(*swarm.runtime);
                return swarm.runtime->connections == 0 && swarm.runtime->writer_threads == 0;
            },
            10s))
            << c.what;
        EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified)) << c.what;
        EXPECT_EQ(peer.connections(), c.connections) << c.what;
        RuntimeLock lock(*swarm.runtime);
        EXPECT_TRUE(swarm.runtime->session_addresses.empty()) << c.what;
        EXPECT_TRUE(swarm.runtime->remote_peer_ids.empty()) << c.what;
        // A clean end: the address is back after the return delay.
        EXPECT_EQ(swarm.runtime->candidates.due_count(SteadyClock::now()), 0u) << c.what;
        EXPECT_FALSE(swarm.runtime->candidates.empty()) << c.what;
    }
    EXPECT_EQ(loop_session_count(), 0u);
}

// The exchange driver over a socket pair, with the session's end reported
// on the loop: a serving session answers and ends when the remote closes;
// a downloading one whose remote says nothing ends at the pause.
TEST_F(LoopSessionTest, ExchangeOnTheLoopServesAndEndsAtAPause) {
    struct Case {
        const char* what;
        ExchangeRole role;
        SessionEnd end;
    };
    const Case cases[] = {{"serving", ExchangeRole::Incoming, SessionEnd::PeerClosed},
                          {"paused", ExchangeRole::Outgoing, SessionEnd::TorrentStopped}};
    auto loop = started_loop();
    ASSERT_TRUE(loop);
    // Served blocks are read on the pool and answered in order.
    auto pool = std::make_shared<DiskPool>();
    for (const Case& c : cases) {
        Swarm swarm;
        if (c.role == ExchangeRole::Incoming)
            for (uint64_t i = 0; i < 3; ++i) swarm.hold(i);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LoopExchange exchange;
        exchange.runtime = swarm.runtime;
        exchange.pool = pool;
        exchange.item = std::make_shared<const TorrentItem>(swarm.item);
        exchange.setup.role = c.role;
        exchange.setup.item = exchange.item.get();
        exchange.setup.served = served_files_of(swarm.item);
        exchange.setup.peer = kPeer;
        exchange.setup.limits = swarm.runtime->settings->peer.exchange;
        std::promise<SessionResult> ended;
        exchange.done = [&](const SessionResult& end) { ended.set_value(end); };
        LoopConnection connection;
        connection.socket = SocketStream(fds[0]);
        // Bytes read with the handshakes come first: here, an unchoke.
        connection.already_read = bare_unchoke();
        loop->post([&, connection = std::make_shared<LoopConnection>(std::move(connection)),
                    exchange = std::make_shared<LoopExchange>(std::move(exchange))] {
            start_loop_exchange(*loop, std::move(*connection), std::move(*exchange));
        });
        SocketStream theirs(fds[1]);
        size_t blocks = 0;
        if (c.role == ExchangeRole::Incoming) {
            std::vector<uint8_t> asks;
            for (uint32_t i = 0; i < 3; ++i) append(asks, request(2 - i, 0, 1000));
            ASSERT_TRUE(theirs.write_all(asks, 3s));
            for (int n = 0; n < 20 && blocks < 3; ++n) {
                auto m = read_message(theirs, 3s);
                if (!m) break;
                if (m->keep_alive || m->id != 7) continue;
                auto block = parse_piece(m->payload);
                ASSERT_TRUE(block.has_value());
                EXPECT_EQ(block->index, 2 - blocks) << c.what;  // in the order asked
                const auto want = swarm.piece(block->index).first(1000);
                EXPECT_TRUE(
                    std::equal(want.begin(), want.end(), block->block.begin(), block->block.end()))
                    << c.what;
                ++blocks;
            }
            EXPECT_EQ(blocks, 3u) << c.what;
            theirs.close();
        } else {
            EXPECT_TRUE(testing::wait_until([&] { return swarm.peers().size() == 1; }, 5s));
            swarm.set_status(TorrentStatus::Paused);
        }
        auto end = ended.get_future();
        ASSERT_EQ(end.wait_for(5s), std::future_status::ready) << c.what;
        const SessionResult got = end.get();
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, c.end) << c.what;
        EXPECT_TRUE(swarm.peers().empty()) << c.what;
    }
    EXPECT_TRUE(testing::wait_until([] { return loop_session_count() == 0; }, 5s));
}

}  // namespace
}  // namespace velmora
