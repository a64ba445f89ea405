#include "bt_engine/wire/pex_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

std::span<const uint8_t> payload_of(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(6);  // length, 20, id
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(PexWire, RoundTripsPeersOfBothFamiliesWithTheirFlags) {
    const std::vector<PexPeer> added = {
        {SocketAddress::v4(198, 51, 100, 7, 6881), kPexFlagSeed | kPexFlagReachable},
        {*SocketAddress::parse("2001:db8::5", 51413), kPexFlagEncryption},
        {SocketAddress::v4(203, 0, 113, 9, 1), 0},
    };
    const std::vector<SocketAddress> dropped = {SocketAddress::v4(198, 51, 100, 8, 6882),
                                                *SocketAddress::parse("2001:db8::6", 6883)};
    const std::vector<uint8_t> message = build_pex_message(7, added, dropped);
    ASSERT_GE(message.size(), 6u);
    EXPECT_EQ(message[4], 20);
    EXPECT_EQ(message[5], 7);
    const auto parsed = parse_pex_message(payload_of(message));
    ASSERT_TRUE(parsed);
    // IPv4 entries come first.
    const std::vector<PexPeer> expected = {added[0], added[2], added[1]};
    EXPECT_EQ(parsed->added, expected);
    EXPECT_EQ(parsed->dropped, dropped);
}

TEST(PexWire, SendsAtMostFiftyAndTakesAtMostAHundred) {
    std::vector<PexPeer> many;
    for (uint16_t i = 1; i <= 120; ++i) many.push_back({SocketAddress::v4(198, 51, 100, 1, i), 0});
    const auto sent = parse_pex_message(payload_of(build_pex_message(1, many, {})));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->added.size(), kMaxPexAddedSent);

    std::string compact;
    for (int i = 0; i < 101; ++i) compact += std::string("\xC6\x33\x64\x01\x1A\xE1", 6);
    const std::string body = "d5:added" + std::to_string(compact.size()) + ":" + compact + "e";
    EXPECT_FALSE(parse_pex_message(bytes_of(body)));
}

// Hostile or sloppy messages: what is well formed is kept, the rest skipped.
TEST(PexWire, SkipsMalformedEntries) {
    struct Case {
        const char* name;
        std::string body;
        size_t added;
        size_t dropped;
    };
    const std::string one_v4("\xC6\x33\x64\x01\x1A\xE1", 6);
    const std::string port_zero("\xC6\x33\x64\x02\x00\x00", 6);
    const Case cases[] = {
        {"not a dictionary", "li1ee", 0, 0},
        {"empty", "de", 0, 0},
        {"length not whole entries", "d5:added7:" + one_v4 + "xe", 0, 0},
        {"port 0 skipped", "d5:added12:" + one_v4 + port_zero + "e", 1, 0},
        {"flags of another length ignored", "d5:added6:" + one_v4 + "7:added.f2:abe", 1, 0},
        {"added given as an integer", "d5:addedi5e7:dropped6:" + one_v4 + "e", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_pex_message(bytes_of(c.body));
        if (std::string_view(c.name) == "not a dictionary") {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->added.size(), c.added);
        EXPECT_EQ(parsed->dropped.size(), c.dropped);
        for (const PexPeer& peer : parsed->added) EXPECT_EQ(peer.flags, 0);
    }
}

}  // namespace
}  // namespace velmora
