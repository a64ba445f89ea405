#include "bencode/bencode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

// The span borrows the text, which must outlive it. A temporary string passed inside a
// bencode_decode call is fine, since it lives until the full expression ends.
std::span<const uint8_t> as_span(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies byte for byte, so embedded NULs and 0xff survive; a negative char converts to the same
// bit pattern.
Bytes b(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

BencodeValue integer(int64_t n) {
    return BencodeValue{n};
}
BencodeValue bytes(std::string_view text) {
    return BencodeValue{b(text)};
}

using enum BencodeError;

BencodeFailure fault(BencodeError kind) {
    return {kind, 0, {}};
}
BencodeFailure token(uint8_t byte) {
    return {InvalidToken, byte, {}};
}
BencodeFailure parse_error(std::string text) {
    return {IntegerParse, 0, std::move(text)};
}

// ---- Values that decode, and what they decode to ----

struct GoodCase {
    std::string input;
    BencodeValue expected;
};

TEST(BencodeDecode, AcceptsWellFormedValues) {
    BencodeDict cow_spam;
    cow_spam[b("cow")] = bytes("moo");
    cow_spam[b("spam")] = bytes("eggs");
    // A repeated key is accepted and the later value replaces the earlier one: a=x, then a=y
    // leaves y.
    BencodeDict last_wins;
    last_wins[b("a")] = bytes("y");
    // Leniency is part of the contract here: leading zeros, a plus sign and "-0" are accepted, and
    // bytes after the first complete value are ignored. The binary case passes its length, 5,
    // because a NUL would otherwise end the literal; its last ':' is payload, as the declared
    // length of 3 decides where the string stops.
    const GoodCase cases[] = {
        {"i42e", integer(42)},
        {"i-0e", integer(0)},
        {"i+7e", integer(7)},
        {"i00e", integer(0)},
        {"i007e", integer(7)},
        {"i-42e", integer(-42)},
        {"i9223372036854775807e", integer(INT64_MAX)},
        {"i-9223372036854775808e", integer(INT64_MIN)},
        {"0:", bytes("")},
        {"4:spam", bytes("spam")},
        {"03:abc", bytes("abc")},
        {std::string("3:\0\xff:", 5), BencodeValue{Bytes{0, 0xff, ':'}}},
        {"le", BencodeValue{BencodeList{}}},
        {"de", BencodeValue{BencodeDict{}}},
        {"li1e4:spame", BencodeValue{BencodeList{integer(1), bytes("spam")}}},
        {"d3:cow3:moo4:spam4:eggse", BencodeValue{cow_spam}},
        {"d1:a1:x1:a1:ye", BencodeValue{last_wins}},
        {"i1eGARBAGE", integer(1)},
        {"1:xtrailing", bytes("x")},
    };
    for (const auto& c : cases) {
        auto decoded = bencode_decode(as_span(c.input));
        // The streamed part runs only when the assertion fails, so error() isn't called on a
        // successful result.
        ASSERT_TRUE(decoded.has_value()) << c.input << ": " << decoded.error();
        EXPECT_EQ(decoded->value, c.expected) << c.input;
        // None of these inputs has a top-level info key.
        EXPECT_FALSE(decoded->info_span_found) << c.input;
    }
}

// ---- Malformed input and the failure each gives ----

struct BadCase {
    std::string input;
    BencodeFailure failure;
};

TEST(BencodeDecode, RefusesMalformedInputWithItsKind) {
    const BadCase cases[] = {
        // integers
        {"ie", parse_error("")},
        {"i-e", parse_error("-")},
        {"i+e", parse_error("+")},
        {"i1.5e", parse_error("1.5")},
        {"i12xe", parse_error("12x")},
        {"i--1e", parse_error("--1")},
        {"i 1e", parse_error(" 1")},
        {"i9223372036854775808e", parse_error("9223372036854775808")},
        {"i-9223372036854775809e", parse_error("-9223372036854775809")},
        {"i99999999999999999999999e", parse_error("99999999999999999999999")},
        {"i\xef\xbc\x91"
         "e",
         parse_error("\xef\xbc\x91")},  // valid UTF-8, not ASCII digits
        {"i\xff"
         "e",
         fault(IntegerNotUtf8)},
        {"i123", fault(UnclosedInteger)},
        {"i", fault(UnclosedInteger)},
        // byte strings
        {"5:spam", fault(PastEnd)},
        {"4spam", fault(LengthNonDigit)},
        {"12", fault(LengthNoColon)},
        {"1", fault(LengthNoColon)},
        {"18446744073709551616:x", fault(LengthTooLong)},
        {"99999999999999999999999999x",
         fault(LengthNonDigit)},  // the scan fails before the number is judged
        {"18446744073709551615:x", fault(LengthOverflow)},
        {"18446744073709551595:x", fault(LengthOverflow)},  // start 21 + length = 2^64
        {"18446744073709551594:x", fault(PastEnd)},         // start 21 + length = 2^64 - 1
        {"9999999999:abc", fault(PastEnd)},
        // structure
        {"", fault(UnexpectedEnd)},
        {"x", token('x')},
        {"\xff", token(0xff)},
        {"-1", token('-')},
        {"e", token('e')},
        {"l", fault(UnclosedList)},
        {"li1e", fault(UnclosedList)},
        {"d", fault(UnclosedDict)},
        {"d1:a", fault(UnexpectedEnd)},
        {"d1:ai1e", fault(UnclosedDict)},
        {"di1e1:xe", fault(LengthNonDigit)},
        {"d:1:xe", fault(LengthTooLong)},
        {"d1:ax", token('x')},
        {"lx", token('x')},
        {"d1:a5:xe", fault(PastEnd)},
    };
    for (const auto& c : cases) {
        auto decoded = bencode_decode(as_span(c.input));
        ASSERT_FALSE(decoded.has_value()) << c.input;
        EXPECT_EQ(decoded.error(), c.failure) << c.input;
    }
}

// The input has spam before cow, the output cow before spam: re-encoding a decoded value need not
// reproduce the original bytes.
TEST(BencodeDecode, DictionaryKeysSortBytewiseAndReencodeCanonically) {
    auto decoded = bencode_decode(as_span("d4:spam1:a3:cow1:be"));
    ASSERT_TRUE(decoded.has_value());
    Bytes encoded = bencode_encode(decoded->value);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), "d3:cow1:b4:spam1:ae");

    // Unsigned byte order: 0xff after 'z'; a prefix before the longer key.
    auto mixed =
        bencode_decode(as_span("d1:\xff"
                               "i1e1:zi2e2:zai3e1:Ai4ee"));
    ASSERT_TRUE(mixed.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : mixed->value.as_dict())
        keys.emplace_back(key.begin(), key.end());
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "z", "za", "\xff"}));
}

// ---- Hardening limits ----

std::string nested_lists(size_t count) {
    // For a count of 3 this gives "llleee": each list holds the next, and the innermost is empty.
    return std::string(count, 'l') + std::string(count, 'e');
}

// Yields count + 1 values, because the enclosing list is a value too.
std::string list_of_integers(size_t count) {
    std::string out = "l";
    for (size_t i = 0; i < count; ++i) out += "i0e";
    return out + "e";
}

TEST(BencodeDecode, NestingDepthIsBoundedAt32) {
    EXPECT_TRUE(bencode_decode(as_span(nested_lists(33))).has_value());
    auto too_deep = bencode_decode(as_span(nested_lists(34)));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind, TooDeep);
    // Depth is judged before the end of the data: 34 unclosed lists.
    auto open = bencode_decode(as_span(std::string(34, 'l')));
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().kind, TooDeep);
    // 33 unclosed lists reach the end where the 34th value would begin.
    auto open_ok_depth = bencode_decode(as_span(std::string(33, 'l')));
    ASSERT_FALSE(open_ok_depth.has_value());
    EXPECT_EQ(open_ok_depth.error().kind, UnclosedList);
    // Dictionaries count the same way.
    std::string dicts;
    for (int i = 0; i < 33; ++i) dicts += "d1:k";
    dicts += "i1e" + std::string(33, 'e');
    auto deep_dicts = bencode_decode(as_span(dicts));
    ASSERT_FALSE(deep_dicts.has_value());
    EXPECT_EQ(deep_dicts.error().kind, TooDeep);
}

TEST(BencodeDecode, ValueCountIsBoundedAt100000) {
    auto full = bencode_decode(as_span(list_of_integers(99999)));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->value.as_list().size(), 99999u);
    auto over = bencode_decode(as_span(list_of_integers(100000)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, TooManyValues);
    // The count is judged before the end of the data: a dictionary whose
    // 100001st value would begin where the input ends.
    auto dict_of = [](int pairs) {
        std::string doc = "d";
        for (int i = 0; i < pairs; ++i) {
            std::string key = std::to_string(100000 + i);
            doc += std::to_string(key.size()) + ":" + key + "i0e";
        }
        return doc + "1:z";
    };
    auto at_end = bencode_decode(as_span(dict_of(99998)));
    ASSERT_FALSE(at_end.has_value());
    EXPECT_EQ(at_end.error().kind, UnexpectedEnd);
    auto count_first = bencode_decode(as_span(dict_of(99999)));
    ASSERT_FALSE(count_first.has_value());
    EXPECT_EQ(count_first.error().kind, TooManyValues);
}

TEST(BencodeDecode, DictionaryKeysAreNotCounted) {
    // 1 dict + 99999 values under distinct keys = 100000 values.
    std::string doc = "d";
    // If keys counted, the total would be 1 + 2 * 99999 = 199999 and the document would be
    // refused. Distinct keys matter as well, since duplicates would merge and shrink the final
    // size.
    for (int i = 0; i < 99999; ++i) {
        std::string key = std::to_string(100000 + i);
        doc += std::to_string(key.size()) + ":" + key + "i0e";
    }
    doc += "e";
    auto decoded = bencode_decode(as_span(doc));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->value.as_dict().size(), 99999u);
}

// ---- Info span ----

struct SpanCase {
    std::string input;
    bool found;
    // Byte offsets into the input, end exclusive, covering the info value with its own delimiters
    // but not its key. In "d4:infoi5ee" the 'd' and "4:info" take bytes 0 to 6, so "i5e" spans 7
    // to 10.
    size_t start;
    size_t end;
};

TEST(BencodeDecode, ReportsSpanOfTopLevelInfoOnly) {
    const SpanCase cases[] = {
        {"d4:infod4:name1:aee", true, 7, 18},    {"d1:ad4:infod4:name1:aeee", false, 0, 0},
        {"ld4:infod4:name1:aeee", false, 0, 0},  {"d4:infoi5ee", true, 7, 10},
        {"d4:info1:x4:info2:yye", true, 16, 20},  // a later info key overwrites the span
        {"d4:infod4:infoi1eee", true, 7, 18},     // the nested info key does not count
        {"d5:info_i1ee", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto decoded = bencode_decode(as_span(c.input));
        ASSERT_TRUE(decoded.has_value()) << c.input;
        EXPECT_EQ(decoded->info_span_found, c.found) << c.input;
        // The zeros in the not-found cases are fillers; offsets are compared only when a span was
        // reported.
        if (c.found) {
            EXPECT_EQ(decoded->info_start, c.start) << c.input;
            EXPECT_EQ(decoded->info_end, c.end) << c.input;
        }
    }
}

// ---- Writer ----

TEST(BencodeEncode, WritesCanonicalBytesThatDecodeToTheSameValue) {
    // Both dictionaries are filled out of key order (z before a, info before announce), so the
    // expected text also proves that the writer sorts at each level.
    BencodeDict inner;
    inner[b("z")] = integer(-12);
    inner[b("a")] = BencodeValue{BencodeList{bytes(""), integer(0), integer(INT64_MIN)}};
    BencodeDict root;
    root[b("info")] = BencodeValue{inner};
    root[b("announce")] = bytes("udp://198.51.100.7:1337/announce");
    BencodeValue value{root};
    Bytes encoded = bencode_encode(value);
    EXPECT_EQ(
        std::string(encoded.begin(), encoded.end()),
        "d8:announce32:udp://198.51.100.7:1337/announce4:infod1:al0:i0ei-9223372036854775808ee1:zi-"
        "12eee");
    auto decoded = bencode_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value, value);
    // Encoding is stable: decoding the output and encoding it again gives identical bytes.
    EXPECT_EQ(bencode_encode(decoded->value), encoded);
}

// ---- Accessors ----

TEST(BencodeDict, AccessorsReturnOnlyTheMatchingVariant) {
    auto decoded =
        bencode_decode(as_span("d1:ai5e1:bi-1e1:c3:abc1:d2:\xc3\x28"
                               "1:eleee"));
    ASSERT_TRUE(decoded.has_value());
    const auto& dict = decoded->value.as_dict();
    EXPECT_EQ(dict_get_u64(dict, "a"), 5u);
    // A negative integer is refused, not wrapped round to a huge unsigned number.
    EXPECT_EQ(dict_get_u64(dict, "b"), std::nullopt);
    EXPECT_EQ(dict_get_u64(dict, "c"), std::nullopt);
    EXPECT_EQ(dict_get_u64(dict, "missing"), std::nullopt);
    EXPECT_EQ(dict_get_bytes(dict, "c"), b("abc"));
    EXPECT_EQ(dict_get_bytes(dict, "a"), std::nullopt);
    EXPECT_EQ(dict_get_string(dict, "c"), "abc");
    // 0xc3 opens a two-byte sequence, but 0x28 can't continue it. The lone lead byte becomes
    // U+FFFD (ef bf bd) and the '(' is kept.
    EXPECT_EQ(dict_get_string(dict, "d"), "\xef\xbf\xbd(");
    EXPECT_EQ(dict_get_string(dict, "e"), std::nullopt);
    ASSERT_NE(dict_get(dict, "e"), nullptr);
    EXPECT_TRUE(dict_get(dict, "e")->is_list());
    EXPECT_EQ(dict_get(dict, "x"), nullptr);
}

// ---- Percent-encoding ----

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
    // Encoding works on bytes, not characters: a two-byte UTF-8 letter becomes two escapes, with
    // uppercase hex digits. A slash is escaped too.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/\xc3\xbc", "a%20b%2F%C3%BC"},
        {"AZaz09-._~", "AZaz09-._~"},
        {":&%?=+#", "%3A%26%25%3F%3D%2B%23"},
        {std::string("\0\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_encode(std::string_view(input)), expected);
        // Text and byte-span arguments must give the same result.
        EXPECT_EQ(percent_encode(as_span(input)), expected);
    }
}

}  // namespace
}  // namespace velmora
