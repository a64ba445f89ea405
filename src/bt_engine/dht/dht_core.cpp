#include "bt_engine/dht/dht_core.hpp"

#include <algorithm>

namespace velmora {

namespace {

constexpr auto kUpkeepSpacing = std::chrono::seconds(5);
constexpr size_t kPingsPerUpkeep = 8;
constexpr size_t kClosestAnswered = kBucketSize;

bool same_ip(const SocketAddress& a, const SocketAddress& b) {
    return a.is_v6 == b.is_v6 && a.ip == b.ip;
}

}  // namespace

DhtCore::DhtCore(const NodeId& own_id, uint16_t announce_port, DhtClock::time_point now, bool ipv6)
    : ipv6_(ipv6), table_(own_id, now), tokens_(now), announce_port_(announce_port) {
    NodeId random = random_node_id();
    next_transaction_ = uint16_t(random[0] << 8 | random[1]);
}

void DhtCore::set_own_addresses(std::vector<SocketAddress> addresses) {
    own_addresses_ = addresses;
    table_.set_own_addresses(std::move(addresses));
}

void DhtCore::set_bootstrap(std::vector<SocketAddress> nodes) {
    std::erase_if(nodes, [&](const SocketAddress& a) { return !in_family(a) || a.port == 0; });
    bootstrap_ = std::move(nodes);
}

std::vector<SocketAddress> DhtCore::take_other_family_nodes() {
    std::vector<SocketAddress> out;
    out.swap(other_family_nodes_);
    return out;
}

bool DhtCore::own_peer(const SocketAddress& peer) const {
    return peer.port == announce_port_ &&
           std::any_of(own_addresses_.begin(), own_addresses_.end(),
                       [&](const SocketAddress& own) { return same_ip(own, peer); });
}

bool DhtCore::send_query(KrpcMessage query, const SocketAddress& to, const NodeId* id,
                         uint64_t lookup, DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    if (pending_.size() >= kMaxOutstandingQueries) return false;
    uint16_t tid = next_transaction_++;
    while (pending_.contains(tid)) tid = next_transaction_++;
    query.kind = KrpcKind::Query;
    query.id = own_id();
    query.transaction_id = {uint8_t(tid >> 8), uint8_t(tid & 0xff)};
    if (sibling_ != nullptr &&
        (query.method == KrpcMethod::FindNode || query.method == KrpcMethod::GetPeers)) {
        query.want_n4 = true;
        query.want_n6 = true;
    }
    Pending pending;
    pending.to = to;
    if (id != nullptr) {
        pending.id = *id;
        pending.id_known = true;
    }
    pending.method = query.method;
    pending.sent = now;
    pending.lookup = lookup;
    pending_[tid] = pending;
    out.push_back(DhtDatagram{to, encode_krpc(query)});
    return true;
}

void DhtCore::ping_nodes(const std::vector<SocketAddress>& nodes, DhtClock::time_point now,
                         std::vector<DhtDatagram>& out) {
    for (const SocketAddress& node : nodes) {
        if (!in_family(node) || !dht_address_usable(node, own_addresses_)) continue;
        KrpcMessage ping;
        ping.method = KrpcMethod::Ping;
        if (!send_query(std::move(ping), node, nullptr, 0, now, out)) break;
    }
}

void DhtCore::receive(const SocketAddress& from, std::span<const uint8_t> datagram,
                      DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    if (!in_family(from) || from.port == 0) return;
    auto message = parse_krpc(datagram);
    if (!message) return;
    if (message->kind == KrpcKind::Query) {
        answer(from, *message, datagram.size(), now, out);
    } else {
        take_response(from, *message, now, out);
    }
}

void DhtCore::add_nodes(KrpcMessage& reply, const NodeId& target, const KrpcMessage& query) const {
    // Without "want", the asker's family, which is ours.
    bool want4 = query.want_n4 || query.want_n6 ? query.want_n4 : !ipv6_;
    bool want6 = query.want_n4 || query.want_n6 ? query.want_n6 : ipv6_;
    for (const DhtCore* core : {static_cast<const DhtCore*>(this), sibling_}) {
        if (core == nullptr) continue;
        bool wanted = core->ipv6_ ? want6 : want4;
        if (!wanted) continue;
        (core->ipv6_ ? reply.nodes6 : reply.nodes) = core->table_.closest(target, kBucketSize);
    }
}

void DhtCore::answer(const SocketAddress& from, const KrpcMessage& query, size_t query_size,
                     DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    QueryRateLimiter& limiter = shared_limiter_ != nullptr ? *shared_limiter_ : limiter_;
    if (!limiter.allow(from, now)) return;
    if (query.id != own_id()) table_.heard_from(query.id, from, false, now);

    KrpcMessage reply;
    reply.transaction_id = query.transaction_id;
    reply.kind = KrpcKind::Response;
    reply.id = own_id();
    switch (query.method) {
        case KrpcMethod::Ping:
            break;
        case KrpcMethod::FindNode:
            add_nodes(reply, query.target, query);
            break;
        case KrpcMethod::GetPeers:
            reply.token = tokens_.issue(from, now);
            add_nodes(reply, query.info_hash, query);
            reply.values = store_.peers(query.info_hash, now, kMaxValuesPerAnswer);
            break;
        case KrpcMethod::AnnouncePeer:
            if (!tokens_.check(query.token, from, now)) {
                reply.kind = KrpcKind::Error;
                reply.error_code = kKrpcProtocolError;
                reply.error_text = "Bad token";
                break;
            }
            {
                SocketAddress peer = from;
                if (!query.implied_port) peer.port = query.port;
                if (dht_address_usable(peer, {})) store_.announce(query.info_hash, peer, now);
            }
            break;
        case KrpcMethod::Unknown:
            reply.kind = KrpcKind::Error;
            reply.error_code = kKrpcMethodUnknown;
            reply.error_text = "Method Unknown";
            break;
    }
    // No amplification: shed values, then nodes, until the answer is at
    // most 16 times the query; a query too small for any answer gets none.
    for (;;) {
        Bytes bytes = encode_krpc(reply);
        if (reply_size_allowed(query_size, bytes.size()) && bytes.size() <= kMaxKrpcDatagram) {
            out.push_back(DhtDatagram{from, std::move(bytes)});
            return;
        }
        if (!reply.values.empty()) {
            reply.values.resize(reply.values.size() / 2);
        } else if (!reply.nodes6.empty()) {
            reply.nodes6.resize(reply.nodes6.size() / 2);
        } else if (!reply.nodes.empty()) {
            reply.nodes.resize(reply.nodes.size() / 2);
        } else {
            return;
        }
    }
}

DhtCore::Lookup* DhtCore::find_lookup(uint64_t serial) {
    for (Lookup& lookup : lookups_)
        if (lookup.serial == serial) return &lookup;
    return nullptr;
}

void DhtCore::take_response(const SocketAddress& from, const KrpcMessage& message,
                            DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    if (message.transaction_id.size() != 2) return;
    uint16_t tid = uint16_t(message.transaction_id[0] << 8 | message.transaction_id[1]);
    auto found = pending_.find(tid);
    // Only the address we asked may answer.
    if (found == pending_.end() || found->second.to != from) return;
    Pending pending = found->second;
    pending_.erase(found);

    bool answered = message.kind == KrpcKind::Response;
    if (answered) {
        if (message.id == own_id()) return;
        table_.heard_from(message.id, from, true, now);
    }
    Lookup* lookup = pending.lookup != 0 ? find_lookup(pending.lookup) : nullptr;
    if (lookup == nullptr || lookup->done) return;
    if (lookup->in_flight > 0) --lookup->in_flight;
    auto candidate = std::find_if(lookup->candidates.begin(), lookup->candidates.end(),
                                  [&](const Candidate& c) { return c.address == from; });
    if (candidate != lookup->candidates.end()) {
        if (!answered) {
            candidate->state = CandidateState::Failed;
        } else {
            candidate->state = CandidateState::Answered;
            candidate->id = message.id;
            candidate->id_known = true;
            candidate->token = message.token;
        }
    }
    if (answered) {
        for (const CompactNode& node : ipv6_ ? message.nodes6 : message.nodes)
            add_candidate(*lookup, &node.id, node.address);
        if (sibling_ != nullptr) {
            for (const CompactNode& node : ipv6_ ? message.nodes : message.nodes6) {
                if (other_family_nodes_.size() >= kMaxOtherFamilyNodes) break;
                other_family_nodes_.push_back(node.address);
            }
        }
        if (lookup->get_peers) {
            for (const SocketAddress& peer : message.values) {
                if (own_peer(peer) || !dht_address_usable(peer, {})) continue;
                if (std::find(lookup->peers.begin(), lookup->peers.end(), peer) !=
                    lookup->peers.end())
                    continue;
                // A peer list has no bound of its own: a lookup keeps at
                // most what the task's candidate queue could ever take.
                if (lookup->peers.size() >= 1000) break;
                lookup->peers.push_back(peer);
            }
        }
        sort_candidates(*lookup);
    }
    advance(*lookup, now, out);
}

void DhtCore::add_candidate(Lookup& lookup, const NodeId* id, const SocketAddress& address) {
    if (!in_family(address) || !dht_address_usable(address, own_addresses_)) return;
    if (id != nullptr && *id == own_id()) return;
    for (const Candidate& c : lookup.candidates) {
        if (same_ip(c.address, address)) return;
        if (id != nullptr && c.id_known && c.id == *id) return;
    }
    Candidate candidate;
    if (id != nullptr) {
        candidate.id = *id;
        candidate.id_known = true;
    }
    candidate.address = address;
    if (lookup.candidates.size() >= kMaxLookupCandidates) {
        // Full: a closer node takes the place of the farthest one not yet asked.
        if (id == nullptr) return;
        auto last_fresh =
            std::find_if(lookup.candidates.rbegin(), lookup.candidates.rend(),
                         [](const Candidate& c) { return c.state == CandidateState::Fresh; });
        if (last_fresh == lookup.candidates.rend()) return;
        if (last_fresh->id_known && !closer_to(lookup.target, *id, last_fresh->id)) return;
        *last_fresh = candidate;
        return;
    }
    lookup.candidates.push_back(candidate);
}

void DhtCore::sort_candidates(Lookup& lookup) {
    // Nodes of unknown id (bootstrap nodes) go last.
    std::stable_sort(lookup.candidates.begin(), lookup.candidates.end(),
                     [&](const Candidate& a, const Candidate& b) {
                         if (a.id_known != b.id_known) return a.id_known;
                         return a.id_known && closer_to(lookup.target, a.id, b.id);
                     });
}

uint64_t DhtCore::begin_lookup(const NodeId& target, bool get_peers, bool announce,
                               DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    Lookup lookup;
    lookup.serial = next_serial_++;
    lookup.target = target;
    lookup.get_peers = get_peers;
    lookup.announce = announce;
    lookup.started = now;
    for (const CompactNode& node : table_.closest(target, 2 * kBucketSize))
        add_candidate(lookup, &node.id, node.address);
    if (table_.node_count() < kBootstrapBelowNodes) {
        for (const SocketAddress& node : bootstrap_) add_candidate(lookup, nullptr, node);
    }
    sort_candidates(lookup);
    lookups_.push_back(std::move(lookup));
    advance(lookups_.back(), now, out);
    return lookups_.back().serial;
}

bool DhtCore::start_lookup(const NodeId& info_hash, bool announce, DhtClock::time_point now,
                           std::vector<DhtDatagram>& out) {
    if (lookup_running(info_hash)) return false;
    begin_lookup(info_hash, true, announce, now, out);
    return true;
}

bool DhtCore::lookup_running(const NodeId& info_hash) const {
    return std::any_of(lookups_.begin(), lookups_.end(), [&](const Lookup& l) {
        return l.get_peers && !l.done && l.target == info_hash;
    });
}

size_t DhtCore::peer_lookups_running() const {
    return size_t(std::count_if(lookups_.begin(), lookups_.end(),
                                [](const Lookup& l) { return l.get_peers && !l.done; }));
}

void DhtCore::advance(Lookup& lookup, DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    if (lookup.done) return;
    if (now - lookup.started >= kLookupDeadline) {
        finish(lookup, now, out);
        return;
    }
    // Done once the closest nodes still standing have all answered.
    size_t standing = 0;
    size_t answered = 0;
    for (const Candidate& c : lookup.candidates) {
        if (c.state == CandidateState::Failed || standing >= kClosestAnswered) continue;
        ++standing;
        if (c.state == CandidateState::Answered) ++answered;
    }
    if (standing > 0 && answered == standing) {
        finish(lookup, now, out);
        return;
    }
    for (Candidate& c : lookup.candidates) {
        if (lookup.in_flight >= kLookupParallelism || lookup.queries >= kMaxLookupQueries) break;
        if (c.state != CandidateState::Fresh) continue;
        KrpcMessage query;
        if (lookup.get_peers) {
            query.method = KrpcMethod::GetPeers;
            query.info_hash = lookup.target;
        } else {
            query.method = KrpcMethod::FindNode;
            query.target = lookup.target;
        }
        if (!send_query(std::move(query), c.address, c.id_known ? &c.id : nullptr, lookup.serial,
                        now, out))
            break;
        c.state = CandidateState::Asked;
        ++lookup.in_flight;
        ++lookup.queries;
    }
    bool fresh_left =
        std::any_of(lookup.candidates.begin(), lookup.candidates.end(),
                    [](const Candidate& c) { return c.state == CandidateState::Fresh; });
    if (lookup.in_flight == 0 && (!fresh_left || lookup.queries >= kMaxLookupQueries))
        finish(lookup, now, out);
}

void DhtCore::finish(Lookup& lookup, DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    lookup.done = true;
    if (!lookup.get_peers) return;
    if (lookup.announce) {
        size_t sent = 0;
        for (const Candidate& c : lookup.candidates) {
            if (sent >= kBucketSize) break;
            if (c.state != CandidateState::Answered || c.token.empty()) continue;
            KrpcMessage announce;
            announce.method = KrpcMethod::AnnouncePeer;
            announce.info_hash = lookup.target;
            announce.port = announce_port_;
            announce.token = c.token;
            if (!send_query(std::move(announce), c.address, &c.id, 0, now, out)) break;
            ++sent;
        }
    }
}

std::vector<DhtLookupReport> DhtCore::take_reports() {
    std::vector<DhtLookupReport> out;
    for (Lookup& lookup : lookups_) {
        if (!lookup.get_peers) continue;
        if (lookup.reported == lookup.peers.size() && !lookup.done) continue;
        DhtLookupReport report;
        report.info_hash = lookup.target;
        report.new_peers.assign(lookup.peers.begin() + ptrdiff_t(lookup.reported),
                                lookup.peers.end());
        lookup.reported = lookup.peers.size();
        report.peers_found = lookup.peers.size();
        report.finished = lookup.done;
        out.push_back(std::move(report));
    }
    // A finished lookup has given its last report.
    std::erase_if(lookups_, [](const Lookup& l) { return l.done && l.get_peers; });
    return out;
}

void DhtCore::tick(DhtClock::time_point now, std::vector<DhtDatagram>& out) {
    // Time-outs first: they free lookup slots.
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.sent >= kQueryTimeout) {
            expired.push_back(it->second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Pending& p : expired) {
        if (p.id_known) table_.query_failed(p.id, p.to);
        Lookup* lookup = p.lookup != 0 ? find_lookup(p.lookup) : nullptr;
        if (lookup == nullptr || lookup->done) continue;
        if (lookup->in_flight > 0) --lookup->in_flight;
        for (Candidate& c : lookup->candidates)
            if (c.address == p.to && c.state == CandidateState::Asked)
                c.state = CandidateState::Failed;
    }
    for (size_t i = 0; i < lookups_.size(); ++i) advance(lookups_[i], now, out);
    // Table lookups end silently; peer lookups wait for their last report.
    std::erase_if(lookups_, [](const Lookup& l) { return l.done && !l.get_peers; });

    bool thin = table_.node_count() < kBootstrapBelowNodes;
    if (thin && (!bootstrapped_once_ || now - last_bootstrap_ >= kBootstrapRetry)) {
        bootstrapped_once_ = true;
        last_bootstrap_ = now;
        begin_lookup(own_id(), false, false, now, out);
    }
    if (last_upkeep_ != DhtClock::time_point{} && now - last_upkeep_ < kUpkeepSpacing) return;
    last_upkeep_ = now;
    for (const CompactNode& node : table_.nodes_to_ping(now, kPingsPerUpkeep)) {
        KrpcMessage ping;
        ping.method = KrpcMethod::Ping;
        send_query(std::move(ping), node.address, &node.id, 0, now, out);
    }
    if (!thin) {
        for (const NodeId& target : table_.refresh_targets(now))
            begin_lookup(target, false, false, now, out);
    }
    store_.expire(now);
}

}  // namespace velmora
