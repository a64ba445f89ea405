// A host's two DHT cores (IPv4 and IPv6, each the other's sibling) fed
// hostile datagrams: the first byte picks the source address (its low bit
// the family), the rest is the datagram. Answers must respect the size
// rules.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bt_engine/dht/dht_core.hpp"

namespace {

velmora::DhtCore& core_of(bool v6) {
    static velmora::DhtCore core4(velmora::NodeId{1, 2, 3}, 6881, velmora::DhtClock::now());
    static velmora::DhtCore core6(velmora::NodeId{4, 5, 6}, 6881, velmora::DhtClock::now(), true);
    static bool wired = [] {
        core4.set_sibling(&core6);
        core6.set_sibling(&core4);
        return true;
    }();
    (void)wired;
    return v6 ? core6 : core4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool v6 = (data[0] & 1) != 0;
    velmora::DhtCore& core = core_of(v6);
    auto from = velmora::SocketAddress::v4(198, 51, 100, data[0], 6881);
    if (v6) {
        from = *velmora::SocketAddress::parse("2001:db8::", 6881);
        from.ip[15] = data[0];
    }
    const std::span<const uint8_t> datagram(data + 1, size - 1);
    std::vector<velmora::DhtDatagram> out;
    core.receive(from, datagram, velmora::DhtClock::now(), out);
    core.tick(velmora::DhtClock::now(), out);
    for (const auto& d : out) {
        if (d.to.is_v6 != v6) __builtin_trap();  // a core speaks its own family only
        if (d.to == from && d.bytes.size() > 16 * datagram.size() && d.bytes.size() > 0) {
            // Only answers to this datagram go back to its source.
            auto parsed = velmora::parse_krpc(d.bytes);
            if (parsed && parsed->kind != velmora::KrpcKind::Query) __builtin_trap();
        }
        if (d.bytes.size() > velmora::kMaxKrpcDatagram) __builtin_trap();
    }
    if (core.routing().node_count() > velmora::kMaxBuckets * velmora::kBucketSize) __builtin_trap();
    if (core.take_other_family_nodes().size() > velmora::kMaxOtherFamilyNodes) __builtin_trap();
    return 0;
}
