// SHA-1 compression with the x86 SHA extensions. Only this function is built
// for those instructions (target attribute), so the rest of the program runs
// on any x86-64; compress_fast() hands it out only after CPUID confirms them.
#include "common/sha1.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#define VELMORA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

namespace velmora::sha1_detail {

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Registers of one block. The instructions keep A..D in one register with A
// in the top lane and carry E (plus the next four message words) in the top
// lane of another; message words sit high lane first, W[4g] in lane 3.
struct ShaNiBlock {
    __m128i abcd;
    __m128i prev_abcd;  // A..D before the last four rounds: supplies the next E
    __m128i msg[4];     // message groups g..g+3, kept at msg[g % 4]
};

// One group of four rounds (20 groups per block) plus the share of the
// message schedule due at this point: group j >= 4 is
// msg2(msg1(W[j-4], W[j-3]) ^ W[j-2], W[j-1]), each piece folded in as soon
// as its input group exists so the dependency chains overlap the rounds.
template <int G>
VELMORA_SHA_TARGET __attribute__((always_inline)) inline void group(ShaNiBlock& s,
                                                                    __m128i first_e) {
    __m128i e;
    if constexpr (G == 0) {
        e = _mm_add_epi32(first_e, s.msg[0]);
    } else {
        e = _mm_sha1nexte_epu32(s.prev_abcd, s.msg[G % 4]);
    }
    if constexpr (G + 1 >= 4 && G + 1 <= 19) {
        s.msg[(G + 1) % 4] = _mm_sha1msg2_epu32(s.msg[(G + 1) % 4], s.msg[G % 4]);
    }
    s.prev_abcd = s.abcd;
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, e, G / 5);
    if constexpr (G + 2 >= 4 && G + 2 <= 19) {
        s.msg[(G + 2) % 4] = _mm_xor_si128(s.msg[(G + 2) % 4], s.msg[G % 4]);
    }
    if constexpr (G + 3 >= 4 && G + 3 <= 19) {
        s.msg[(G + 3) % 4] = _mm_sha1msg1_epu32(s.msg[(G + 3) % 4], s.msg[G % 4]);
    }
}

template <int... G>
VELMORA_SHA_TARGET __attribute__((always_inline)) inline void all_groups(
    ShaNiBlock& s, __m128i first_e, std::integer_sequence<int, G...>) {
    (group<G>(s, first_e), ...);
}

VELMORA_SHA_TARGET void compress_sha_ni(uint32_t state[5], const uint8_t* blocks,
                                        size_t block_count) {
    if (block_count == 0) return;
    // Big-endian words, first word in the top lane: reverse all 16 bytes.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (size_t b = 0; b < block_count; ++b, blocks += 64) {
        ShaNiBlock s;
        s.abcd = abcd;
        s.prev_abcd = abcd;
        for (int i = 0; i < 4; ++i) {
            s.msg[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
        }
        all_groups(s, e0, std::make_integer_sequence<int, 20>{});
        // E after 80 rounds is A from four rounds before the end, rotated.
        e0 = _mm_sha1nexte_epu32(s.prev_abcd, e0);
        abcd = _mm_add_epi32(s.abcd, abcd);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_ni() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
}

}  // namespace

CompressFn compress_fast() {
    static const CompressFn fn = cpu_has_sha_ni() ? &compress_sha_ni : nullptr;
    return fn;
}

#else

CompressFn compress_fast() {
    return nullptr;
}

#endif

}  // namespace velmora::sha1_detail
