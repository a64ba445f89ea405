#include "rpc/watch_folder.hpp"

#include <system_error>

#include "common/text.hpp"

namespace velmora::rpc {

namespace fs = std::filesystem;

namespace {

bool is_torrent_name(const std::string& name) {
    constexpr std::string_view kSuffix = ".torrent";
    return name.size() > kSuffix.size() &&
           ascii_lower(name.substr(name.size() - kSuffix.size())) == kSuffix;
}

// Renames without replacing an existing file (a second "a.torrent.added"
// gets a number).
void rename_aside(const fs::path& from, const std::string& suffix) {
    std::error_code ec;
    fs::path to = from;
    to += suffix;
    for (int n = 2; fs::exists(fs::symlink_status(to, ec)) && n < 1000; ++n) {
        to = from;
        to += "." + std::to_string(n) + suffix;
    }
    fs::rename(from, to, ec);
}

}  // namespace

void WatchFolder::poll(ClientApp& app, const std::string& folder, Clock::time_point now,
                       const Log& log) {
    if (folder.empty() || now - last_poll_ < kWatchPollInterval) return;
    last_poll_ = now;
    if (folder != folder_) {
        folder_ = folder;
        seen_.clear();
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::map<std::string, Seen> current;
    size_t looked = 0;
    for (; it != fs::directory_iterator() && looked < kMaxWatchEntries;
         it.increment(ec), ++looked) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Regular files only, never through a link.
        if (!is_torrent_name(name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        Seen now_seen{it->file_size(ec), it->last_write_time(ec)};
        if (ec) continue;
        auto before = seen_.find(name);
        // An empty file is one whose writer has not begun.
        if (before == seen_.end() || now_seen.size == 0 || before->second.size != now_seen.size ||
            before->second.written != now_seen.written) {
            current[name] = now_seen;  // new or still changing: look again next poll
            continue;
        }
        const fs::path path = it->path();
        AddOutcome outcome = app.add_torrent_file(path.string());
        if (outcome.kind == AddOutcomeKind::Failed) {
            log("※ 監視フォルダの .torrent を追加できません: " + name + ": " + outcome.error);
            rename_aside(path, ".invalid");
        } else {
            log((outcome.kind == AddOutcomeKind::Added ? "✓ 監視フォルダから追加しました: "
                                                       : "既に登録済みです: ") +
                name);
            rename_aside(path, ".added");
        }
    }
    seen_ = std::move(current);
}

}  // namespace velmora::rpc
