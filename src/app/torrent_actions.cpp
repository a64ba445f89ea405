// The list actions that need no window: pause and resume (single and bulk)
// and the deferred actions of the torrent menu.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/client_app.hpp"
#include "app/payload_delete.hpp"
#include "bt_engine/torrent/metadata_file.hpp"

namespace velmora {

bool ClientApp::pause_torrent(const std::string& id) {
    TorrentItem* item = find_torrent(id);
    if (item == nullptr || item->status == TorrentStatus::Paused || start_blocked(*item))
        return false;
    item->status = TorrentStatus::Paused;
    item->force_started = false;
    item->download_speed_bps = 0;
    item->upload_speed_bps = 0;
    mark_changed();
    status_message = "■ 一時停止しました: " + item->name;
    return true;
}

bool ClientApp::resume_torrent(const std::string& id, bool past_queue) {
    TorrentItem* item = find_torrent(id);
    if (item == nullptr) return false;
    if (item->status == TorrentStatus::Error) return retry_torrent(*item);
    // A download waiting in the queue is started by hand the same way.
    const bool waiting = item->status == TorrentStatus::Downloading && item->queue_waiting;
    if (item->status != TorrentStatus::Paused && !(waiting && past_queue)) return false;
    item->status = resumed_status(*item);
    // Resumed by hand: runs at once, past the queue's limit.
    item->force_started = past_queue && item->status == TorrentStatus::Downloading;
    item->queue_waiting = false;
    item->error_detail.reset();
    mark_changed();
    status_message = "▶ 再開しました: " + item->name;
    return true;
}

bool ClientApp::retry_torrent(TorrentItem& item) {
    // A duplicate would write another task's files; counts that do not add
    // up can only be rebuilt from the digests when the piece map is the
    // only part wrong.
    const bool blocked = start_blocked(item);
    if (blocked && !only_piece_map_inconsistent(item)) {
        status_message = "※ 記録が不整合なため再開できません: " + item.name;
        return false;
    }
    item.error_detail.reset();
    // Retried by hand: like a resume, it runs past the queue's limit.
    item.force_started = true;
    item.queue_waiting = false;
    // The runtime still holds the error (and the engine would copy it back):
    // the next tick builds a fresh one from the record.
    engine_->restart_torrent(item.id);
    if (awaiting_metadata(item) && !blocked) {
        item.status = TorrentStatus::Downloading;
        status_message = "▶ 再開しました: " + item.name;
    } else {
        // What is on disk may have changed since the error: count it again
        // before anything is written; the task continues from the result.
        engine_->start_recheck(item);
        status_message = "◆ SHA-1 再検証のあと再開します: " + item.name;
    }
    mark_changed();
    return true;
}

void ClientApp::pause_all() {
    for (TorrentItem& item : torrents) {
        if (item.status == TorrentStatus::Downloading || item.status == TorrentStatus::Seeding) {
            item.status = TorrentStatus::Paused;
            item.force_started = false;
            item.download_speed_bps = 0;
            item.upload_speed_bps = 0;
        }
    }
    synchronise();
    status_message = "■ すべてのタスクを一時停止しました";
}

void ClientApp::resume_all() {
    // Records loaded as Error never reach this: only Paused ones resume.
    for (TorrentItem& item : torrents) {
        // Back into the queue, not started past its limit.
        if (item.status == TorrentStatus::Paused) item.status = resumed_status(item);
    }
    synchronise();
    status_message = "▶ すべてのタスクを再開しました";
}

void ClientApp::apply_action(const TorrentAction& action) {
    switch (action.kind) {
        case TorrentActionKind::Remove: {
            auto stopped = engine_->stop_torrent(action.id);
            const TorrentItem* removed = find_torrent(action.id);
            if (removed != nullptr) {
                const InfoHashBytes hash = removed->info_hash_bytes;
                // A record sharing the hash (a duplicate loaded as Error) keeps the file.
                const auto others =
                    std::count_if(torrents.begin(), torrents.end(),
                                  [&](const TorrentItem& t) { return t.info_hash_bytes == hash; });
                if (others == 1) remove_metadata_file(state_folder_, hash);
            }
            if (action.delete_files && removed != nullptr) {
                // A thread that was writing a piece when the task stopped
                // would re-create a file deleted now: delete once they end.
                pending_removals_.push_back(
                    {stopped, *removed, Clock::now() + kRemovalWriterDeadline});
            }
            std::erase_if(torrents, [&](const TorrentItem& t) { return t.id == action.id; });
            if (selected_torrent_id == action.id) {
                selected_torrent_id = torrents.empty()
                                          ? std::nullopt
                                          : std::optional<std::string>(torrents.front().id);
            }
            save_state();
            status_message = "✓ トレントタスクをリストから削除しました";
            // Sets the files message once they are gone (at once when no
            // thread of the task was running).
            finish_removals(Clock::now(), false);
            break;
        }
        case TorrentActionKind::ReAnnounce:
            engine_->request_reannounce(action.id);
            status_message = "✓ 全トラッカーへ即時アナウンス要求を送信しました";
            break;
        case TorrentActionKind::Recheck:
            if (TorrentItem* item = find_torrent(action.id)) {
                if (start_blocked(*item)) {
                    // Only a wrong piece map can be rebuilt (from the
                    // digests); a duplicate would write another task's files.
                    if (!only_piece_map_inconsistent(*item)) {
                        status_message = "※ 記録が不整合なため検証できません: " + item->name;
                        break;
                    }
                }
                // What was held as good before: a piece that fails now is damaged.
                running_rechecks_[item->id] = item->piece_states;
                engine_->start_recheck(*item);
                status_message = "◆ ディスク上の実ファイル SHA-1 検証を開始: " + item->name;
            }
            synchronise();
            break;
    }
}

}  // namespace velmora
