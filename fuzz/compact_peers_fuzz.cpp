// Compact peer lists straight from a tracker.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/wire/tracker_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto peers = velmora::parse_compact_peers(std::span<const uint8_t>(data, size));
    if (peers.size() > size / 6) __builtin_trap();
    return 0;
}
