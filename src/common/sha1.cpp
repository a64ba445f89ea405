#include "common/sha1.hpp"

#include <cstring>

namespace velmora {
namespace sha1_detail {

namespace {
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

void compress_portable(uint32_t state[5], const uint8_t* blocks, size_t block_count) {
    for (size_t b = 0; b < block_count; ++b, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], bb = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; ++i) {
            if (i >= 16) {
                w[i & 15] = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            }
            uint32_t f, k;
            if (i < 20) {
                f = (bb & c) | (~bb & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = bb ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (bb & c) | (bb & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = bb ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + w[i & 15];
            e = d;
            d = c;
            c = rotl(bb, 30);
            bb = a;
            a = t;
        }
        state[0] += a;
        state[1] += bb;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

CompressFn compress_fast() { return nullptr; }

Sha1Digest sha1_with(CompressFn compress, std::span<const uint8_t> data) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t full = data.size() / 64;
    compress(state, data.data(), full);
    uint8_t tail[128] = {};
    size_t rest = data.size() - full * 64;
    if (rest) std::memcpy(tail, data.data() + full * 64, rest);
    tail[rest] = 0x80;
    size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    compress(state, tail, tail_len / 64);
    Sha1Digest out;
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = uint8_t(state[i] >> 24);
        out[4 * i + 1] = uint8_t(state[i] >> 16);
        out[4 * i + 2] = uint8_t(state[i] >> 8);
        out[4 * i + 3] = uint8_t(state[i]);
    }
    return out;
}

}  // namespace sha1_detail

namespace {
sha1_detail::CompressFn chosen_compress() {
    static const sha1_detail::CompressFn fn = [] {
        auto fast = sha1_detail::compress_fast();
        return fast ? fast : &sha1_detail::compress_portable;
    }();
    return fn;
}
}  // namespace

Sha1Digest sha1(std::span<const uint8_t> data) {
    return sha1_detail::sha1_with(chosen_compress(), data);
}

Sha1Digest sha1(std::string_view text) {
    return sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Sha1Hasher::Sha1Hasher() : state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1Hasher::update(std::span<const uint8_t> data) {
    auto compress = chosen_compress();
    total_bytes_ += data.size();
    size_t pos = 0;
    if (block_fill_) {
        size_t take = std::min(data.size(), 64 - block_fill_);
        std::memcpy(block_.data() + block_fill_, data.data(), take);
        block_fill_ += take;
        pos = take;
        if (block_fill_ < 64) return;
        compress(state_.data(), block_.data(), 1);
        block_fill_ = 0;
    }
    size_t full = (data.size() - pos) / 64;
    compress(state_.data(), data.data() + pos, full);
    pos += full * 64;
    block_fill_ = data.size() - pos;
    if (block_fill_) std::memcpy(block_.data(), data.data() + pos, block_fill_);
}

Sha1Digest Sha1Hasher::finish() {
    auto compress = chosen_compress();
    uint8_t tail[128] = {};
    std::memcpy(tail, block_.data(), block_fill_);
    tail[block_fill_] = 0x80;
    size_t tail_len = block_fill_ + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = total_bytes_ * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    compress(state_.data(), tail, tail_len / 64);
    Sha1Digest out;
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = uint8_t(state_[i] >> 24);
        out[4 * i + 1] = uint8_t(state_[i] >> 16);
        out[4 * i + 2] = uint8_t(state_[i] >> 8);
        out[4 * i + 3] = uint8_t(state_[i]);
    }
    *this = Sha1Hasher();
    return out;
}

}  // namespace velmora
