// A remote's side of the encrypted handshake, both as raw bytes and as a
// real initiator's stream with the input's bytes mixed in, so every step
// past the key exchange is reached. Whatever the input: the handshake ends
// or waits, and never holds more than the padding allows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bt_engine/wire/mse_handshake.hpp"

namespace {

using namespace velmora;

MseRandom fixed_random() {
    return [state = uint64_t{0x9E3779B97F4A7C15}](std::span<uint8_t> out) mutable {
        for (uint8_t& byte : out) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = static_cast<uint8_t>(state >> 56);
        }
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Sha1Digest info_hash{1, 2, 3};
    const auto finder = [&](const Sha1Digest& req2) -> std::optional<Sha1Digest> {
        if (req2 == MseHandshake::req2_hash(info_hash)) return info_hash;
        return std::nullopt;
    };
    const uint32_t both = kCryptoRc4 | kCryptoPlaintext;
    MseHandshake b = MseHandshake::responder(finder, data[0] & 3, fixed_random());
    const std::span<const uint8_t> input(data + 1, size - 1);
    std::vector<uint8_t> reply;
    if ((data[0] & 4) == 0) {
        b.feed(input, reply);
    } else {
        MseHandshake a = MseHandshake::initiator(info_hash, both, {19, 'B', 'T'}, fixed_random());
        std::vector<uint8_t> to_b = a.start();
        size_t mixed = 0;
        for (int round = 0; round < 4 && !to_b.empty(); ++round) {
            for (size_t i = 0; i < to_b.size() && mixed < input.size(); ++i)
                to_b[i] ^= input[mixed++];
            reply.clear();
            b.feed(to_b, reply);
            to_b.clear();
            a.feed(reply, to_b);
        }
    }
    if (b.state() == MseState::Done && b.info_hash() != info_hash) __builtin_trap();
    if (b.state() == MseState::Failed && b.error() == MseError::None) __builtin_trap();
    return 0;
}
