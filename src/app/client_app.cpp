#include "app/client_app.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/detail_rules.hpp"
#include "app/download_queue.hpp"
#include "app/error_texts.hpp"
#include "app/file_read.hpp"
#include "app/payload_delete.hpp"
#include "app/shell_actions.hpp"
#include "bencode/torrent_import.hpp"
#include "bt_engine/torrent/metadata_file.hpp"
#include "common/text.hpp"
#include "magnet/magnet.hpp"
#include "magnet/magnet_metadata.hpp"
#include "model/state_file.hpp"

namespace velmora {

std::string trim_argument(std::string_view argument) {
    std::string_view text = trim_unicode(argument);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

bool looks_like_magnet(std::string_view text) {
    return starts_with_ascii_ci(text, "magnet:?");
}

ClientApp::ClientApp(const std::vector<std::string>& arguments, EngineOptions engine_options,
                     SaveOptions save_options)
    : saver_(std::move(save_options)) {
    PersistedState state = load_state();
    settings = std::move(state.settings);
    torrents = std::move(state.torrents);
    if (!torrents.empty()) selected_torrent_id = torrents.front().id;
    association_status = query_association_status();
    // The tasks' info dictionaries are kept beside the state file.
    state_folder_ = state_file_location().parent_path();
    rate_limits_ = std::make_shared<RateLimits>();
    rate_limits_->apply(settings.max_download_mbps, settings.max_upload_mbps);
    engine_options.rate_limits = rate_limits_;
    encryption_ = std::make_shared<PeerEncryption>(settings.encryption_policy);
    engine_options.encryption = encryption_;
    binding_ = std::make_shared<NetworkBinding>(settings.bind_interface);
    engine_options.binding = binding_;
    engine_options.state_folder = state_folder_;
    engine_options.record_texts = {
        .tracker_status = tracker_status_text,
        .task_error = [](const StoreFailure& failure) { return error_text(failure); },
    };
    engine_ = std::make_unique<TransferEngine>(settings.listen_port, std::move(engine_options));
    wizard_tracker_url = std::string(default_tracker_url());
    wizard_comment = std::string(kDefaultWizardComment);
    status_message = std::string(default_status_message(settings.close_button_behavior));
    // The inbox outlives the app for a job still running on the background runner.
    shell_services.report_failure = [inbox = shell_failures_](std::string reason) {
        std::lock_guard lock(inbox->mutex);
        inbox->reasons.push_back(std::move(reason));
    };
    last_tick = Clock::now();
    last_save = last_tick;
    // Loading may have repaired the list (samples purged, hashes filled,
    // speeds reset); the first periodic save writes the cleaned list.
    mark_changed();
    for (const std::string& argument : arguments) add_argument(argument);
}

// The engine's own destructor tells every task's threads to wind down;
// files of removed tasks are deleted first, once nothing writes them.
ClientApp::~ClientApp() {
    finish_removals(Clock::now(), true);
    flush_saves();
}

void ClientApp::save_state() {
    // Every explicit save follows an edit; counting it as one keeps that edit
    // pending when the write fails.
    mark_changed();
    save_requested_ = true;
    start_save(Clock::now());
}

bool ClientApp::start_save(Clock::time_point now) {
    collect_save_outcome();
    if (saver_.busy()) return false;
    // In the background a large file is written at most once every 5 s
    // while things change; written in place, every explicit save goes at once.
    if (saver_.in_background() && last_save_started_ && now - *last_save_started_ < kSaveInterval)
        return false;
    last_save_started_ = now;
    save_requested_ = false;
    saver_.start(saver_.snapshot(settings, torrents), change_count_);
    collect_save_outcome();
    return true;
}

void ClientApp::collect_save_outcome() {
    auto outcome = saver_.take_outcome();
    if (!outcome) return;
    if (outcome->result) {
        saved_count_ = std::max(saved_count_, outcome->change_count);
        save_failing_ = false;
    } else if (!save_failing_) {
        // Once per streak of failures, not at every periodic save.
        save_failing_ = true;
        status_message = "※ 状態ファイルを保存できません: " + outcome->result.error();
    }
}

void ClientApp::flush_saves() {
    saver_.wait_idle();
    collect_save_outcome();
    if (!save_requested_) return;
    save_requested_ = false;
    last_save_started_ = Clock::now();
    saver_.start(saver_.snapshot(settings, torrents), change_count_);
    saver_.wait_idle();
    collect_save_outcome();
}

bool ClientApp::start_blocked(const TorrentItem& item) const {
    if (item.status != TorrentStatus::Error) return false;
    if (record_inconsistency(item)) return true;
    if (item.info_hash_bytes == InfoHashBytes{}) return false;
    for (const TorrentItem& other : torrents) {
        if (&other == &item) return false;
        if (other.info_hash_bytes == item.info_hash_bytes) return true;
    }
    return false;
}

void ClientApp::finish_removals(Clock::time_point now, bool wait) {
    while (!pending_removals_.empty()) {
        std::erase_if(pending_removals_, [&](const PendingRemoval& removal) {
            if (!TransferEngine::writers_ended(removal.runtime) && now < removal.give_up_at)
                return false;
            delete_payload_files(removal.item);
            status_message = "✓ トレントタスクと保存先の実ファイルを削除しました";
            return true;
        });
        if (!wait || pending_removals_.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = Clock::now();
    }
}

bool ClientApp::tick_engine() {
    // A change in the settings dialog reaches the transfers at this tick.
    rate_limits_->apply(settings.max_download_mbps, settings.max_upload_mbps);
    encryption_->set_policy(settings.encryption_policy);
    // Which downloads run and which wait, from this moment's statuses (a
    // finished, paused or removed download frees its place at this tick).
    assign_download_queue(torrents, settings.max_active_downloads);
    engine_->set_port_mapping(settings.port_mapping_enabled);
    binding_->set_interface(settings.bind_interface);
    const bool changed = engine_->engine_tick(torrents, settings.listen_port);
    report_missing_interface();
    return changed;
}

void ClientApp::report_missing_interface() {
    if (!binding_->missing()) {
        interface_missing_reported_ = false;
        return;
    }
    if (interface_missing_reported_) return;
    interface_missing_reported_ = true;
    status_message = std::string(kInterfaceMissingPrefix) + binding_->name();
}

void ClientApp::synchronise() {
    tick_now();
    save_state();
}

bool ClientApp::tick_now() {
    std::vector<bool> was_error;
    was_error.reserve(torrents.size());
    for (const TorrentItem& item : torrents)
        was_error.push_back(item.status == TorrentStatus::Error);
    bool changed = tick_engine();
    // A task the engine stopped (its files cannot be written) says why at once.
    for (size_t i = 0; i < torrents.size() && i < was_error.size(); ++i) {
        const TorrentItem& item = torrents[i];
        if (!was_error[i] && item.status == TorrentStatus::Error && item.error_detail)
            status_message = "※ " + *item.error_detail;
    }
    report_finished_rechecks();
    report_confirmed_bans();
    if (adopt_fetched_metadata()) {
        // A rebuilt layout is saved at once, not at the next periodic save.
        save_state();
        changed = true;
    }
    if (changed) mark_changed();
    return changed;
}

std::string recheck_result_text(const TorrentItem& item, const std::vector<PieceState>& before) {
    size_t good = 0;
    size_t damaged = 0;
    for (size_t i = 0; i < item.piece_states.size(); ++i) {
        if (item.piece_states[i] == PieceState::Verified)
            ++good;
        else if (i < before.size() && before[i] == PieceState::Verified)
            ++damaged;
    }
    return "✓ SHA-1検証完了: " + item.name + " (正常 " + std::to_string(good) + " / 破損 " +
           std::to_string(damaged) + " ピース)";
}

void ClientApp::await_ban(const std::string& host) {
    if (std::find(awaited_bans_.begin(), awaited_bans_.end(), host) == awaited_bans_.end())
        awaited_bans_.push_back(host);
}

void ClientApp::report_confirmed_bans() {
    std::erase_if(awaited_bans_, [&](const std::string& host) {
        if (!ban_confirmed(torrents, host)) return false;
        status_message = ban_done_text(host);
        return true;
    });
}

void ClientApp::report_finished_rechecks() {
    for (auto it = running_rechecks_.begin(); it != running_rechecks_.end();) {
        const TorrentItem* item = find_torrent(it->first);
        if (item != nullptr && item->status == TorrentStatus::Checking) {
            ++it;
            continue;
        }
        // A recheck cut short by a pause or a removal has no result to give.
        if (item != nullptr && item->status != TorrentStatus::Paused)
            status_message = recheck_result_text(*item, it->second);
        it = running_rechecks_.erase(it);
    }
}

bool ClientApp::adopt_fetched_metadata() {
    bool adopted_any = false;
    for (const FetchedMetadata& fetched : engine_->take_fetched_metadata()) {
        TorrentItem* item = find_torrent(fetched.id);
        if (item == nullptr || !fetched.info || !awaiting_metadata(*item)) continue;
        if (auto adopted = adopt_info_dictionary(*item, *fetched.info); adopted) {
            // Kept to serve it to peers and to survive a restart; a failed
            // write costs only that.
            (void)write_metadata_file(state_folder_, item->info_hash_bytes, *fetched.info);
        } else {
            item->status = TorrentStatus::Error;
            item->error_detail = error_text(adopted.error());
        }
        // The runtime was built for the provisional layout: the next tick
        // starts the task again with the new one (and scans the disk).
        engine_->restart_torrent(item->id);
        saver_.forget_digests(item->id);
        adopted_any = true;
    }
    return adopted_any;
}

namespace {
// Where an already listed task with this info hash stands, or null.
TorrentItem* find_by_info_hash(std::vector<TorrentItem>& torrents, const std::string& info_hash) {
    auto it = std::find_if(torrents.begin(), torrents.end(),
                           [&](const TorrentItem& t) { return t.info_hash == info_hash; });
    return it == torrents.end() ? nullptr : &*it;
}
}  // namespace

AddOutcome ClientApp::add_torrent_file(const std::string& path,
                                       const std::optional<std::string>& save_dir, bool paused) {
    auto bytes = read_torrent_source(path);
    if (!bytes) {
        status_message = "※ ファイル読み込みエラー: " + bytes.error();
        return {AddOutcomeKind::Failed, {}, bytes.error()};
    }
    return add_torrent_bytes(*bytes, save_dir, paused);
}

AddOutcome ClientApp::add_torrent_bytes(std::span<const uint8_t> bytes,
                                        const std::optional<std::string>& save_dir, bool paused,
                                        std::span<const FilePriority> file_priorities) {
    return add_imported_torrent(
        import_torrent(bytes, save_dir ? *save_dir : settings.default_save_dir), paused,
        file_priorities);
}

AddOutcome ClientApp::add_imported_torrent(Result<ImportedTorrent, ImportFailure> imported,
                                           bool paused,
                                           std::span<const FilePriority> file_priorities) {
    if (!imported) {
        std::string error = error_text(imported.error());
        status_message = "※ トレント解析エラー: " + error;
        return {AddOutcomeKind::Failed, {}, std::move(error)};
    }
    if (TorrentItem* existing = find_by_info_hash(torrents, imported->item.info_hash)) {
        selected_torrent_id = existing->id;
        status_message = "既に同じInfoHashのトレントが登録されています: " + existing->name;
        return {AddOutcomeKind::Duplicate, existing->id, {}};
    }
    // Kept so that the task can serve its dictionary to peers fetching it.
    (void)write_metadata_file(state_folder_, imported->item.info_hash_bytes, imported->info_bytes);
    std::string name = imported->item.name;
    std::string id = imported->item.id;
    if (paused) imported->item.status = TorrentStatus::Paused;
    if (file_priorities.size() == imported->item.files.size()) {
        for (size_t i = 0; i < file_priorities.size(); ++i)
            imported->item.files[i].priority = file_priorities[i];
    }
    selected_torrent_id = id;
    torrents.insert(torrents.begin(), std::move(imported->item));
    mark_changed();
    synchronise();
    status_message = "✓ .torrent を追加し実ファイル転送を開始しました: " + name;
    return {AddOutcomeKind::Added, id, {}};
}

AddOutcome ClientApp::add_magnet_link(const std::string& text,
                                      const std::optional<std::string>& save_dir, bool paused) {
    auto imported = import_magnet_text(text, save_dir ? *save_dir : settings.default_save_dir);
    if (!imported) {
        std::string error = error_text(imported.error());
        status_message = "※ マグネットリンクエラー: " + error;
        return {AddOutcomeKind::Failed, {}, std::move(error)};
    }
    if (TorrentItem* existing = find_by_info_hash(torrents, imported->info_hash)) {
        selected_torrent_id = existing->id;
        status_message = "既に登録済みのマグネットタスクです: " + existing->name;
        return {AddOutcomeKind::Duplicate, existing->id, {}};
    }
    std::string name = imported->name;
    std::string id = imported->id;
    if (paused) imported->status = TorrentStatus::Paused;
    selected_torrent_id = id;
    torrents.insert(torrents.begin(), std::move(*imported));
    mark_changed();
    synchronise();
    status_message = "✓ マグネットリンクを起動しました: " + name;
    return {AddOutcomeKind::Added, id, {}};
}

void ClientApp::add_argument(const std::string& argument) {
    std::string text = trim_argument(argument);
    if (text.empty()) return;
    if (looks_like_magnet(text)) {
        add_magnet_link(text);
        return;
    }
    std::error_code ec;
    // Any entry counts, whatever its extension or kind; reading decides.
    if (std::filesystem::exists(std::filesystem::symlink_status(text, ec))) add_torrent_file(text);
}

bool ClientApp::tick_if_due(Clock::time_point now) {
    if (now - last_tick < kTickInterval) return false;
    last_tick = now;
    bool changed = tick_now();
    finish_removals(now, false);
    for (TorrentItem& item : torrents) {
        changed |=
            push_speed_sample(item.speed_history_down, speed_sample_mib(item.download_speed_bps));
        changed |=
            push_speed_sample(item.speed_history_up, speed_sample_mib(item.upload_speed_bps));
    }
    if (changed) mark_changed();
    {
        std::lock_guard lock(shell_failures_->mutex);
        if (!shell_failures_->reasons.empty())
            status_message = open_failed_text(shell_failures_->reasons.back());
        shell_failures_->reasons.clear();
    }
    if (status_message == kDefaultStatusMessage ||
        status_message == kDefaultStatusMessageUnprotected)
        status_message = std::string(default_status_message(settings.close_button_behavior));
    collect_save_outcome();
    // Nothing pending: no write, and the next change may be saved at once.
    if (has_unsaved_changes() && now - last_save >= kSaveInterval) {
        last_save = now;
        mark_changed();  // as an explicit save: a failed write leaves it pending
        save_requested_ = true;
    }
    if (save_requested_) start_save(now);
    return true;
}

std::string_view default_status_message(CloseButtonBehavior behavior) {
    return behavior == CloseButtonBehavior::ExitImmediately ? kDefaultStatusMessageUnprotected
                                                            : kDefaultStatusMessage;
}

TorrentItem* ClientApp::find_torrent(const std::string& id) {
    auto it = std::find_if(torrents.begin(), torrents.end(),
                           [&](const TorrentItem& t) { return t.id == id; });
    return it == torrents.end() ? nullptr : &*it;
}

TorrentItem* ClientApp::selected_torrent() {
    return selected_torrent_id ? find_torrent(*selected_torrent_id) : nullptr;
}

}  // namespace velmora
