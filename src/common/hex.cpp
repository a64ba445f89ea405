#include "common/hex.hpp"

namespace velmora {

namespace {

std::string hex_with(const char (&digits)[17], std::span<const uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
    return hex_with("0123456789abcdef", bytes);
}

std::string to_hex_upper(std::span<const uint8_t> bytes) {
    return hex_with("0123456789ABCDEF", bytes);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Sha1Digest> parse_hex_digest(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    Sha1Digest out{};
    for (size_t i = 0; i < 20; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        // Tested before the nibbles are combined, because a -1 would otherwise be merged into the
        // byte.
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

}  // namespace velmora
