// SHA-256 (OpenSSL's libcrypto) for the v2 info hash of hybrid torrents,
// which magnet links carry as a multihash. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmora {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);

}  // namespace velmora
