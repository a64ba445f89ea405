// The DHT node's logic without sockets or threads: it answers queries
// (ping, find_node, get_peers, announce_peer), matches replies to its own
// queries by transaction id and source address, keeps the routing table,
// tokens and stored peers, and runs iterative lookups (find_node to fill
// the table, get_peers for a task, then announce_peer to the closest nodes
// that gave tokens). Input is datagrams and the clock; output is datagrams
// to send and lookup reports. The UDP node (dht_node.hpp) drives it from
// one thread; tests wire several together in memory.
//
// One core serves one address family (BEP 32): its routing table, tokens
// and stored peers are that family's, and it takes datagrams only from and
// to addresses of it. The node runs one per family and makes each the
// other's sibling, so answers can carry both "nodes" and "nodes6" when the
// asker wants them, and nodes of the other family learnt from answers are
// handed over (take_other_family_nodes) to be pinged there.
//
// Owned by one thread; no locking, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "bt_engine/dht/dht_peer_store.hpp"
#include "bt_engine/dht/dht_rate.hpp"
#include "bt_engine/dht/dht_routing.hpp"
#include "bt_engine/dht/dht_tokens.hpp"
#include "bt_engine/wire/dht_krpc.hpp"

namespace velmora {

struct DhtDatagram {
    SocketAddress to;
    Bytes bytes;
};

// What a get_peers lookup found since its last report.
struct DhtLookupReport {
    NodeId info_hash{};
    std::vector<SocketAddress> new_peers;
    size_t peers_found = 0;  // distinct peers of this lookup so far
    bool finished = false;
};

// Queries of one lookup in flight at once.
inline constexpr int kLookupParallelism = 4;
// Queries one lookup sends at most, and how long it may run.
inline constexpr int kMaxLookupQueries = 64;
inline constexpr auto kLookupDeadline = std::chrono::seconds(30);
inline constexpr size_t kMaxLookupCandidates = 64;
// A query unanswered for this long has failed.
inline constexpr auto kQueryTimeout = std::chrono::seconds(3);
inline constexpr size_t kMaxOutstandingQueries = 512;
// Values put in one get_peers answer at most (fewer when the answer would
// break the no-amplification rule).
inline constexpr size_t kMaxValuesPerAnswer = 50;
// Below this many nodes the node bootstraps (again, at most every 30 s).
inline constexpr size_t kBootstrapBelowNodes = 8;
inline constexpr auto kBootstrapRetry = std::chrono::seconds(30);
// Nodes of the other family kept for the node to hand over, at most.
inline constexpr size_t kMaxOtherFamilyNodes = 64;

class DhtCore {
  public:
    DhtCore(const NodeId& own_id, uint16_t announce_port, DhtClock::time_point now,
            bool ipv6 = false);

    const NodeId& own_id() const { return table_.own_id(); }
    bool ipv6() const { return ipv6_; }
    // The core of the other family (null: none). Its table answers "want"
    // for that family, and our queries then ask for both.
    void set_sibling(const DhtCore* sibling) { sibling_ = sibling; }
    // Answers counted with another core's (null: our own), so the query
    // limits hold for the host rather than per family.
    void share_limiter(QueryRateLimiter* limiter) { shared_limiter_ = limiter; }
    // Bootstrap nodes of this family are known (set_bootstrap).
    bool has_bootstrap() const { return !bootstrap_.empty(); }
    // Nodes of the other family named in answers since the last call.
    std::vector<SocketAddress> take_other_family_nodes();
    void set_own_addresses(std::vector<SocketAddress> addresses);
    void set_bootstrap(std::vector<SocketAddress> nodes);
    // Nodes kept from an earlier run: pinged, and added once they answer.
    void ping_nodes(const std::vector<SocketAddress>& nodes, DhtClock::time_point now,
                    std::vector<DhtDatagram>& out);

    void receive(const SocketAddress& from, std::span<const uint8_t> datagram,
                 DhtClock::time_point now, std::vector<DhtDatagram>& out);
    // Time-outs, lookups, bootstrap and table upkeep.
    void tick(DhtClock::time_point now, std::vector<DhtDatagram>& out);

    // A get_peers lookup for the hash, followed by announce_peer when
    // `announce`. False when one for the hash is already running.
    bool start_lookup(const NodeId& info_hash, bool announce, DhtClock::time_point now,
                      std::vector<DhtDatagram>& out);
    bool lookup_running(const NodeId& info_hash) const;
    size_t peer_lookups_running() const;
    std::vector<DhtLookupReport> take_reports();

    size_t node_count() const { return table_.node_count(); }
    const RoutingTable& routing() const { return table_; }
    const PeerStore& store() const { return store_; }
    size_t outstanding_queries() const { return pending_.size(); }

  private:
    struct Pending {
        SocketAddress to;
        NodeId id{};
        bool id_known = false;
        KrpcMethod method = KrpcMethod::Ping;
        DhtClock::time_point sent{};
        uint64_t lookup = 0;  // serial of the lookup it serves, 0 for none
    };
    enum class CandidateState : uint8_t { Fresh = 0, Asked = 1, Answered = 2, Failed = 3 };
    struct Candidate {
        NodeId id{};
        bool id_known = false;
        SocketAddress address;
        CandidateState state = CandidateState::Fresh;
        Bytes token;
    };
    struct Lookup {
        uint64_t serial = 0;
        NodeId target{};
        bool get_peers = false;
        bool announce = false;
        DhtClock::time_point started{};
        std::vector<Candidate> candidates;
        std::vector<SocketAddress> peers;
        size_t reported = 0;
        int in_flight = 0;
        int queries = 0;
        bool done = false;
    };

    void answer(const SocketAddress& from, const KrpcMessage& query, size_t query_size,
                DhtClock::time_point now, std::vector<DhtDatagram>& out);
    void take_response(const SocketAddress& from, const KrpcMessage& message,
                       DhtClock::time_point now, std::vector<DhtDatagram>& out);
    bool send_query(KrpcMessage query, const SocketAddress& to, const NodeId* id, uint64_t lookup,
                    DhtClock::time_point now, std::vector<DhtDatagram>& out);
    uint64_t begin_lookup(const NodeId& target, bool get_peers, bool announce,
                          DhtClock::time_point now, std::vector<DhtDatagram>& out);
    void add_candidate(Lookup& lookup, const NodeId* id, const SocketAddress& address);
    void sort_candidates(Lookup& lookup);
    void advance(Lookup& lookup, DhtClock::time_point now, std::vector<DhtDatagram>& out);
    void finish(Lookup& lookup, DhtClock::time_point now, std::vector<DhtDatagram>& out);
    Lookup* find_lookup(uint64_t serial);
    bool own_peer(const SocketAddress& peer) const;
    bool in_family(const SocketAddress& address) const { return address.is_v6 == ipv6_; }
    void add_nodes(KrpcMessage& reply, const NodeId& target, const KrpcMessage& query) const;

    bool ipv6_;
    const DhtCore* sibling_ = nullptr;
    std::vector<SocketAddress> other_family_nodes_;
    RoutingTable table_;
    TokenKeeper tokens_;
    QueryRateLimiter limiter_;
    QueryRateLimiter* shared_limiter_ = nullptr;
    PeerStore store_;
    uint16_t announce_port_;
    std::vector<SocketAddress> own_addresses_;
    std::vector<SocketAddress> bootstrap_;
    std::unordered_map<uint16_t, Pending> pending_;
    uint16_t next_transaction_;
    std::vector<Lookup> lookups_;
    uint64_t next_serial_ = 1;
    std::vector<DhtLookupReport> reports_;
    DhtClock::time_point last_bootstrap_{};
    bool bootstrapped_once_ = false;
    DhtClock::time_point last_upkeep_{};
};

}  // namespace velmora
