#include "bt_engine/wire/tracker_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> group(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return {a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Compact peer lists ----

TEST(CompactPeers, DropsLoopbackUnspecifiedAndPortZeroKeepsPrivateAndDuplicates) {
    const auto input =
        concat({group(127, 0, 0, 1, 6881), group(0, 0, 0, 0, 6881), group(10, 0, 0, 1, 0),
                group(10, 0, 0, 1, 6881), group(198, 51, 100, 7, 51413), group(10, 0, 0, 1, 6881)});
    const auto peers = parse_compact_peers(input);
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].to_string(), "10.0.0.1:6881");
    EXPECT_EQ(peers[1].to_string(), "198.51.100.7:51413");
    EXPECT_EQ(peers[2], peers[0]);
}

TEST(CompactPeers, ThirteenBytesYieldTwoGroupsAndIgnoreTheLastByte) {
    auto input = concat({group(198, 51, 100, 2, 1), group(198, 51, 100, 3, 65535)});
    input.push_back(0xFF);
    const auto peers = parse_compact_peers(input);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1].to_string(), "198.51.100.3:65535");
    EXPECT_TRUE(parse_compact_peers(std::vector<uint8_t>(5, 1)).empty());
}

std::vector<uint8_t> group6(std::string_view address, uint16_t port) {
    const auto parsed = SocketAddress::parse(address, port);
    std::vector<uint8_t> out(parsed->ip.begin(), parsed->ip.end());
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    return out;
}

TEST(CompactPeers, Ipv6DropsWhatTheIpv4FormDropsAndItsOwnLoopback) {
    auto input = concat({group6("::1", 6881), group6("::", 6881), group6("::ffff:127.0.0.1", 6881),
                         group6("::ffff:0.0.0.0", 6881), group6("2001:db8::7", 0),
                         group6("2001:db8::7", 51413), group6("::ffff:198.51.100.7", 6881)});
    input.push_back(0xFF);  // a stray byte is ignored
    const auto peers = parse_compact_peers6(input);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].to_string(), "[2001:db8::7]:51413");
    EXPECT_TRUE(peers[1].is_v6);
}

// ---- HTTP tracker bodies ----

struct BodyCase {
    const char* body;
    uint32_t seeders;
    uint32_t leechers;
    uint32_t interval;
    size_t peers;
};

TEST(HttpTrackerBody, FieldsFollowTheTable) {
    const BodyCase cases[] = {
        {"d8:completei5e10:incompletei7e8:intervali900ee", 5, 7, 900, 0},
        {"d8:intervali30ee", 0, 0, 60, 0},
        {"d8:intervali0ee", 0, 0, 60, 0},
        {"d8:intervali60ee", 0, 0, 60, 0},
        {"d8:intervali61ee", 0, 0, 61, 0},
        {"d8:intervali-5ee", 0, 0, 1800, 0},
        {"de", 0, 0, 1800, 0},
        {"d8:interval3:900e", 0, 0, 1800, 0},
        {"d8:completei-3e10:incompletei-1ee", 0, 0, 1800, 0},
        // Low 32 bits of large values (2^32 + 5 seeders; interval 2^32 + 100).
        {"d8:completei4294967301e8:intervali4294967396ee", 5, 0, 100, 0},
        {"d8:complete1:5e10:incompleteli1eee", 0, 0, 1800, 0},
        {"d14:failure reason6:denied8:intervali10ee", 0, 0, 60, 0},
        {"d14:failure reason6:deniede", 0, 0, 1800, 0},
        {"d5:peers12:\xC6\x33\x64\x02\x1A\xE1\x7F\x01\x01\x01\x1A\xE1"
         "e",
         0, 0, 1800, 1},
        {"d5:peersld2:ip12:198.51.100.24:porti6881eeee", 0, 0, 1800, 0},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.body);
        const auto result = parse_http_tracker_body(bytes_of(c.body));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->seeders, c.seeders);
        EXPECT_EQ(result->leechers, c.leechers);
        EXPECT_EQ(result->interval, c.interval);
        EXPECT_EQ(result->peers.size(), c.peers);
    }
}

TEST(HttpTrackerBody, Ipv6PeersFollowTheIpv4Ones) {
    const std::vector<uint8_t> body =
        concat({bytes_of("d5:peers6:"), group(198, 51, 100, 2, 6881), bytes_of("6:peers636:"),
                group6("2001:db8::5", 6881), group6("::1", 6881), bytes_of("e")});
    const auto result = parse_http_tracker_body(body);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->peers.size(), 2u);
    EXPECT_EQ(result->peers[0].to_string(), "198.51.100.2:6881");
    EXPECT_EQ(result->peers[1].to_string(), "[2001:db8::5]:6881");
}

TEST(HttpTrackerBody, FailuresCarryTheirKinds) {
    EXPECT_EQ(parse_http_tracker_body({}).error().kind, TrackerError::EmptyBody);
    EXPECT_EQ(parse_http_tracker_body(bytes_of("li1ee")).error().kind, TrackerError::NotDictionary);
    EXPECT_EQ(parse_http_tracker_body(bytes_of("i5e")).error().kind, TrackerError::NotDictionary);
    const auto bad = bytes_of("d8:interval");
    EXPECT_EQ(parse_http_tracker_body(bad).error(),
              (TrackerFailure{TrackerError::Malformed, bencode_decode(bad).error()}));
}

// ---- Announce URL ----

TEST(HttpAnnounceUrl, EncodesBytesAndPicksTheSeparator) {
    AnnounceRequest request;
    request.info_hash.fill('a');
    request.info_hash[0] = 0x20;
    request.info_hash[1] = 0x7E;
    request.info_hash[2] = 0xAB;
    request.peer_id.fill('1');
    request.port = 6881;
    request.uploaded = 0;
    request.downloaded = 18446744073709551615ull;
    request.left = 42;
    const std::string query =
        "info_hash=%20~%AB" + std::string(17, 'a') + "&peer_id=" + std::string(20, '1') +
        "&port=6881&uploaded=0&downloaded=18446744073709551615&left=42&compact=1&numwant=50";
    EXPECT_EQ(build_http_announce_url("http://t.example/announce", request),
              "http://t.example/announce?" + query);
    EXPECT_EQ(build_http_announce_url("http://t.example/a?key=1", request),
              "http://t.example/a?key=1&" + query);
}

TEST(HttpAnnounceUrl, CarriesTheEventAndNumwant) {
    AnnounceRequest request;
    request.numwant = 200;
    const std::pair<AnnounceEvent, std::string> cases[] = {
        {AnnounceEvent::None, "&compact=1&numwant=200"},
        {AnnounceEvent::Started, "&compact=1&numwant=200&event=started"},
        {AnnounceEvent::Completed, "&compact=1&numwant=200&event=completed"},
        {AnnounceEvent::Stopped, "&compact=1&numwant=200&event=stopped"},
    };
    for (const auto& [event, tail] : cases) {
        request.event = event;
        const std::string url = build_http_announce_url("http://t.example/a", request);
        EXPECT_TRUE(url.ends_with(tail)) << url;
    }
}

TEST(HttpTrackerBody, MinIntervalIsReadWhenItIsACount) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"d12:min intervali120ee", 120},
        {"d12:min intervali-1ee", 0},
        {"d12:min interval2:60e", 0},
        {"d8:intervali900ee", 0},
        {"d12:min intervali99999999999ee", UINT32_MAX},
    };
    for (const auto& [body, min_interval] : cases) {
        const auto result = parse_http_tracker_body(bytes_of(body));
        ASSERT_TRUE(result.has_value()) << body;
        EXPECT_EQ(result->min_interval, min_interval) << body;
    }
}

// ---- UDP datagrams ----

TEST(UdpWire, ConnectRequestLayout) {
    const auto d = build_udp_connect_request(0xA1B2C3D4);
    const std::array<uint8_t, 16> expected = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80,
                                              0,    0,    0,    0,    0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(d, expected);
}

TEST(UdpWire, ConnectResponseChecks) {
    std::vector<uint8_t> ok = {0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(parse_udp_connect_response(ok, 0xA1B2C3D4).value(), 0x0102030405060708ull);
    EXPECT_EQ(parse_udp_connect_response(ok, 0xA1B2C3D5).error().kind,
              TrackerError::UdpConnectMismatch);
    auto wrong_action = ok;
    wrong_action[3] = 3;
    EXPECT_EQ(parse_udp_connect_response(wrong_action, 0xA1B2C3D4).error().kind,
              TrackerError::UdpConnectMismatch);
    EXPECT_EQ(parse_udp_connect_response(std::span(ok).first(15), 0xA1B2C3D4).error().kind,
              TrackerError::UdpConnectShort);
}

TEST(UdpWire, AnnounceRequestLayout) {
    AnnounceRequest request;
    for (size_t i = 0; i < 20; ++i) {
        request.info_hash[i] = static_cast<uint8_t>(i);
        request.peer_id[i] = static_cast<uint8_t>(100 + i);
    }
    request.downloaded = 0x0102030405060708ull;
    request.left = 9;
    request.uploaded = 10;
    request.port = 0xC8D5;
    const auto d = build_udp_announce_request(0x1122334455667788ull, 7, 0xCAFEBABE, request);
    const std::vector<uint8_t> v(d.begin(), d.end());
    auto u32 = [&](size_t at) {
        return (uint32_t{v[at]} << 24) | (uint32_t{v[at + 1]} << 16) | (uint32_t{v[at + 2]} << 8) |
               v[at + 3];
    };
    EXPECT_EQ(u32(0), 0x11223344u);
    EXPECT_EQ(u32(4), 0x55667788u);
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(12), 7u);
    EXPECT_TRUE(std::equal(request.info_hash.begin(), request.info_hash.end(), v.begin() + 16));
    EXPECT_TRUE(std::equal(request.peer_id.begin(), request.peer_id.end(), v.begin() + 36));
    EXPECT_EQ(u32(56), 0x01020304u);
    EXPECT_EQ(u32(60), 0x05060708u);
    EXPECT_EQ(u32(68), 9u);
    EXPECT_EQ(u32(76), 10u);
    EXPECT_EQ(u32(80), 0u);
    EXPECT_EQ(u32(84), 0u);
    EXPECT_EQ(u32(88), 0xCAFEBABEu);
    EXPECT_EQ(u32(92), 50u);
    EXPECT_EQ(v[96], 0xC8);
    EXPECT_EQ(v[97], 0xD5);

    request.event = AnnounceEvent::Started;
    request.numwant = 200;
    const auto started = build_udp_announce_request(1, 7, 0xCAFEBABE, request);
    EXPECT_EQ(started[83], 2);  // event: started
    EXPECT_EQ(started[95], 200);
}

TEST(UdpWire, AnnounceResponseSizesActionsAndInterval) {
    std::vector<uint8_t> twenty = {0, 0, 0, 1, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2};
    auto r = parse_udp_announce_response(twenty);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->interval, 60u);
    EXPECT_EQ(r->leechers, 4u);
    EXPECT_EQ(r->seeders, 2u);
    EXPECT_TRUE(r->peers.empty());

    auto with_peers = twenty;
    with_peers[10] = 0x07;
    with_peers[11] = 0x08;  // interval 1800
    const auto peer = group(198, 51, 100, 9, 6881);
    with_peers.insert(with_peers.end(), peer.begin(), peer.end());
    with_peers.push_back(1);  // a stray byte is ignored
    r = parse_udp_announce_response(with_peers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->interval, 1800u);
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].to_string(), "198.51.100.9:6881");

    // Over IPv6 the same answer lists 18-byte peers.
    auto over_ipv6 = twenty;
    const auto peer6 = group6("2001:db8::9", 6881);
    over_ipv6.insert(over_ipv6.end(), peer6.begin(), peer6.end());
    r = parse_udp_announce_response(over_ipv6, true);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].to_string(), "[2001:db8::9]:6881");

    // A tracker error (action 3): 8 header bytes and n bytes of message.
    std::vector<uint8_t> error = {0, 0, 0, 3, 9, 9, 9, 9};
    error.resize(8 + 11, 'x');
    EXPECT_EQ(parse_udp_announce_response(error).error().kind, TrackerError::UdpAnnounceShort);
    error.resize(8 + 12, 'x');
    EXPECT_EQ(parse_udp_announce_response(error).error().kind, TrackerError::UdpAnnounceError);
}

}  // namespace
}  // namespace velmora
