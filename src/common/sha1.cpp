/*
 * Computes SHA-1 digests, in one call or piece by piece. sha1 passes the data to sha1_with, while
 * Sha1Hasher keeps the chaining state, a partial block and the byte count between update calls
 * until finish pads and closes the message. Both routes use the compression function picked by
 * chosen_compress, which must update the five state words in place and accept a block count of
 * zero.
 */
#include "common/sha1.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora {
namespace sha1_detail {

namespace {
// n must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
inline uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}
// Assembling the word from single bytes gives the same result on any host byte order and needs no
// alignment.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// One round. Instead of shifting five variables each round, the caller
// rotates the argument roles: the new A lands in `e` and rotl(B, 30) in `b`,
// so the next round is called as (e, a, b, c, d). The schedule lives in a
// 16-word ring.
template <int I>
inline void step(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t* w) {
    uint32_t wi;
    if constexpr (I < 16) {
        wi = w[I];
    } else {
        // The indices are rounds I-3, I-8, I-14 and I-16 modulo 16. Round 16 reads words 13, 8, 2
        // and 0, then overwrites word 0, whose old value no later round needs.
        wi = rotl(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
        w[I & 15] = wi;
    }
    uint32_t f, k;
    if constexpr (I < 20) {
        f = (b & (c ^ d)) ^ d;  // choose, one operation shorter
        k = 0x5A827999;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
    } else if constexpr (I < 60) {
        f = (b & c) | (d & (b | c));  // majority
        k = 0x8F1BBCDC;
    } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
    }
    e += rotl(a, 5) + f + k + wi;
    b = rotl(b, 30);
}

// Five rounds bring the roles back to where they started.
template <int I>
inline void five_rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                        uint32_t* w) {
    step<I>(a, b, c, d, e, w);
    step<I + 1>(e, a, b, c, d, w);
    step<I + 2>(d, e, a, b, c, w);
    step<I + 3>(c, d, e, a, b, w);
    step<I + 4>(b, c, d, e, a, w);
}

// G runs from 0 to 15, so the comma fold calls five_rounds in order for rounds 0, 5, 10 and so on
// up to 75: 80 rounds, unrolled at compile time.
template <int... G>
inline void all_rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t* w,
                       std::integer_sequence<int, G...>) {
    (five_rounds<G * 5>(a, b, c, d, e, w), ...);
}
}  // namespace

void compress_portable(uint32_t state[5], const uint8_t* blocks, size_t block_count) {
    for (size_t n = 0; n < block_count; ++n, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        all_rounds(a, b, c, d, e, w, std::make_integer_sequence<int, 16>{});
        // Adding the working values to the state from before the block chains each block to those
        // ahead of it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

Sha1Digest sha1_with(CompressFn compress, std::span<const uint8_t> data) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t full = data.size() / 64;
    // Whole blocks are read straight from the caller's memory; only the remainder is copied, into
    // tail.
    compress(state, data.data(), full);
    uint8_t tail[128] = {};
    size_t rest = data.size() - full * 64;
    if (rest) std::memcpy(tail, data.data() + full * 64, rest);
    tail[rest] = 0x80;
    // Padding needs one 0x80 byte and eight length bytes: a rest of 55 just fills one block, while
    // 56 needs a second.
    size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(data.size()) * 8;
    // Stores the bit count big-endian in the last eight bytes: 3 bytes of data put 24 in the final
    // byte and zeros before it.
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
    // The static is initialised once, on the first call, even with several threads; a null from
    // compress_fast selects the portable version.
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
    return sha1(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Sha1Hasher::Sha1Hasher() : state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1Hasher::update(std::span<const uint8_t> data) {
    if (data.empty()) return;  // an empty span may carry a null pointer
    auto compress = chosen_compress();
    total_bytes_ += data.size();
    size_t pos = 0;
    // Completes a block left over from earlier calls first, to keep the bytes in order. With 60
    // bytes held and 10 arriving, 4 finish the block and the other 6 are buffered below.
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
    // Fewer than 64 bytes are left here, so block_fill_ stays below 64 between calls; finish
    // depends on that for the size of its tail.
    block_fill_ = data.size() - pos;
    if (block_fill_) std::memcpy(block_.data(), data.data() + pos, block_fill_);
}

// Pads the buffered remainder the way sha1_with does, then resets the object, so the next update
// begins a new message.
Sha1Digest Sha1Hasher::finish() {
    auto compress = chosen_compress();
    uint8_t tail[128] = {};
    std::memcpy(tail, block_.data(), block_fill_);
    tail[block_fill_] = 0x80;
    size_t tail_len = block_fill_ + 1 + 8 <= 64 ? 64 : 128;
    // The length covers the whole message, not just the buffered bytes, which is why update keeps
    // a running total.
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
