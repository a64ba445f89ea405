#include "app/download_queue.hpp"

#include <utility>

namespace velmora {

bool assign_download_queue(std::vector<TorrentItem>& torrents, uint32_t max_active) {
    bool changed = false;
    uint64_t running = 0;
    // Oldest first: the list holds the newest task at the top.
    for (auto it = torrents.rbegin(); it != torrents.rend(); ++it) {
        TorrentItem& item = *it;
        if (item.status != TorrentStatus::Downloading && item.status != TorrentStatus::Checking)
            item.force_started = false;
        bool waiting = false;
        if (item.status == TorrentStatus::Downloading && !item.force_started) {
            waiting = max_active != 0 && running >= max_active;
            if (!waiting) ++running;
        }
        changed |= std::exchange(item.queue_waiting, waiting) != waiting;
    }
    return changed;
}

}  // namespace velmora
