// The bencoded answer of an HTTP tracker, cut as the client cuts it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/wire/tracker_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t read = std::min(size, velmora::kMaxTrackerBody);
    auto result = velmora::parse_http_tracker_body(std::span<const uint8_t>(data, read));
    if (result && result->interval < 60) __builtin_trap();
    return 0;
}
