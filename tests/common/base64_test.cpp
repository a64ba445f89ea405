#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// RFC 4648, section 10.
TEST(Base64, TestVectorsBothWays) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        std::string encoded = "x";
        append_base64(encoded, bytes_of(plain));
        EXPECT_EQ(encoded, std::string("x") + text);
        std::vector<uint8_t> decoded = {7};
        ASSERT_TRUE(decode_base64(text, decoded)) << text;
        std::vector<uint8_t> expected = {7};
        for (uint8_t b : bytes_of(plain)) expected.push_back(b);
        EXPECT_EQ(decoded, expected) << text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    std::string text;
    append_base64(text, all);
    EXPECT_EQ(text.size(), base64_length(all.size()));
    std::vector<uint8_t> back;
    ASSERT_TRUE(decode_base64(text, back));
    EXPECT_EQ(back, all);
}

// Only the one canonical text of each byte string is accepted.
TEST(Base64, RejectsTextThatIsNotCanonical) {
    for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "Zm9=", "Zh==", "Zm9vYg==Zg==", "Zm 9",
                             "Zm9\n", "Zm-_", "=Zm9", "Zm=v"}) {
        std::vector<uint8_t> out = {1, 2};
        EXPECT_FALSE(decode_base64(text, out)) << text;
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 2})) << text;
    }
}

}  // namespace
}  // namespace velmora
