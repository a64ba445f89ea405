// Which tasks ask the DHT now. At most kMaxDhtLookupsInFlight lookups run
// for the whole process; tasks take turns, the one waiting longest first.
// A downloading task asks again sooner the fewer peers it knows, and at
// most every 15 minutes once it knows kWellConnectedPeers; a seeding task
// asks (and so announces itself with announce_peer) every 30 minutes, so
// that leechers without a tracker still find it.
//
// Pure, with the time passed in: engine_tick describes every active task
// and starts the lookups this picks (interface thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

inline constexpr size_t kMaxDhtLookupsInFlight = 4;
inline constexpr size_t kFewDhtPeers = 10;
inline constexpr size_t kWellConnectedPeers = 30;
inline constexpr std::chrono::seconds kFewPeersLookupInterval{60};
inline constexpr std::chrono::seconds kSomePeersLookupInterval{5 * 60};
inline constexpr std::chrono::seconds kWellConnectedLookupInterval{15 * 60};
inline constexpr std::chrono::seconds kSeedingLookupInterval{30 * 60};
// A lookup the node has not reported ended by then no longer holds its
// place (the node's own lookups end within a minute).
inline constexpr std::chrono::seconds kDhtLookupTimeout{2 * 60};

// The wait after a task's lookup started before it asks again.
std::chrono::seconds dht_lookup_interval(bool seeding, size_t peers);

struct DhtLookupTask {
    using TimePoint = std::chrono::steady_clock::time_point;
    bool seeding = false;
    size_t peers = 0;                      // addresses the task knows (connected and queued)
    std::optional<TimePoint> last_lookup;  // when its last lookup started
    bool asked_again = false;              // a re-announce: due at once
    bool searching = false;                // its last lookup has not ended
};

// True while the task's lookup holds a place.
bool dht_lookup_in_flight(const DhtLookupTask& task, DhtLookupTask::TimePoint now);

// The tasks (indexes into `tasks`) that start a lookup now: the due ones,
// those never looked up (or asked again) first, then by how long they are
// overdue, ties in list order; as many as the places left.
std::vector<size_t> pick_dht_lookups(std::span<const DhtLookupTask> tasks,
                                     DhtLookupTask::TimePoint now,
                                     size_t places = kMaxDhtLookupsInFlight);

}  // namespace velmora
