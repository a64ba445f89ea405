#include "common/base64.hpp"

#include <array>

namespace velmora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kValues = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[uint8_t(kAlphabet[i])] = int8_t(i);
    return table;
}();

}  // namespace

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
    const size_t old = out.size();
    out.resize_and_overwrite(old + base64_length(bytes.size()), [&](char* base, size_t size) {
        char* p = base + old;
        size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            const uint32_t v =
                uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
            *p++ = kAlphabet[v >> 18];
            *p++ = kAlphabet[(v >> 12) & 63];
            *p++ = kAlphabet[(v >> 6) & 63];
            *p++ = kAlphabet[v & 63];
        }
        if (const size_t rest = bytes.size() - i; rest > 0) {
            uint32_t v = uint32_t(bytes[i]) << 16;
            if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
            *p++ = kAlphabet[v >> 18];
            *p++ = kAlphabet[(v >> 12) & 63];
            *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
            *p++ = '=';
        }
        return size;
    });
}

bool decode_base64(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 4 != 0) return false;
    const size_t old = out.size();
    out.reserve(old + text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t pad = last ? size_t(text[i + 3] == '=') + size_t(text[i + 2] == '=') : 0;
        if (pad == 1 && text[i + 2] == '=') {
            out.resize(old);
            return false;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < 4 - pad; ++k) {
            const int8_t digit = kValues[uint8_t(text[i + k])];
            if (digit < 0) {
                out.resize(old);
                return false;
            }
            v = v << 6 | uint32_t(digit);
        }
        v <<= 6 * pad;
        // Bits the padding leaves unused must be zero, so each byte string
        // has exactly one text.
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
            out.resize(old);
            return false;
        }
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return true;
}

}  // namespace velmora
