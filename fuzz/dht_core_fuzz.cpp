// One DHT node fed hostile datagrams: the first byte picks the source
// address, the rest is the datagram. Answers must respect the size rules.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/dht/dht_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static velmora::DhtCore core(velmora::NodeId{1, 2, 3}, 6881, velmora::DhtClock::now());
    const auto from = velmora::SocketAddress::v4(198, 51, 100, data[0], 6881);
    const std::span<const uint8_t> datagram(data + 1, size - 1);
    std::vector<velmora::DhtDatagram> out;
    core.receive(from, datagram, velmora::DhtClock::now(), out);
    core.tick(velmora::DhtClock::now(), out);
    for (const auto& d : out) {
        if (d.to == from && d.bytes.size() > 16 * datagram.size() && d.bytes.size() > 0) {
            // Only answers to this datagram go back to its source.
            auto parsed = velmora::parse_krpc(d.bytes);
            if (parsed && parsed->kind != velmora::KrpcKind::Query) __builtin_trap();
        }
        if (d.bytes.size() > velmora::kMaxKrpcDatagram) __builtin_trap();
    }
    if (core.routing().node_count() > velmora::kMaxBuckets * velmora::kBucketSize) __builtin_trap();
    return 0;
}
