#include "rpc/task_moves.hpp"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::rpc {

namespace fs = std::filesystem;

namespace {

bool inside_or_same(const fs::path& path, const fs::path& base) {
    auto [end, _] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return end == base.end();
}

fs::path file_path(const std::string& dir, const TorrentFileEntry& file) {
    return (fs::path(dir) / file.relative_path).lexically_normal();
}

// Rename, or copy and delete across file systems.
bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (ec != std::errc::cross_device_link) return false;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
        fs::remove(to, ec);
        return false;
    }
    fs::remove(from, ec);
    return true;
}

}  // namespace

Result<void> set_task_location(ClientApp& app, const std::string& id, const std::string& location,
                               bool move) {
    TorrentItem* item = app.find_torrent(id);
    if (item == nullptr) return {};
    const fs::path target(location);
    if (fs::path(item->save_dir).lexically_normal() == target.lexically_normal()) return {};
    for (const TorrentItem& other : app.torrents) {
        for (const TorrentFileEntry& file : other.files) {
            const fs::path taken = file_path(other.save_dir, file);
            if (inside_or_same(target, taken))
                return fail("the location is inside the files of " + other.name);
            if (&other == item || !move) continue;
            for (const TorrentFileEntry& mine : item->files) {
                if (file_path(location, mine) == taken)
                    return fail("a file would land on a file of " + other.name);
            }
        }
    }
    if (!move) {
        item->save_dir = location;
        app.engine().restart_torrent(id);
        app.mark_changed();
        return {};
    }
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const TorrentFileEntry& file : item->files) {
        fs::path from = file_path(item->save_dir, file);
        fs::path to = file_path(location, file);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        if (fs::exists(fs::symlink_status(to, ec))) return fail("already exists: " + to.string());
        moves.emplace_back(std::move(from), std::move(to));
    }
    // No thread of the task may write while its files move.
    auto stopped = app.engine().stop_torrent(id);
    const auto give_up = std::chrono::steady_clock::now() + kRemovalWriterDeadline;
    while (!TransferEngine::writers_ended(stopped) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (size_t i = 0; i < moves.size(); ++i) {
        if (move_file(moves[i].first, moves[i].second)) continue;
        for (size_t back = 0; back < i; ++back)
            (void)move_file(moves[back].second, moves[back].first);
        return fail("cannot move " + moves[i].first.string() + " to " + moves[i].second.string());
    }
    // Folders the move emptied (a multi-file task's own folder); remove()
    // leaves any folder that still holds something.
    for (const auto& [from, to] : moves) {
        std::error_code ec;
        for (fs::path dir = from.parent_path();
             inside_or_same(dir, fs::path(item->save_dir).lexically_normal()) &&
             dir != fs::path(item->save_dir).lexically_normal();
             dir = dir.parent_path()) {
            if (!fs::remove(dir, ec)) break;
        }
    }
    item->save_dir = location;
    app.mark_changed();
    return {};
}

}  // namespace velmora::rpc
