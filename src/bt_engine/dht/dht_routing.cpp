#include "bt_engine/dht/dht_routing.hpp"

#include <sys/random.h>

#include <algorithm>

namespace velmora {

namespace {

constexpr auto kPingSpacing = std::chrono::minutes(1);

void fill_random(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(data + done, size - done, 0);
        if (got <= 0) break;
        done += size_t(got);
    }
    // The kernel always has entropy after boot; this is a last resort.
    uint64_t mix = uint64_t(DhtClock::now().time_since_epoch().count());
    for (; done < size; ++done) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        data[done] = uint8_t(mix >> 56);
    }
}

}  // namespace

NodeId random_node_id() {
    NodeId id{};
    fill_random(id.data(), id.size());
    return id;
}

NodeId random_id_in_bucket(const NodeId& own, int prefix_bits, bool at_least) {
    NodeId id = random_node_id();
    prefix_bits = std::clamp(prefix_bits, 0, 160);
    for (int bit = 0; bit < prefix_bits; ++bit) {
        uint8_t mask = uint8_t(0x80u >> (bit % 8));
        id[size_t(bit / 8)] =
            uint8_t((id[size_t(bit / 8)] & ~mask) | (own[size_t(bit / 8)] & mask));
    }
    if (!at_least && prefix_bits < 160) {
        uint8_t mask = uint8_t(0x80u >> (prefix_bits % 8));
        id[size_t(prefix_bits / 8)] =
            uint8_t((id[size_t(prefix_bits / 8)] & ~mask) | (~own[size_t(prefix_bits / 8)] & mask));
    }
    return id;
}

namespace {

bool usable_ipv6(const std::array<uint8_t, 16>& ip) {
    // ::/96 holds the unspecified, loopback and IPv4-compatible forms,
    // ::ffff:0:0/96 the IPv4-mapped ones: none is a node's own address.
    bool first_ten_zero =
        std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; });
    if (first_ten_zero && ((ip[10] == 0 && ip[11] == 0) || (ip[10] == 0xff && ip[11] == 0xff)))
        return false;
    if (ip[0] == 0xff) return false;                            // multicast
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
    if ((ip[0] & 0xfe) == 0xfc) return false;                   // unique-local
    return true;
}

}  // namespace

bool dht_address_usable(const SocketAddress& address,
                        const std::vector<SocketAddress>& own_addresses) {
    if (address.port == 0) return false;
    if (address.is_v6) {
        if (!usable_ipv6(address.ip)) return false;
    } else {
        uint8_t first = address.ip[0];
        if (first == 0 || first == 127 || first >= 224) return false;
    }
    size_t length = address.is_v6 ? 16 : 4;
    return std::none_of(own_addresses.begin(), own_addresses.end(), [&](const SocketAddress& own) {
        return own.is_v6 == address.is_v6 &&
               std::equal(own.ip.begin(), own.ip.begin() + ptrdiff_t(length), address.ip.begin());
    });
}

RoutingTable::RoutingTable(const NodeId& own_id, DhtClock::time_point now) : own_id_(own_id) {
    buckets_.emplace_back();
    buckets_.back().last_changed = now;
}

void RoutingTable::set_own_addresses(std::vector<SocketAddress> addresses) {
    own_addresses_ = std::move(addresses);
}

std::array<uint8_t, 16> RoutingTable::ip_key(const SocketAddress& address) {
    std::array<uint8_t, 16> key{};
    std::copy_n(address.ip.begin(), address.is_v6 ? 16 : 4, key.begin());
    return key;
}

void RoutingTable::forget_ip(const SocketAddress& address) {
    by_ip_.erase(ip_key(address));
}

void RoutingTable::remember_ip(const SocketAddress& address, const NodeId& id) {
    by_ip_[ip_key(address)] = id;
}

size_t RoutingTable::bucket_index(const NodeId& id) const {
    return std::min(size_t(common_prefix_bits(own_id_, id)), buckets_.size() - 1);
}

bool RoutingTable::split_last_bucket() {
    if (buckets_.size() >= kMaxBuckets) return false;
    size_t last = buckets_.size() - 1;
    RouteBucket next;
    next.last_changed = buckets_[last].last_changed;
    auto moves = [&](const RouteNode& node) {
        return size_t(common_prefix_bits(own_id_, node.id)) > last;
    };
    for (auto list : {&RouteBucket::nodes, &RouteBucket::replacements}) {
        auto& from = buckets_[last].*list;
        auto& to = next.*list;
        for (const RouteNode& node : from)
            if (moves(node)) to.push_back(node);
        std::erase_if(from, moves);
    }
    buckets_.push_back(std::move(next));
    return true;
}

bool RoutingTable::heard_from(const NodeId& id, const SocketAddress& address, bool response,
                              DhtClock::time_point now) {
    if (id == own_id_ || !dht_address_usable(address, own_addresses_)) return false;
    for (;;) {
        RouteBucket& bucket = buckets_[bucket_index(id)];
        auto same_id = [&](const RouteNode& node) { return node.id == id; };
        if (auto it = std::find_if(bucket.nodes.begin(), bucket.nodes.end(), same_id);
            it != bucket.nodes.end()) {
            // A known id from another address is a forgery or a move; the
            // table keeps the address it knows.
            if (it->address != address) return false;
            it->last_seen = now;
            it->failures = 0;
            it->confirmed = it->confirmed || response;
            bucket.last_changed = now;
            return true;
        }
        if (auto it = std::find_if(bucket.replacements.begin(), bucket.replacements.end(), same_id);
            it != bucket.replacements.end()) {
            if (it->address != address) return false;
            it->last_seen = now;
            it->failures = 0;
            it->confirmed = it->confirmed || response;
            if (bucket.nodes.size() < kBucketSize) {
                bucket.nodes.push_back(*it);
                bucket.replacements.erase(it);
                bucket.last_changed = now;
                return true;
            }
            return false;
        }
        // One node per address: a bad holder of the address gives way.
        if (auto held = by_ip_.find(ip_key(address)); held != by_ip_.end()) {
            RouteBucket& other = buckets_[bucket_index(held->second)];
            auto holder = [&](const RouteNode& node) { return node.id == held->second; };
            auto it = std::find_if(other.nodes.begin(), other.nodes.end(), holder);
            if (it != other.nodes.end()) {
                if (!it->bad()) return false;
                other.nodes.erase(it);
            } else {
                auto rep =
                    std::find_if(other.replacements.begin(), other.replacements.end(), holder);
                if (rep != other.replacements.end()) {
                    if (!rep->bad() && !response) return false;
                    other.replacements.erase(rep);
                }
            }
            by_ip_.erase(held);
            continue;  // the bucket may have changed
        }
        RouteNode fresh{id, address, now, 0, response, {}};
        if (bucket.nodes.size() < kBucketSize) {
            bucket.nodes.push_back(fresh);
            bucket.last_changed = now;
            remember_ip(address, id);
            return true;
        }
        if (&bucket == &buckets_.back() && split_last_bucket()) continue;
        if (!response) return false;
        if (auto bad = std::find_if(bucket.nodes.begin(), bucket.nodes.end(),
                                    [](const RouteNode& node) { return node.bad(); });
            bad != bucket.nodes.end()) {
            forget_ip(bad->address);
            *bad = fresh;
            bucket.last_changed = now;
            remember_ip(address, id);
            return true;
        }
        if (bucket.replacements.size() >= kMaxReplacements) {
            forget_ip(bucket.replacements.front().address);
            bucket.replacements.erase(bucket.replacements.begin());
        }
        bucket.replacements.push_back(fresh);
        remember_ip(address, id);
        return false;
    }
}

void RoutingTable::query_failed(const NodeId& id, const SocketAddress& address) {
    RouteBucket& bucket = buckets_[bucket_index(id)];
    auto same = [&](const RouteNode& node) { return node.id == id && node.address == address; };
    if (auto it = std::find_if(bucket.nodes.begin(), bucket.nodes.end(), same);
        it != bucket.nodes.end()) {
        if (it->failures < 255) ++it->failures;
        if (it->bad() && !bucket.replacements.empty()) {
            forget_ip(it->address);
            *it = bucket.replacements.back();
            bucket.replacements.pop_back();
        }
        return;
    }
    if (auto it = std::find_if(bucket.replacements.begin(), bucket.replacements.end(), same);
        it != bucket.replacements.end()) {
        forget_ip(it->address);
        bucket.replacements.erase(it);
    }
}

std::vector<CompactNode> RoutingTable::closest(const NodeId& target, size_t count) const {
    std::vector<CompactNode> all;
    for (const RouteBucket& bucket : buckets_)
        for (const RouteNode& node : bucket.nodes)
            if (!node.bad()) all.push_back(CompactNode{node.id, node.address});
    size_t n = std::min(count, all.size());
    std::partial_sort(
        all.begin(), all.begin() + ptrdiff_t(n), all.end(),
        [&](const CompactNode& a, const CompactNode& b) { return closer_to(target, a.id, b.id); });
    all.resize(n);
    return all;
}

std::vector<CompactNode> RoutingTable::good_nodes() const {
    std::vector<CompactNode> out;
    for (const RouteBucket& bucket : buckets_)
        for (const RouteNode& node : bucket.nodes)
            if (node.confirmed && !node.bad()) out.push_back(CompactNode{node.id, node.address});
    return out;
}

std::vector<CompactNode> RoutingTable::nodes_to_ping(DhtClock::time_point now, size_t count) {
    std::vector<CompactNode> out;
    for (RouteBucket& bucket : buckets_) {
        for (RouteNode& node : bucket.nodes) {
            if (out.size() >= count) return out;
            bool questionable = !node.confirmed || now - node.last_seen >= kNodeQuestionableAfter;
            bool resting =
                node.last_pinged != DhtClock::time_point{} && now - node.last_pinged < kPingSpacing;
            if (!questionable || resting) continue;
            node.last_pinged = now;
            out.push_back(CompactNode{node.id, node.address});
        }
    }
    return out;
}

std::vector<NodeId> RoutingTable::refresh_targets(DhtClock::time_point now) {
    std::vector<NodeId> out;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (now - buckets_[i].last_changed < kBucketRefreshAfter) continue;
        buckets_[i].last_changed = now;
        out.push_back(random_id_in_bucket(own_id_, int(i), i + 1 == buckets_.size()));
    }
    return out;
}

size_t RoutingTable::node_count() const {
    size_t n = 0;
    for (const RouteBucket& bucket : buckets_) n += bucket.nodes.size();
    return n;
}

bool RoutingTable::contains(const NodeId& id) const {
    const RouteBucket& bucket = buckets_[bucket_index(id)];
    return std::any_of(bucket.nodes.begin(), bucket.nodes.end(),
                       [&](const RouteNode& node) { return node.id == id; });
}

}  // namespace velmora
