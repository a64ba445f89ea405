#include "app/completion_watch.hpp"

#include <algorithm>

namespace velmora {

std::vector<CompletedTask> CompletionWatch::completed(const std::vector<TorrentItem>& torrents) {
    std::vector<std::pair<std::string, TorrentStatus>> now;
    now.reserve(torrents.size());
    for (const TorrentItem& item : torrents) now.emplace_back(item.id, item.status);
    std::sort(now.begin(), now.end());
    std::vector<std::string> done_ids;
    auto before = last_.begin();
    for (const auto& [id, status] : now) {
        while (before != last_.end() && before->first < id) ++before;
        const bool was_downloading = before != last_.end() && before->first == id &&
                                     before->second == TorrentStatus::Downloading;
        if (was_downloading &&
            (status == TorrentStatus::Seeding || status == TorrentStatus::Completed))
            done_ids.push_back(id);
    }
    last_ = std::move(now);
    std::vector<CompletedTask> out;
    for (const TorrentItem& item : torrents) {
        if (std::find(done_ids.begin(), done_ids.end(), item.id) != done_ids.end())
            out.push_back({item.name, item.info_hash, item.save_dir});
    }
    return out;
}

}  // namespace velmora
