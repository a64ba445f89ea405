// Outgoing connections under each encryption policy against a remote that
// speaks plaintext only: how many attempts, which succeed, and what is
// remembered for the next connection.
#include "bt_engine/peer/peer_connect.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testing/engine_settings.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Accepts connections until none came for 500 ms (at most 4): answers a
// plaintext handshake with its own and closes; closes anything else at once.
class PlaintextOnlyPeer {
  public:
    explicit PlaintextOnlyPeer(const InfoHashBytes& info_hash) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, info_hash] {
            for (int n = 0; n < 4; ++n) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (::poll(&p, 1, n == 0 ? 5000 : 500) <= 0) return;
                SocketStream s(
                    ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                ++connections_;
                Handshake theirs{};
                if (!s.read_exact(theirs.data(), 20, 3s)) continue;
                if (theirs[0] != 19 ||
                    std::memcmp(theirs.data() + 1, "BitTorrent protocol", 19) != 0)
                    continue;
                if (!s.read_exact(theirs.data() + 20, 48, 3s)) continue;
                PeerId id{};
                std::memcpy(id.data(), "-TR3000-abcdefghijkl", 20);
                (void)s.write_all(build_handshake(info_hash, id), 3s);
            }
        });
    }
    ~PlaintextOnlyPeer() {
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

TEST(PeerConnect, PlaintextOnlyRemoteUnderEachPolicy) {
    using P = EncryptionPolicy;
    struct Case {
        const char* what;
        P policy;
        bool connected;
        int attempts;
        int attempts_next_time;
    };
    const Case cases[] = {
        {"require: refused, no retry", P::RequireMsePe, false, 1, 1},
        {"prefer: one plaintext retry, remembered", P::PreferMsePe, true, 2, 1},
        {"fallback: plaintext first", P::AllowFallback, true, 1, 1},
    };
    InfoHashBytes info_hash{};
    info_hash.fill(0x5A);
    const Handshake ours = build_handshake(info_hash, make_peer_id());
    for (const Case& c : cases) {
        TorrentRuntime runtime;
        TaskSettings settings = *testing::loopback_settings();
        settings.peer.io_timeout = 2s;
        runtime.settings = std::make_shared<const TaskSettings>(settings);
        runtime.encryption = std::make_shared<PeerEncryption>(c.policy);
        const auto never = [] { return false; };
        int attempts_next_time = 0;
        {
            PlaintextOnlyPeer peer(info_hash);
            auto connection = open_peer_connection(runtime, peer.address(), info_hash, ours, never);
            EXPECT_EQ(connection.has_value(), c.connected) << c.what;
            if (connection) {
                EXPECT_FALSE(connection->encrypted()) << c.what;
            } else {
                EXPECT_EQ(connection.error(), kTextHandshakeReceiveFailed) << c.what;
            }
            EXPECT_EQ(peer.connections(), c.attempts) << c.what;

            // The same address again: a remembered form comes first.
            PlaintextOnlyPeer again(info_hash);
            const SocketAddress remembered = peer.address();
            runtime.encryption->remember(again.address(),
                                         runtime.encryption->plan(remembered).first);
            (void)open_peer_connection(runtime, again.address(), info_hash, ours, never);
            attempts_next_time = again.connections();
        }
        EXPECT_EQ(attempts_next_time, c.attempts_next_time) << c.what;
    }
}

}  // namespace
}  // namespace velmora
