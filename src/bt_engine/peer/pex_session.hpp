// Peer exchange (ut_pex) in one session: what the remote is told about the
// task's other connections and when, and what is taken from what it tells.
//
//   - Offered in our extension handshake unless the task is private (its
//     info dictionary says private = 1; a task whose dictionary is not
//     known is treated as private, except one still fetching it).
//   - Sending: at most one message per kPexSendInterval, naming the peers
//     this task's outgoing sessions are connected to (all reachable: we
//     reached them), the remote itself left out: at most kMaxPexAddedSent
//     added, and dropped those told before that are no longer connected.
//     With nothing to tell, it looks again after kPexRecheck.
//   - Receiving: a message less than kPexMinReceiveGap after the last one
//     taken, or naming more than kMaxPexAddedTaken added peers, is ignored
//     whole; the added peers of the others become candidates as tracker
//     peers do (queue_exchanged_peers).
//
// PexSession is pure with the time passed in; pex_poll/pex_receive take the
// runtime lock briefly and are what the exchange calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bt_engine/net/address_guards.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/wire/pex_wire.hpp"

namespace velmora {

inline constexpr std::chrono::seconds kPexSendInterval{60};
inline constexpr std::chrono::seconds kPexRecheck{10};
inline constexpr std::chrono::seconds kPexMinReceiveGap{30};

class PexSession {
  public:
    using Clock = SteadyClock;

    PexSession() = default;
    // `offered`: our extension handshake offers ut_pex.
    explicit PexSession(bool offered) : offered_(offered) {}

    bool offered() const { return offered_; }
    // The remote's ut_pex id from its extension handshake (0: switched off).
    void set_remote_id(uint8_t id) { remote_id_ = id; }
    // Both sides speak it.
    bool active() const { return offered_ && remote_id_ != 0; }
    // Whether a message may be built at `now`.
    bool send_due(Clock::time_point now) const;
    // The whole message about `connected` (the task's connected peers, the
    // remote left out by the caller), or nothing when there is nothing new
    // to tell or no message is due.
    std::vector<uint8_t> build(Clock::time_point now, std::span<const SocketAddress> connected);
    // The added peers of a message from the remote (its payload after the
    // extended id), or nullopt when it is ignored.
    std::optional<std::vector<SocketAddress>> receive(Clock::time_point now,
                                                      std::span<const uint8_t> payload);

  private:
    bool offered_ = false;
    uint8_t remote_id_ = 0;
    std::optional<Clock::time_point> next_send_;  // none: as soon as both speak it
    std::optional<Clock::time_point> last_taken_;
    std::vector<SocketAddress> told_;  // named as added and not dropped since
};

// Whether a peer a remote named may become a candidate: not unspecified,
// multicast or broadcast, and loopback only when the guards allow loopback
// peers (IPv4-mapped forms included), as tracker peers are filtered.
bool exchanged_peer_usable(const SocketAddress& address, const AddressGuards& guards);

// Whether a named peer is one of our own listening addresses (an
// IPv4-mapped IPv6 form counts as its IPv4 address).
bool is_self_address(const SocketAddress& peer, std::span<const SocketAddress> self_addresses);

// Whether a peer a remote named may be queued: usable, not one of our own
// addresses (TorrentRuntime::self_addresses) and not one a session is
// connected to already. Caller holds the runtime lock.
bool exchanged_peer_new(const TorrentRuntime& runtime, const SocketAddress& peer);

// Queues the peers a remote named: those exchanged_peer_new refuses are
// skipped, the rest go through queue_peer_candidates (bans, duplicates, the
// cap). Caller holds the runtime lock.
void queue_exchanged_peers(TorrentRuntime& runtime, std::span<const SocketAddress> peers);

// Whether this task's sessions may offer ut_pex (see above). Takes the
// runtime lock briefly; the dictionary is read outside it.
bool pex_allowed(TorrentRuntime& runtime);

// The exchange's hooks. pex_poll: the message due for the remote at
// `remote_endpoint` (its "ip:port", or its IP text for an incoming
// connection), or nothing. pex_receive: takes a message from the remote.
std::vector<uint8_t> pex_poll(PexSession& pex, TorrentRuntime& runtime,
                              const std::string& remote_endpoint, SteadyClock::time_point now);
void pex_receive(PexSession& pex, TorrentRuntime& runtime, std::span<const uint8_t> payload,
                 SteadyClock::time_point now);

}  // namespace velmora
