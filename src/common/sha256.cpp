#include "common/sha256.hpp"

#include <openssl/sha.h>

namespace velmora {

Sha256Digest sha256(std::span<const uint8_t> data) {
    Sha256Digest digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

}  // namespace velmora
