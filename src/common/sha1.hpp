// One-shot SHA-1 (FIPS 180-1, RFC 3174) over a whole byte buffer.
// Used for info hashes, piece hashes, piece verification and the magnet
// fallback hash. Thread-safe and allocation-free; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

using Sha1Digest = std::array<uint8_t, 20>;

// Picks the CPU's SHA instructions when present (checked once), else the
// portable path.
Sha1Digest sha1(std::span<const uint8_t> data);
Sha1Digest sha1(std::string_view text);

// Streaming form for callers that hash more than they hold in memory at once
// (long pieces, big files). Same result as the one-shot call on the
// concatenation of every update.
class Sha1Hasher {
  public:
    Sha1Hasher();
    void update(std::span<const uint8_t> data);
    Sha1Digest finish();

  private:
    std::array<uint32_t, 5> state_;
    std::array<uint8_t, 64> block_{};
    size_t block_fill_ = 0;
    uint64_t total_bytes_ = 0;
};

// The two paths, exposed so tests and benchmarks can hold them side by side.
namespace sha1_detail {
using CompressFn = void (*)(uint32_t state[5], const uint8_t* blocks, size_t block_count);
void compress_portable(uint32_t state[5], const uint8_t* blocks, size_t block_count);
// nullptr when the CPU lacks the SHA extensions.
CompressFn compress_fast();
Sha1Digest sha1_with(CompressFn compress, std::span<const uint8_t> data);
}  // namespace sha1_detail

}  // namespace velmora
