/*
 * Draws 16 random bytes from one process-wide generator, stamps the version and variant bits and
 * formats the result as text.
 */
#include "common/uuid.hpp"

#include <array>
#include <mutex>
#include <random>

#include "common/hex.hpp"

namespace velmora {

std::string new_uuid_v4() {
    // Guards the shared generator, whose state changes on each draw; the formatting runs outside
    // the lock.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<uint8_t, 16> bytes;
    {
        std::lock_guard lock(mutex);
        uint64_t a = generator(), b = generator();
        for (int i = 0; i < 8; ++i) {
            bytes[i] = uint8_t(a >> (8 * i));
            bytes[8 + i] = uint8_t(b >> (8 * i));
        }
    }
    // Byte 6 opens the third group, so that group starts with 4: E7 becomes 47. Byte 8 opens the
    // fourth, which starts with 8, 9, a or b.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace velmora
