// Outgoing connections under each encryption policy against a remote that
// speaks plaintext only: how many attempts, which succeed, and what is
// remembered for the next connection.
#include "bt_engine/peer/peer_connect.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "peer_test_fixtures.hpp"
#include "testing/engine_settings.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using peer_test::FakePeer;
using peer_test::remote_id;

// Accepts connections until none came for 500 ms (at most 4): answers a
// plaintext handshake with its own and closes; closes anything else at once.
class PlaintextOnlyPeer : public FakePeer {
  public:
    explicit PlaintextOnlyPeer(const InfoHashBytes& info_hash)
        : FakePeer(
              [info_hash](SocketStream& s) {
                  Handshake theirs{};
                  if (!s.read_exact(theirs.data(), 20, 3s)) return;
                  if (theirs[0] != 19 ||
                      std::memcmp(theirs.data() + 1, "BitTorrent protocol", 19) != 0)
                      return;
                  if (!s.read_exact(theirs.data() + 20, 48, 3s)) return;
                  (void)s.write_all(build_handshake(info_hash, remote_id()), 3s);
              },
              5s, 4) {}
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
                EXPECT_EQ(connection.error(), SessionError::HandshakeReceiveFailed) << c.what;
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
