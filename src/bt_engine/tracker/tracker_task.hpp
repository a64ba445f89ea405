// Tracker tasks: one announce on one of the torrent worker's announce
// runners (torrent_worker.cpp). It announces over HTTP(S) or UDP, publishes
// the answer into the torrent's runtime (a TrackerUpdate, and peer
// addresses queued as candidates) and returns it for the tracker's
// schedule. Touches shared state only in the publishing step, under the
// runtime lock. Every network step has a time-out; nothing is cached
// between announces.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "bt_engine/net/address_guards.hpp"
#include "bt_engine/net/network_binding.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/wire/tracker_wire.hpp"
#include "common/result.hpp"

namespace velmora {

struct TorrentRuntime;

// The thread body of TaskSeams::tracker_task; it announces under the
// runtime's guards, publishes the outcome and returns it.
Result<AnnounceResult, TrackerFailure> tracker_task(const AnnounceRequest& request,
                                                    std::shared_ptr<TorrentRuntime> runtime);

// Scheme dispatch on the trimmed URL. `guards` decides whether the address
// actually connected to is checked (the default policy checks it). With a
// binding every socket is tied to its interface (nothing is sent while it
// is missing).
Result<AnnounceResult, TrackerFailure> announce(const AnnounceRequest& request,
                                                const AddressGuards& guards = {},
                                                const NetworkBinding* binding = nullptr);
Result<AnnounceResult, TrackerFailure> http_announce(const AnnounceRequest& request,
                                                     const AddressGuards& guards = {},
                                                     const NetworkBinding* binding = nullptr);
Result<AnnounceResult, TrackerFailure> udp_announce(const AnnounceRequest& request,
                                                    const AddressGuards& guards = {},
                                                    const NetworkBinding* binding = nullptr);

// Which of the addresses a UDP tracker's name resolved to is asked, with
// the tracker's port: the first IPv4 one, else the first IPv6 one (a name
// with only IPv6 addresses is reached over IPv6). The connect-time guard is
// applied to the one chosen.
std::optional<SocketAddress> udp_tracker_address(std::span<const SocketAddress> resolved,
                                                 uint16_t port);

// Appends the outcome to the runtime: a TrackerUpdate (its next announce
// in `retry_after_failure_sec` after a failure, else the tracker's bounded
// interval), and on success the peers that are not banned (by IP, any
// port) into the candidates (merged with those listed, up to
// CandidateList::kMaxCandidates).
void publish_announce(TorrentRuntime& runtime, size_t tracker_index,
                      const Result<AnnounceResult, TrackerFailure>& outcome,
                      uint32_t retry_after_failure_sec = 300);

inline constexpr long kHttpTrackerTimeoutMs = 4000;
inline constexpr long kHttpTrackerConnectTimeoutMs = 30000;
inline constexpr long kUdpTrackerTimeoutMs = 2500;

}  // namespace velmora
