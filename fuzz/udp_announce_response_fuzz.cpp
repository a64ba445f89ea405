// UDP tracker datagrams: the connect answer and the announce answer, with
// its peers in the IPv4 form and (a tracker reached over IPv6) the IPv6 one.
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
    auto result6 = velmora::parse_udp_announce_response(datagram, true);
    if (result6 && result6->peers.size() > (datagram.size() - 20) / 18) __builtin_trap();
    if (result6 && std::any_of(result6->peers.begin(), result6->peers.end(),
                               [](const velmora::SocketAddress& a) { return !a.is_v6; }))
        __builtin_trap();
    return 0;
}
