#include "app/completion_watch.hpp"

#include <algorithm>

namespace velmora {

std::vector<CompletedTask> CompletionWatch::completed(const std::vector<TorrentItem>& torrents) {
    std::vector<CompletedTask> out;
    ++look_;
    size_t listed = 0;
    for (const TorrentItem& item : torrents) {
        auto [it, added] = last_.try_emplace(item.id, Seen{item.status, look_});
        Seen& seen = it->second;
        if (added) {
            ++listed;
            continue;
        }
        // A repeated id is looked at once.
        if (seen.look == look_) continue;
        seen.look = look_;
        ++listed;
        if (seen.status == item.status) continue;
        const bool done =
            seen.status == TorrentStatus::Downloading &&
            (item.status == TorrentStatus::Seeding || item.status == TorrentStatus::Completed);
        seen.status = item.status;
        if (done) out.push_back({item.name, item.info_hash, item.save_dir});
    }
    // Tasks removed since the last look are forgotten: one that comes back
    // is seen anew.
    if (last_.size() > listed) {
        std::erase_if(last_, [&](const auto& entry) { return entry.second.look != look_; });
    }
    return out;
}

}  // namespace velmora
