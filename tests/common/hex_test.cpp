/*
 * Pins down the hex helpers: to_hex from bytes to text, hex_value for one character, and
 * parse_hex_digest from 40 characters to 20 bytes. Parsed digests go back through to_hex, so a
 * digest must survive the round trip, and upper or mixed case must give the same bytes as lower
 * case.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(Hex, ToHexIsLowerCaseHighNibbleFirst) {
    EXPECT_EQ(to_hex({}), "");
    const std::vector<uint8_t> bytes = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
    EXPECT_EQ(to_hex(bytes), "000fa5ff10");
}

TEST(Hex, HexValueTable) {
    // The -1 rows hug the accepted ranges: '/' and ':' around the digits, '@' and 'G' around A-F,
    // '`' and 'g' around a-f.
    const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                          {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'/', -1},
                                          {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
    for (auto [c, value] : cases) EXPECT_EQ(hex_value(c), value) << int(c);
}

TEST(Hex, ParseDigestAcceptsEitherCase) {
    const std::string lower = "a9993e364706816aba3e25717850c26c9cd0d89d";
    auto parsed = parse_hex_digest(lower);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0], 0xA9);
    EXPECT_EQ((*parsed)[19], 0x9D);
    EXPECT_EQ(to_hex(*parsed), lower);
    auto upper = parse_hex_digest("A9993E364706816ABA3E25717850C26C9CD0D89D");
    ASSERT_TRUE(upper);
    EXPECT_EQ(*upper, *parsed);
    auto mixed = parse_hex_digest("A9993e364706816aba3e25717850c26c9cd0D89d");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, *parsed);
}

TEST(Hex, ParseDigestRejectsWrongLengthOrCharacters) {
    const std::string good = "a9993e364706816aba3e25717850c26c9cd0d89d";
    // The entries with g, a space or 0x are still 40 characters long, so their length alone cannot
    // reject them.
    const std::string bad[] = {
        "",
        good.substr(0, 39),
        good + "0",
        "g9993e364706816aba3e25717850c26c9cd0d89d",
        "a9993e364706816aba3e25717850c26c9cd0d89 ",
        " a9993e364706816aba3e25717850c26c9cd0d89",
        "0xa9993e364706816aba3e25717850c26c9cd0d8",
        std::string(32, 'a'),  // a base32 info hash is not hex
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_hex_digest(text)) << text;
}

}  // namespace
}  // namespace velmora
