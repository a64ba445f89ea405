#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {
namespace {

using namespace std::string_literals;

#define R "\xEF\xBF\xBD"  // U+FFFD

struct Case {
    std::string input;
    std::string expected;
};

// Lossy decoding: one U+FFFD per maximal invalid subsequence, that is per
// longest prefix of a well-formed sequence, or per single byte that starts none.
TEST(LossyUtf8, Table) {
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"a\0b"s, "a\0b"s},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        // Lone continuation bytes and bytes that never start a sequence.
        {"\x80", R},
        {"\x80\xBF", R R},
        {"a\xFF"
         "b",
         "a" R "b"},
        {"\xF5\xF8\xFE", R R R},
        // Truncated sequences: the valid prefix is one subsequence.
        {"\xC3", R},
        {"\xC3(", R "("},
        {"\xE2\x82", R},
        {"\xE2\x82(", R "("},
        {"\xF0\x9F\x98", R},
        {"\xF0\x9F\x98 x", R " x"},
        {"\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},
        // Second byte out of range (overlong, surrogate, past U+10FFFF):
        // the lead byte alone is the subsequence.
        {"\xC0\xAF", R R},
        {"\xC1\xBF", R R},
        {"\xE0\x80\x80", R R R},
        {"\xED\xA0\x80", R R R},
        {"\xF0\x80\x80", R R R},
        {"\xF4\x90\x80\x80", R R R R},
        // The worked example of the Unicode standard.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(std::string_view(c.input)), c.expected) << "input: " << c.input;
    }
}

TEST(LossyUtf8, SpanOverloadMatches) {
    const uint8_t bytes[] = {'o', 'k', 0xC3, 0xA9, 0xE2, 0x82};
    EXPECT_EQ(lossy_utf8(std::span<const uint8_t>(bytes)), "ok\xC3\xA9" R);
}

TEST(IsValidUtf8, Table) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("abc \xC3\xA9 \xE3\x80\x80 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    EXPECT_FALSE(is_valid_utf8("abc\xFF"));
}

TEST(DecodeUtf8At, ReportsLengthAndCodePoint) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8_at("x\xE3\x80\x80", 1, cp), 3u);
    EXPECT_EQ(cp, U'\u3000');
    EXPECT_EQ(decode_utf8_at("\xF0\x9F\x98\x80", 0, cp), 4u);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(decode_utf8_at("\xE3\x80", 0, cp), 0u);
}

TEST(AppendUtf8, EncodesEveryLength) {
    std::string out;
    for (char32_t c : {U'A', U'\u00E9', U'\u3000', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE3\x80\x80\xF0\x9F\x98\x80");
}

// Trimming: Unicode white space at both ends; invalid bytes stop it.
TEST(TrimUnicode, Table) {
    const Case cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  abc  ", "abc"},
        {" \t\n\v\f\rabc\r\n", "abc"},
        {"a b", "a b"},
        {"   ", ""},
        {"\xE3\x80\x80"
         "abc\xE3\x80\x80",
         "abc"},                                         // U+3000
        {"\xC2\x85x\xC2\x85", "x"},                      // U+0085
        {"\xC2\xA0 x \xC2\xA0", "x"},                    // U+00A0
        {"\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // U+2003, U+2028, U+202F
        {"\xE3\x80\x80\xC2\x85 \xC2\xA0", ""},
        {"\xE2\x80\x8Bx\xEF\xBB\xBF",
         "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // U+200B, U+FEFF: not white space
        // Invalid bytes are not white space and stop the trim.
        {" \xFF ", "\xFF"},
        {" \x80\xC2\xA0", "\x80"},
        {"x \x80", "x \x80"},
        {"\xA0x", "\xA0x"},
        {"\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},  // truncated U+3000
        {"x\xC2\x85\x80", "x\xC2\x85\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(IsUnicodeWhiteSpace, Table) {
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000}) {
        EXPECT_TRUE(is_unicode_white_space(c)) << uint32_t(c);
    }
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
        EXPECT_FALSE(is_unicode_white_space(c)) << uint32_t(c);
    }
}

// ASCII case mapping leaves every other byte alone.
TEST(AsciiCase, Table) {
    const Case lower[] = {
        {"", ""},
        {"ABC xyz", "abc xyz"},
        {"MiXeD123-_@[`{", "mixed123-_@[`{"},
        {"\xC3\x84\xC4\xB0", "\xC3\x84\xC4\xB0"},  // Ä, İ unchanged
        {"URN:BTIH:ABCDEF", "urn:btih:abcdef"},
    };
    for (const auto& c : lower) EXPECT_EQ(ascii_lower(c.input), c.expected) << c.input;
    EXPECT_EQ(ascii_upper("magnet:?xt=\xC3\xA9"), "MAGNET:?XT=\xC3\xA9");
}

TEST(AsciiCase, StartsWithIgnoringCase) {
    EXPECT_TRUE(starts_with_ascii_ci("MAGNET:?xt", "magnet:"));
    EXPECT_TRUE(starts_with_ascii_ci("abc", ""));
    EXPECT_FALSE(starts_with_ascii_ci("mag", "magnet:"));
    EXPECT_FALSE(
        starts_with_ascii_ci("\xC3\x84"
                             "bc",
                             "\xC3\xA4"));
}

TEST(Saturating, ClampsAtMaximum) {
    EXPECT_EQ(saturating_add(1, 2), 3u);
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
    EXPECT_EQ(saturating_add(UINT64_MAX, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(saturating_mul(1u << 20, 1u << 20), uint64_t(1) << 40);
    EXPECT_EQ(saturating_mul(uint64_t(1) << 32, uint64_t(1) << 32), UINT64_MAX);
    EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
}

#undef R

}  // namespace
}  // namespace velmora
