#include "bencode/bencode.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace velmora {

bool BytesLess::operator()(const Bytes& a, const Bytes& b) const {
    // vector<uint8_t> compares as unsigned bytes, shorter prefix first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

constexpr uint8_t kInfoKey[] = {'i', 'n', 'f', 'o'};

// One decoding context per document: a single forward pass over borrowed
// bytes. Only byte-string payloads are copied out.
class BencodeReader {
  public:
    explicit BencodeReader(std::span<const uint8_t> data)
        : begin_(data.data()), end_(data.data() + data.size()), pos_(begin_) {}

    bool read_value(size_t depth, BencodeValue& out) {
        if (depth > MAX_DEPTH) return error(BencodeError::TooDeep);
        if (++value_count_ > MAX_VALUES) return error(BencodeError::TooManyValues);
        if (pos_ >= end_) return error(BencodeError::UnexpectedEnd);
        uint8_t c = *pos_;
        switch (c) {
            case 'd':
                return read_dict(depth, out);
            case 'i': {
                int64_t n = 0;
                if (!read_integer(n)) return false;
                out.value.emplace<int64_t>(n);
                return true;
            }
            case 'l':
                return read_list(depth, out);
            default:
                if (c >= '0' && c <= '9') return read_bytes(out.value.emplace<Bytes>());
                failure_.byte = c;
                return error(BencodeError::InvalidToken);
        }
    }

    BencodeFailure& failure() { return failure_; }
    bool info_span_found() const { return info_found_; }
    size_t info_start() const { return info_start_; }
    size_t info_end() const { return info_end_; }
    size_t consumed() const { return static_cast<size_t>(pos_ - begin_); }

  private:
    bool error(BencodeError kind) {
        failure_.kind = kind;
        return false;
    }

    bool read_dict(size_t depth, BencodeValue& out) {
        ++pos_;
        auto& dict = out.value.emplace<BencodeDict>();
        for (;;) {
            if (pos_ >= end_) return error(BencodeError::UnclosedDict);
            if (*pos_ == 'e') {
                ++pos_;
                return true;
            }
            Bytes key;
            if (!read_bytes(key)) return false;
            bool is_info = depth == 0 && key.size() == sizeof kInfoKey &&
                           std::memcmp(key.data(), kInfoKey, sizeof kInfoKey) == 0;
            const uint8_t* value_start = pos_;
            BencodeValue value;
            if (!read_value(depth + 1, value)) return false;
            if (is_info) {
                info_found_ = true;
                info_start_ = size_t(value_start - begin_);
                info_end_ = size_t(pos_ - begin_);
            }
            // Keys usually arrive sorted: the end hint makes that insert O(1).
            // A repeated key takes the later value.
            dict.insert_or_assign(dict.end(), std::move(key), std::move(value));
        }
    }

    bool read_list(size_t depth, BencodeValue& out) {
        ++pos_;
        auto& list = out.value.emplace<BencodeList>();
        for (;;) {
            if (pos_ >= end_) return error(BencodeError::UnclosedList);
            if (*pos_ == 'e') {
                ++pos_;
                return true;
            }
            list.emplace_back();
            if (!read_value(depth + 1, list.back())) return false;
        }
    }

    bool read_integer(int64_t& out) {
        const uint8_t* text = pos_ + 1;
        const uint8_t* close =
            static_cast<const uint8_t*>(std::memchr(text, 'e', size_t(end_ - text)));
        if (!close) {
            pos_ = end_;
            return error(BencodeError::UnclosedInteger);
        }
        pos_ = close + 1;
        std::string_view digits(reinterpret_cast<const char*>(text), size_t(close - text));
        if (!is_valid_utf8(digits)) return error(BencodeError::IntegerNotUtf8);
        if (!parse_i64(digits, out)) {
            failure_.text = std::string(digits);
            return error(BencodeError::IntegerParse);
        }
        return true;
    }

    // Accepts one optional sign followed by at least one digit; leading zeros, "+5" and "-0" are
    // all valid. An empty text or a lone sign fails, and out is written only on success.
    static bool parse_i64(std::string_view text, int64_t& out) {
        size_t i = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        if (i == text.size()) return false;
        // Magnitude up to 2^63 so that the most negative value parses.
        const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        uint64_t magnitude = 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (c < '0' || c > '9') return false;
            uint64_t digit = uint64_t(c - '0');
            // Tests before multiplying, so the magnitude cannot pass the limit. At
            // 922337203685477580 with next digit 8, the positive limit gives (limit - 8) / 10 =
            // 922337203685477579 and the digit is refused; the negative limit is one higher, gives
            // 922337203685477580, and the digit is accepted.
            if (magnitude > (limit - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
        // The negation is done unsigned, since 2^63 has no positive int64_t form; 0 - 2^63 wraps
        // to 2^63, which converts to INT64_MIN.
        out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }

    bool read_bytes(Bytes& out) {
        if (pos_ >= end_) return error(BencodeError::LengthNoColon);
        uint64_t length = 0;
        bool too_long = false;
        const uint8_t* p = pos_;
        for (;; ++p) {
            if (p >= end_) return error(BencodeError::LengthNoColon);
            uint8_t c = *p;
            if (c == ':') break;
            if (c < '0' || c > '9') return error(BencodeError::LengthNonDigit);
            uint64_t digit = c - '0';
            if (length > (UINT64_MAX - digit) / 10) too_long = true;
            length = length * 10 + digit;
        }
        if (p == pos_ || too_long) return error(BencodeError::LengthTooLong);
        const uint8_t* start = p + 1;
        size_t start_index = size_t(start - begin_);
        if (length > SIZE_MAX - start_index) return error(BencodeError::LengthOverflow);
        // Compared with what the input holds before anything is reserved.
        if (length > size_t(end_ - start)) return error(BencodeError::PastEnd);
        out.assign(start, start + length);
        pos_ = start + length;
        return true;
    }

    const uint8_t* begin_;
    const uint8_t* end_;
    const uint8_t* pos_;
    uint64_t value_count_ = 0;
    bool info_found_ = false;
    size_t info_start_ = 0;
    size_t info_end_ = 0;
    BencodeFailure failure_;
};

void append_decimal(Bytes& out, auto number) {
    // The longest results, INT64_MIN and the largest 64-bit unsigned value, take 20 characters, so
    // the conversion cannot run out of room and ec needs no test.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.insert(out.end(), buffer, end);
}

void encode_into(Bytes& out, const BencodeValue& value);

void encode_bytes(Bytes& out, const Bytes& bytes) {
    append_decimal(out, bytes.size());
    out.push_back(':');
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The case numbers are the positions of the alternatives in BencodeValue's variant, so reordering
// those changes what is written. Dictionary entries come out in the map's BytesLess order, which
// gives sorted keys whatever order they were inserted in.
void encode_into(Bytes& out, const BencodeValue& value) {
    switch (value.value.index()) {
        case 0:
            out.push_back('i');
            append_decimal(out, value.as_integer());
            out.push_back('e');
            break;
        case 1:
            encode_bytes(out, value.as_bytes());
            break;
        case 2:
            out.push_back('l');
            for (const auto& item : value.as_list()) encode_into(out, item);
            out.push_back('e');
            break;
        default:
            out.push_back('d');
            for (const auto& [key, item] : value.as_dict()) {
                encode_bytes(out, key);
                encode_into(out, item);
            }
            out.push_back('e');
            break;
    }
}

// Exact size of the encoding, so the writer fills one allocation.
size_t encoded_size(const BencodeValue& value) {
    // Counts digits by formatting into a scratch buffer. The arithmetic below has to mirror
    // encode_into: the integer 42 is "i42e", 2 + 2 = 4 bytes, and the string "spam" is "4:spam", 1
    // + 1 + 4 = 6. A mismatch would not corrupt the output, only make the reservation too small or
    // too large.
    auto digits = [](auto n) {
        char buffer[24];
        return size_t(std::to_chars(buffer, buffer + sizeof buffer, n).ptr - buffer);
    };
    switch (value.value.index()) {
        case 0:
            return 2 + digits(value.as_integer());
        case 1:
            return digits(value.as_bytes().size()) + 1 + value.as_bytes().size();
        case 2: {
            size_t total = 2;
            for (const auto& item : value.as_list()) total += encoded_size(item);
            return total;
        }
        default: {
            size_t total = 2;
            for (const auto& [key, item] : value.as_dict())
                total += digits(key.size()) + 1 + key.size() + encoded_size(item);
            return total;
        }
    }
}

Bytes key_bytes(std::string_view key) {
    return Bytes(key.begin(), key.end());
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BencodeFailure& failure) {
    constexpr std::string_view kNames[] = {
        "TooDeep",       "TooManyValues",   "UnexpectedEnd",  "InvalidToken", "UnclosedDict",
        "UnclosedList",  "UnclosedInteger", "IntegerNotUtf8", "IntegerParse", "LengthNonDigit",
        "LengthNoColon", "LengthTooLong",   "LengthOverflow", "PastEnd",
    };
    const size_t kind = size_t(failure.kind);
    out << (kind < std::size(kNames) ? kNames[kind] : std::string_view("?"));
    if (failure.kind == BencodeError::InvalidToken)
        out << " 0x" << to_hex_upper({&failure.byte, 1});
    if (failure.kind == BencodeError::IntegerParse) out << ": " << failure.text;
    return out;
}

Result<DecodedBencode, BencodeFailure> bencode_decode(std::span<const uint8_t> data) {
    BencodeReader reader(data);
    DecodedBencode decoded;
    if (!reader.read_value(0, decoded.value)) return fail(std::move(reader.failure()));
    decoded.info_span_found = reader.info_span_found();
    decoded.info_start = reader.info_start();
    decoded.info_end = reader.info_end();
    decoded.consumed = reader.consumed();
    return decoded;
}

Bytes bencode_encode(const BencodeValue& value) {
    Bytes out;
    out.reserve(encoded_size(value));
    encode_into(out, value);
    return out;
}

// Builds a temporary Bytes key for the lookup. The returned pointer refers into dict, so it is
// valid only while the dictionary still holds that entry; a missing key gives null.
const BencodeValue* dict_get(const BencodeDict& dict, std::string_view key) {
    auto it = dict.find(key_bytes(key));
    return it == dict.end() ? nullptr : &it->second;
}

// Returns a copy, independent of the dictionary. A missing key and a value of another type both
// give nullopt, so callers cannot tell them apart.
std::optional<Bytes> dict_get_bytes(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    if (!value || !value->is_bytes()) return std::nullopt;
    return value->as_bytes();
}

std::optional<std::string> dict_get_string(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    if (!value || !value->is_bytes()) return std::nullopt;
    return lossy_utf8(std::span<const uint8_t>(value->as_bytes()));
}

std::optional<uint64_t> dict_get_u64(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    // Negative integers are rejected here because the cast below would turn -1 into
    // 18446744073709551615. Zero is a valid result.
    if (!value || !value->is_integer() || value->as_integer() < 0) return std::nullopt;
    return uint64_t(value->as_integer());
}

std::string percent_encode(std::span<const uint8_t> bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the string does not grow again. A space,
    // 0x20, becomes "%20"; the high four bits pick the first digit and the low four the second.
    out.reserve(bytes.size() * 3);
    for (uint8_t b : bytes) {
        bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(char(b));
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

std::string percent_encode(std::string_view bytes) {
    return percent_encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velmora
