#include "bt_engine/dht/lookup_schedule.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

std::chrono::seconds dht_lookup_interval(bool seeding, size_t peers) {
    if (seeding) return kSeedingLookupInterval;
    if (peers >= kWellConnectedPeers) return kWellConnectedLookupInterval;
    if (peers >= kFewDhtPeers) return kSomePeersLookupInterval;
    return kFewPeersLookupInterval;
}

bool dht_lookup_in_flight(const DhtLookupTask& task, DhtLookupTask::TimePoint now) {
    return task.searching && task.last_lookup && now - *task.last_lookup < kDhtLookupTimeout;
}

std::vector<size_t> pick_dht_lookups(std::span<const DhtLookupTask> tasks,
                                     DhtLookupTask::TimePoint now, size_t places) {
    size_t running = 0;
    std::vector<std::pair<DhtLookupTask::TimePoint, size_t>> due;
    for (size_t n = 0; n < tasks.size(); ++n) {
        const DhtLookupTask& task = tasks[n];
        if (dht_lookup_in_flight(task, now)) {
            ++running;
            continue;
        }
        if (task.asked_again || !task.last_lookup) {
            due.emplace_back(DhtLookupTask::TimePoint::min(), n);
            continue;
        }
        const auto at = *task.last_lookup + dht_lookup_interval(task.seeding, task.peers);
        if (now >= at) due.emplace_back(at, n);
    }
    const size_t free = places > running ? places - running : 0;
    const size_t take = std::min(free, due.size());
    // Pairs compare by time, then by list position.
    std::partial_sort(due.begin(), due.begin() + std::ptrdiff_t(take), due.end());
    std::vector<size_t> picked;
    picked.reserve(take);
    for (size_t n = 0; n < take; ++n) picked.push_back(due[n].second);
    return picked;
}

}  // namespace velmora
