// UDP tracker datagrams: the connect answer and the announce answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/wire/tracker_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> datagram(data, std::min(size, velmora::kUdpReceiveBuffer));
    (void)velmora::parse_udp_connect_response(datagram.first(std::min<size_t>(datagram.size(), 16)),
                                              0x01020304);
    auto result = velmora::parse_udp_announce_response(datagram);
    if (result && result->peers.size() > (datagram.size() - 20) / 6) __builtin_trap();
    return 0;
}
