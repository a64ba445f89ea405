// The list actions that need no window: pause and resume (single and bulk)
// and the deferred actions of the torrent menu.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/client_app.hpp"
#include "app/payload_delete.hpp"

namespace velmora {

bool ClientApp::pause_torrent(const std::string& id) {
    TorrentItem* item = find_torrent(id);
    if (item == nullptr || item->status == TorrentStatus::Paused) return false;
    item->status = TorrentStatus::Paused;
    item->download_speed_bps = 0;
    item->upload_speed_bps = 0;
    mark_changed();
    status_message = "■ 一時停止しました: " + item->name;
    return true;
}

bool ClientApp::resume_torrent(const std::string& id) {
    TorrentItem* item = find_torrent(id);
    if (item == nullptr || item->status != TorrentStatus::Paused) return false;
    item->status = resumed_status(*item);
    mark_changed();
    status_message = "▶ 再開しました: " + item->name;
    return true;
}

void ClientApp::pause_all() {
    for (TorrentItem& item : torrents) {
        if (item.status == TorrentStatus::Downloading || item.status == TorrentStatus::Seeding) {
            item.status = TorrentStatus::Paused;
            item.download_speed_bps = 0;
            item.upload_speed_bps = 0;
        }
    }
    synchronise();
    status_message = "■ すべてのタスクを一時停止しました";
}

void ClientApp::resume_all() {
    for (TorrentItem& item : torrents) {
        if (item.status == TorrentStatus::Paused) item.status = resumed_status(item);
    }
    synchronise();
    status_message = "▶ すべてのタスクを再開しました";
}

void ClientApp::apply_action(const TorrentAction& action) {
    switch (action.kind) {
        case TorrentActionKind::Remove: {
            engine_->stop_torrent(action.id);
            if (action.delete_files) {
                if (const TorrentItem* item = find_torrent(action.id)) delete_payload_files(*item);
            }
            std::erase_if(torrents, [&](const TorrentItem& t) { return t.id == action.id; });
            if (selected_torrent_id == action.id) {
                selected_torrent_id = torrents.empty()
                                          ? std::nullopt
                                          : std::optional<std::string>(torrents.front().id);
            }
            save_state();
            status_message = action.delete_files
                                 ? "✓ トレントタスクと保存先の実ファイルを削除しました"
                                 : "✓ トレントタスクをリストから削除しました";
            break;
        }
        case TorrentActionKind::ReAnnounce:
            engine_->request_reannounce(action.id);
            status_message = "✓ 全トラッカーへ即時アナウンス要求を送信しました";
            break;
        case TorrentActionKind::Recheck:
            if (TorrentItem* item = find_torrent(action.id)) {
                engine_->start_recheck(*item);
                status_message = "◆ ディスク上の実ファイル SHA-1 検証を開始: " + item->name;
            }
            synchronise();
            break;
    }
}

}  // namespace velmora
