// The one bencode reader and writer. Every input is hostile: the reader
// never trusts a declared length, bounds nesting at MAX_DEPTH and the number
// of values per document at MAX_VALUES, and reports the exact byte span of
// the top-level "info" value. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace velmora {

using Bytes = std::vector<uint8_t>;

struct BytesLess {
    using is_transparent = void;
    bool operator()(const Bytes& a, const Bytes& b) const;  // unsigned lexicographic
};

struct BencodeValue;
using BencodeList = std::vector<BencodeValue>;
using BencodeDict = std::map<Bytes, BencodeValue, BytesLess>;

struct BencodeValue {
    std::variant<int64_t, Bytes, BencodeList, BencodeDict> value;

    bool is_integer() const { return value.index() == 0; }
    bool is_bytes() const { return value.index() == 1; }
    bool is_list() const { return value.index() == 2; }
    bool is_dict() const { return value.index() == 3; }
    int64_t as_integer() const { return std::get<0>(value); }
    const Bytes& as_bytes() const { return std::get<1>(value); }
    const BencodeList& as_list() const { return std::get<2>(value); }
    const BencodeDict& as_dict() const { return std::get<3>(value); }

    bool operator==(const BencodeValue&) const = default;
};

inline constexpr size_t MAX_DEPTH = 32;
inline constexpr uint64_t MAX_VALUES = 100000;

struct DecodedBencode {
    BencodeValue value;
    bool info_span_found = false;
    size_t info_start = 0;
    size_t info_end = 0;
    size_t consumed = 0;  // bytes the value took; what follows it is not read
};

// Why the bytes are no bencode value, as the reader meets it.
enum class BencodeError : uint8_t {
    TooDeep,          // nested deeper than MAX_DEPTH
    TooManyValues,    // more than MAX_VALUES values
    UnexpectedEnd,    // the data ends where a value should begin
    InvalidToken,     // a byte that begins no value (`byte`)
    UnclosedDict,     // the data ends inside a dictionary
    UnclosedList,     // the data ends inside a list
    UnclosedInteger,  // no 'e' after an integer's 'i'
    IntegerNotUtf8,   // an integer's text is no UTF-8
    IntegerParse,     // an integer's text is no number that fits int64 (`text`)
    LengthNonDigit,   // a byte string's length holds a non-digit
    LengthNoColon,    // the data ends inside a byte string's length
    LengthTooLong,    // a byte string's length is empty or past 2^64 - 1
    LengthOverflow,   // a byte string's end lies past SIZE_MAX
    PastEnd,          // a byte string runs past the end of the data
};
struct BencodeFailure {
    BencodeError kind = BencodeError::UnexpectedEnd;
    uint8_t byte = 0;  // InvalidToken: the byte
    std::string text;  // IntegerParse: the integer's text as it stands
    bool operator==(const BencodeFailure&) const = default;
};
// The kind's name and its detail, for logs and test output (not shown).
std::ostream& operator<<(std::ostream& out, const BencodeFailure& failure);

// Reads one value at the start of data; trailing bytes are ignored.
Result<DecodedBencode, BencodeFailure> bencode_decode(std::span<const uint8_t> data);
Bytes bencode_encode(const BencodeValue& value);

// Accessors on a Dict, keyed by ASCII text such as "piece length".
const BencodeValue* dict_get(const BencodeDict& dict, std::string_view key);
std::optional<Bytes> dict_get_bytes(const BencodeDict& dict, std::string_view key);
std::optional<std::string> dict_get_string(const BencodeDict& dict,
                                           std::string_view key);  // lossy UTF-8
std::optional<uint64_t> dict_get_u64(const BencodeDict& dict, std::string_view key);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX.
std::string percent_encode(std::span<const uint8_t> bytes);
std::string percent_encode(std::string_view bytes);

}  // namespace velmora
