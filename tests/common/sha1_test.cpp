/*
 * Checks SHA-1 against known digests and then against itself. The known vectors run through the
 * portable compressor, the fast one, the one-shot calls and the streaming hasher; random data then
 * compares these paths, with the portable result as the reference. Tests that need the fast
 * compressor ask compress_fast first and skip when it returns null.
 */
#include "common/sha1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/hex.hpp"

namespace velmora {
namespace {

using sha1_detail::CompressFn;

// The span borrows the string's storage, so the string must outlive it. A temporary lasts until
// the end of the full expression, which is enough for a call such as update(bytes_of("abc")).
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string hex(const Sha1Digest& d) {
    return to_hex(d);
}

// Feeds the data in a repeating pattern of uneven chunk sizes, so that
// chunks straddle, fill and skip whole 64-byte blocks.
Sha1Digest hash_in_chunks(std::span<const uint8_t> data) {
    static constexpr size_t pattern[] = {1, 7, 63, 64, 65, 0, 3, 128, 200, 55};
    Sha1Hasher hasher;
    size_t pos = 0;
    // Empty data never enters the loop, so finish runs without any update. The index advances even
    // when the pattern yields 0, so an empty chunk cannot stall the loop.
    for (size_t i = 0; pos < data.size(); ++i) {
        // The last chunk is cut to what remains: 10 bytes go in as 1, 7 and 2.
        size_t take = std::min(pattern[i % std::size(pattern)], data.size() - pos);
        hasher.update(data.subspan(pos, take));
        pos += take;
    }
    return hasher.finish();
}

struct KnownVector {
    const char* label;
    std::string input;
    const char* digest;
};

std::vector<KnownVector> known_vectors() {
    std::string test4;
    for (int i = 0; i < 80; ++i) test4 += "01234567";  // 64 bytes, ten times
    return {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"rfc3174 test4", test4, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
    };
}

// Published digests of FIPS 180-1 and RFC 3174, through every path.

TEST(Sha1, KnownVectorsPortable) {
    for (const auto& v : known_vectors()) {
        EXPECT_EQ(hex(sha1_detail::sha1_with(&sha1_detail::compress_portable, bytes_of(v.input))),
                  v.digest)
            << v.label;
    }
}

TEST(Sha1, KnownVectorsFast) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    for (const auto& v : known_vectors()) {
        EXPECT_EQ(hex(sha1_detail::sha1_with(fast, bytes_of(v.input))), v.digest) << v.label;
    }
}

TEST(Sha1, KnownVectorsOneShotAndStreaming) {
    for (const auto& v : known_vectors()) {
        EXPECT_EQ(hex(sha1(v.input)), v.digest) << v.label;
        EXPECT_EQ(hex(sha1(bytes_of(v.input))), v.digest) << v.label;
        EXPECT_EQ(hex(hash_in_chunks(bytes_of(v.input))), v.digest) << v.label;
    }
}

TEST(Sha1, HasherStartsOverAfterFinish) {
    Sha1Hasher hasher;
    hasher.update(bytes_of("garbage that must not leak into the next digest"));
    // The digest is dropped on purpose; what matters is that finish returns the hasher to its
    // starting state.
    hasher.finish();
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hex(hasher.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Nothing was added since the previous finish, so this is the digest of empty input.
    EXPECT_EQ(hex(hasher.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, HasherAcceptsEmptyUpdates) {
    Sha1Hasher hasher;
    hasher.update({});
    hasher.update(bytes_of("ab"));
    hasher.update({});
    hasher.update(bytes_of("c"));
    EXPECT_EQ(hex(hasher.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The two compression paths agree on random data of every interesting length.

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing length can be
    // reproduced with the same bytes.
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(gen());
    return out;
}

void expect_paths_agree(std::span<const uint8_t> data, CompressFn fast) {
    Sha1Digest portable = sha1_detail::sha1_with(&sha1_detail::compress_portable, data);
    EXPECT_EQ(hex(sha1_detail::sha1_with(fast, data)), hex(portable)) << "length " << data.size();
    EXPECT_EQ(hex(hash_in_chunks(data)), hex(portable)) << "length " << data.size();
}

TEST(Sha1, PathsAgreeOnShortInputs) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    // Lengths 0 to 191 meet each tail size from 0 to 63 three times, behind zero, one and two full
    // blocks.
    for (size_t n = 0; n <= 200; ++n) expect_paths_agree(random_bytes(n, uint32_t(n)), fast);
}

TEST(Sha1, PathsAgreeAroundBlockEdges) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    // Padding fits in the last block up to 55 bytes of tail, needs another from 56.
    for (size_t base : {0, 64, 4096, 262144}) {
        // Padding needs at least 9 bytes, one marker and an 8-byte length: 55 + 9 fills a block
        // exactly, while 56 + 9 spills over. 119 and 120 repeat that edge behind one more full
        // block.
        for (size_t edge : {55, 56, 63, 64, 65, 119, 120, 127, 128}) {
            size_t n = base + edge;
            expect_paths_agree(random_bytes(n, uint32_t(1000 + n)), fast);
        }
    }
}

TEST(Sha1, PathsAgreeOnLargeInputs) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    // The middle size leaves a 17-byte tail; the other two are whole blocks, so their padding
    // takes a block of its own.
    for (size_t n : {size_t(262144), size_t(1048576 + 17), size_t(3 * 1048576)}) {
        expect_paths_agree(random_bytes(n, uint32_t(n)), fast);
    }
}

TEST(Sha1, PathsAgreeOnUnalignedInput) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    // The 8 spare bytes keep the largest view in bounds: offset 7 + 4096 = 4103 of 4104.
    auto data = random_bytes(4096 + 8, 77);
    for (size_t offset = 1; offset < 8; ++offset) {
        expect_paths_agree(std::span<const uint8_t>(data).subspan(offset, 4096), fast);
    }
}

TEST(Sha1, FastPathCarriesStateAcrossCalls) {
    CompressFn fast = sha1_detail::compress_fast();
    if (!fast) GTEST_SKIP() << "CPU lacks the SHA extensions";
    // Block by block must equal all blocks at once, from any starting state.
    auto data = random_bytes(64 * 9, 5);
    // Compression updates the state in place, so each run needs its own copy of the same start.
    // The large words make the 32-bit additions wrap.
    uint32_t one_call[5] = {1, 2, 3, 0xFFFFFFFF, 0x80000000};
    uint32_t per_block[5] = {1, 2, 3, 0xFFFFFFFF, 0x80000000};
    uint32_t portable[5] = {1, 2, 3, 0xFFFFFFFF, 0x80000000};
    fast(one_call, data.data(), 9);
    for (size_t b = 0; b < 9; ++b) fast(per_block, data.data() + 64 * b, 1);
    sha1_detail::compress_portable(portable, data.data(), 9);
    // Runs before the comparisons, so a state changed by a zero-block call would fail them.
    fast(one_call, data.data(), 0);  // no blocks: state unchanged
    EXPECT_TRUE(std::equal(one_call, one_call + 5, per_block));
    EXPECT_TRUE(std::equal(one_call, one_call + 5, portable));
}

}  // namespace
}  // namespace velmora
