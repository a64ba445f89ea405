#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_engine/net/http_client.hpp"
#include "bt_engine/tracker/tracker_task.hpp"
#include "security/url_guard.hpp"
#include "testing/engine_settings.hpp"
#include "testing/fake_servers.hpp"

namespace velmora {
namespace {

using testing::FakeUdpTracker;
using testing::get_be32;
using testing::get_be64;
using testing::put_be32;
using Datagram = FakeUdpTracker::Datagram;

constexpr uint64_t kConnectionId = 0x1122334455667788ull;

Datagram connect_reply(const Datagram& request, uint32_t action = 0, uint32_t tid_delta = 0) {
    Datagram out;
    put_be32(out, action);
    put_be32(out, get_be32(request, 12) + tid_delta);
    put_be32(out, static_cast<uint32_t>(kConnectionId >> 32));
    put_be32(out, static_cast<uint32_t>(kConnectionId));
    return out;
}

Datagram announce_reply(uint32_t action, uint32_t interval, uint32_t leechers, uint32_t seeders,
                        const Datagram& peers = {}) {
    Datagram out;
    put_be32(out, action);
    put_be32(out, 0xDEADBEEF);  // not examined
    put_be32(out, interval);
    put_be32(out, leechers);
    put_be32(out, seeders);
    out.insert(out.end(), peers.begin(), peers.end());
    return out;
}

class UdpTracker : public ::testing::Test {
  protected:
    // The fakes listen on loopback: the fixture's announces run without the
    // connect-time guard; the guard tests call velmora:: ones (every guard on).
    static Result<AnnounceResult, TrackerFailure> announce(const AnnounceRequest& r) {
        return velmora::announce(r, testing::loopback_guards());
    }
    static Result<AnnounceResult, TrackerFailure> udp_announce(const AnnounceRequest& r) {
        return velmora::udp_announce(r, testing::loopback_guards());
    }

    static AnnounceRequest request_for(const std::string& url) {
        AnnounceRequest r;
        r.url = url;
        for (size_t i = 0; i < 20; ++i) {
            r.info_hash[i] = static_cast<uint8_t>(0xA0 + i);
            r.peer_id[i] = static_cast<uint8_t>('0' + i % 10);
        }
        r.port = 51413;
        r.uploaded = 7;
        r.downloaded = 8;
        r.left = 9;
        return r;
    }
    static std::string url(const FakeUdpTracker& t) {
        return "udp://127.0.0.1:" + std::to_string(t.port()) + "/announce";
    }
};

TEST_F(UdpTracker, FullExchange) {
    const Datagram peers = {198, 51,   100,  4,   0x1A, 0xE1, 127, 0, 0,
                            1,   0x1A, 0xE1, 198, 51,   100,  5,   0, 80};
    FakeUdpTracker tracker([&](const Datagram& d, int index) -> std::optional<Datagram> {
        if (index == 0) return connect_reply(d);
        return announce_reply(1, 0, 12, 34, peers);
    });
    const auto result = announce(request_for(url(tracker)));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->interval, 60u);
    EXPECT_EQ(result->leechers, 12u);
    EXPECT_EQ(result->seeders, 34u);
    ASSERT_EQ(result->peers.size(), 2u);
    EXPECT_EQ(result->peers[0].to_string(), "198.51.100.4:6881");
    EXPECT_EQ(result->peers[1].to_string(), "198.51.100.5:80");
    ASSERT_TRUE(result->self_address.has_value());
    EXPECT_EQ(result->self_address->to_string(), "127.0.0.1:51413");

    const auto received = tracker.received();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(received[0].size(), 16u);
    EXPECT_EQ(get_be64(received[0], 0), 0x41727101980ull);
    EXPECT_EQ(get_be32(received[0], 8), 0u);
    ASSERT_EQ(received[1].size(), 98u);
    EXPECT_EQ(get_be64(received[1], 0), kConnectionId);
    EXPECT_EQ(get_be32(received[1], 8), 1u);
    EXPECT_EQ(get_be32(received[1], 12), get_be32(received[0], 12));  // one id per exchange
    EXPECT_EQ(received[1][16], 0xA0);
    EXPECT_EQ(get_be64(received[1], 56), 8u);
    EXPECT_EQ(get_be64(received[1], 64), 9u);
    EXPECT_EQ(get_be64(received[1], 72), 7u);
    EXPECT_EQ(get_be32(received[1], 92), 50u);
    EXPECT_EQ(received[1][96] * 256 + received[1][97], 51413);
}

TEST_F(UdpTracker, TransactionIdChangesBetweenExchangesWhileTheKeyStays) {
    FakeUdpTracker tracker([&](const Datagram& d, int index) -> std::optional<Datagram> {
        if (index % 2 == 0) return connect_reply(d);
        return announce_reply(1, 1800, 0, 0);
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp_announce(request_for(url(tracker))).has_value());
    const auto r = tracker.received();
    ASSERT_EQ(r.size(), 6u);
    const uint32_t t0 = get_be32(r[0], 12), t1 = get_be32(r[2], 12), t2 = get_be32(r[4], 12);
    EXPECT_FALSE(t0 == t1 && t1 == t2);  // random: three equal draws are all but impossible
    EXPECT_EQ(get_be32(r[1], 88), get_be32(r[3], 88));
    EXPECT_EQ(get_be32(r[3], 88), get_be32(r[5], 88));
}

TEST_F(UdpTracker, ConnectResponseFailures) {
    struct Case {
        const char* what;
        std::function<Datagram(const Datagram&)> reply;
        TrackerError kind;
    };
    const Case cases[] = {
        {"other transaction id", [](const Datagram& d) { return connect_reply(d, 0, 1); },
         TrackerError::UdpConnectMismatch},
        {"error action", [](const Datagram& d) { return connect_reply(d, 3); },
         TrackerError::UdpConnectMismatch},
        {"15 bytes",
         [](const Datagram& d) {
             auto r = connect_reply(d);
             r.pop_back();
             return r;
         },
         TrackerError::UdpConnectShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUdpTracker tracker(
            [&](const Datagram& d, int) -> std::optional<Datagram> { return c.reply(d); });
        EXPECT_EQ(udp_announce(request_for(url(tracker))).error().kind, c.kind);
        EXPECT_EQ(tracker.received().size(), 1u);  // no announce after a bad connect answer
    }
}

TEST_F(UdpTracker, AnnounceResponseFailures) {
    struct Case {
        const char* what;
        Datagram reply;
        TrackerError kind;
    };
    Datagram error_short = {0, 0, 0, 3, 0, 0, 0, 0};
    error_short.resize(8 + 11, 'e');
    Datagram error_long = error_short;
    error_long.resize(8 + 12, 'e');
    const Case cases[] = {
        {"19 bytes", Datagram(19, 0), TrackerError::UdpAnnounceShort},
        {"error action, 11 bytes of text", error_short, TrackerError::UdpAnnounceShort},
        {"error action, 12 bytes of text", error_long, TrackerError::UdpAnnounceError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeUdpTracker tracker([&](const Datagram& d, int index) -> std::optional<Datagram> {
            if (index == 0) return connect_reply(d);
            return c.reply;
        });
        EXPECT_EQ(udp_announce(request_for(url(tracker))).error().kind, c.kind);
    }
    FakeUdpTracker exact([&](const Datagram& d, int index) -> std::optional<Datagram> {
        if (index == 0) return connect_reply(d);
        return announce_reply(1, 1800, 1, 2);
    });
    const auto ok = udp_announce(request_for(url(exact)));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->interval, 1800u);
    EXPECT_TRUE(ok->peers.empty());
}

TEST_F(UdpTracker, SilentTrackerTimesOutOnConnect) {
    FakeUdpTracker tracker(
        [](const Datagram&, int) -> std::optional<Datagram> { return std::nullopt; });
    EXPECT_EQ(udp_announce(request_for(url(tracker))).error().kind,
              TrackerError::UdpConnectTimeout);
}

TEST_F(UdpTracker, SilentTrackerTimesOutOnAnnounce) {
    FakeUdpTracker tracker([](const Datagram& d, int index) -> std::optional<Datagram> {
        if (index == 0) return connect_reply(d);
        return std::nullopt;
    });
    EXPECT_EQ(udp_announce(request_for(url(tracker))).error().kind,
              TrackerError::UdpAnnounceTimeout);
}

TEST_F(UdpTracker, UrlAndResolutionFailures) {
    const std::pair<const char*, TrackerError> cases[] = {
        {"Udp://198.51.100.7:6969/announce", TrackerError::UdpBadUrl},
        {"uDP://198.51.100.7:6969", TrackerError::UdpBadUrl},
        {"udp://198.51.100.7/announce", TrackerError::UdpResolveFailed},
        {"udp://198.51.100.7:/announce", TrackerError::UdpResolveFailed},
        {"udp://198.51.100.7:65536/announce", TrackerError::UdpResolveFailed},
        {"udp://198.51.100.7:99999999999999999999/announce", TrackerError::UdpResolveFailed},
        {"udp://198.51.100.7:6x69/announce", TrackerError::UdpResolveFailed},
        {"udp://:6969/announce", TrackerError::UdpResolveFailed},
        {"udp://[::1:6969/announce", TrackerError::UdpResolveFailed},
    };
    for (const auto& [u, kind] : cases) {
        SCOPED_TRACE(u);
        EXPECT_EQ(announce(request_for(u)).error().kind, kind);
    }
}

TEST_F(UdpTracker, UpperCaseSchemeIsAccepted) {
    FakeUdpTracker tracker([&](const Datagram& d, int index) -> std::optional<Datagram> {
        if (index == 0) return connect_reply(d);
        return announce_reply(1, 900, 0, 0);
    });
    const auto r =
        announce(request_for(" UDP://127.0.0.1:" + std::to_string(tracker.port()) + " "));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->interval, 900u);
}

TEST_F(UdpTracker, GuardRefusesATrackerOnLoopback) {
    FakeUdpTracker tracker(
        [](const Datagram& d, int) -> std::optional<Datagram> { return connect_reply(d); });
    EXPECT_EQ(velmora::udp_announce(request_for(url(tracker))).error().kind,
              TrackerError::UdpConnectFailed);
    EXPECT_TRUE(tracker.received().empty());
    FakeUdpTracker tracker6(
        [](const Datagram& d, int) -> std::optional<Datagram> { return connect_reply(d); }, "::1");
    if (tracker6.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(velmora::udp_announce(request_for("udp://[::1]:" + std::to_string(tracker6.port())))
                  .error()
                  .kind,
              TrackerError::UdpConnectFailed);
    EXPECT_TRUE(tracker6.received().empty());
}

TEST_F(UdpTracker, TrackerOverIpv6ListsPeersInTheLongForm) {
    // 2001:db8::4 port 6881, then ::1 (dropped) port 6881.
    Datagram peers = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x1A, 0xE1};
    const Datagram loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1A, 0xE1};
    peers.insert(peers.end(), loopback.begin(), loopback.end());
    FakeUdpTracker tracker(
        [&](const Datagram& d, int index) -> std::optional<Datagram> {
            if (index == 0) return connect_reply(d);
            return announce_reply(1, 900, 1, 2, peers);
        },
        "::1");
    if (tracker.port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    const auto result =
        udp_announce(request_for("udp://[::1]:" + std::to_string(tracker.port()) + "/announce"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->seeders, 2u);
    EXPECT_EQ(result->peers,
              std::vector<SocketAddress>{*SocketAddress::parse("2001:db8::4", 6881)});
    ASSERT_TRUE(result->self_address);
    EXPECT_EQ(*result->self_address, *SocketAddress::parse("::1", 51413));
}

}  // namespace
}  // namespace velmora

// What a tracker's name resolved to decides the family asked, and the
// connect-time guard judges the address chosen. This machine's resolver
// knows no name with only IPv6 addresses, so the choice is tested here on
// resolved lists; udp_announce runs exactly this on getaddrinfo's answer.
TEST(UdpTrackerAddress, ANameWithOnlyIpv6AddressesIsAskedOverIpv6BehindTheGuard) {
    auto at = [](const char* ip) { return *velmora::SocketAddress::parse(ip, 0); };
    struct Case {
        std::vector<velmora::SocketAddress> resolved;
        const char* chosen;  // nullptr: none
        bool blocked;
    };
    const Case cases[] = {
        {{at("2001:db8::5")}, "[2001:db8::5]:6969", false},
        {{at("2001:db8::5"), at("198.51.100.5")}, "198.51.100.5:6969", false},
        {{at("2001:db8::5"), at("2001:db8::6")}, "[2001:db8::5]:6969", false},
        {{at("::1")}, "[::1]:6969", true},
        {{at("fe80::1")}, "[fe80::1]:6969", true},
        {{at("fd00::1")}, "[fd00::1]:6969", true},
        {{at("::ffff:127.0.0.1")}, "[::ffff:127.0.0.1]:6969", true},
        {{at("::")}, "[::]:6969", true},
        {{}, nullptr, false},
    };
    for (const Case& c : cases) {
        auto chosen = velmora::udp_tracker_address(c.resolved, 6969);
        ASSERT_EQ(chosen.has_value(), c.chosen != nullptr);
        if (!chosen) continue;
        EXPECT_EQ(chosen->to_string(), c.chosen);
        sockaddr_storage address{};
        chosen->to_sockaddr(address);
        EXPECT_EQ(velmora::is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&address)),
                  c.blocked)
            << c.chosen;
    }
}
