// KRPC datagrams from any node on the internet.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/wire/dht_krpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = velmora::parse_krpc(std::span<const uint8_t>(data, size));
    if (!message) return 0;
    // What we decoded we can write again, and it reads back the same
    // (error texts are cut, so errors need only decode).
    auto again = velmora::parse_krpc(velmora::encode_krpc(*message));
    if (message->kind == velmora::KrpcKind::Error) return 0;
    if (!again || again->nodes != message->nodes || again->nodes6 != message->nodes6 ||
        again->values != message->values || again->want_n4 != message->want_n4 ||
        again->want_n6 != message->want_n6)
        __builtin_trap();
    return 0;
}
