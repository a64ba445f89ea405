// ClientApp: the application object. Owns the settings and the task list
// (newest first) for the life of the process, and the engine handle. Both
// front ends (the desktop window and velmora-cli run) build the same object;
// drawing code only reads and edits it and calls its actions. Interface
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bt_engine/engine.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"

namespace velmora {

enum class ActiveDialog : uint8_t { None = 0, MagnetLink = 1, CreateTorrent = 2, Association = 3, Settings = 4, CloseConfirm = 5 };
enum class StatusFilter : uint8_t { All = 0, Downloading = 1, Seeding = 2, Finished = 3, Paused = 4 };
enum class DetailTab : uint8_t { Overview = 0, PieceMap = 1, Files = 2, PeersTrackers = 3, SecurityAudit = 4 };

// Deferred list change, carried out after drawing.
enum class TorrentActionKind : uint8_t { Remove = 0, ReAnnounce = 1, Recheck = 2 };
struct TorrentAction {
    TorrentActionKind kind = TorrentActionKind::Remove;
    std::string id;
    bool delete_files = false;  // Remove only
};

inline constexpr std::string_view kDefaultStatusMessage =
    "Velmora BitTorrent 稼働中 (×ボタン自動終了防止 / 実ネットワークP2P & WebSeed対応)";
inline constexpr std::string_view kDefaultWizardComment = "Created with Velmora BitTorrent Client (Tavrin)";

class ClientApp {
public:
    using Clock = std::chrono::steady_clock;

    // Loads the state file, creates the engine and adds each argument (trimmed
    // of white space and double quotes) as a magnet link or an existing path.
    explicit ClientApp(const std::vector<std::string>& arguments);
    ~ClientApp();

    // Persisted and interface state (names as the interface knows them).
    AppSettings settings;
    std::vector<TorrentItem> torrents;
    std::string search_query;
    std::string magnet_input;
    std::string tracker_input;
    std::string wizard_source_path;
    std::string wizard_tracker_url;
    std::string wizard_comment;
    std::string status_message;
    std::optional<std::string> selected_torrent_id;
    Clock::time_point last_tick;
    Clock::time_point last_save;
    bool exit_confirmed = false;
    StatusFilter status_filter = StatusFilter::All;
    DetailTab detail_tab = DetailTab::Overview;
    ActiveDialog active_dialog = ActiveDialog::None;
    uint8_t category_filter = 255;

    TransferEngine& engine() { return *engine_; }

    void save_state();
    void add_torrent_file(const std::string& path);
    void add_magnet_link(const std::string& text);
    // Adds one command-line argument by the argument rules.
    void add_argument(const std::string& argument);

    // The frame loop's non-drawing work: when 400 ms have passed, tick the
    // engine, append history samples, and save every 5 s. Returns true when
    // it ticked.
    bool tick_if_due(Clock::time_point now);

    // List actions without a window.
    void pause_torrent(const std::string& id);
    void resume_torrent(const std::string& id);
    void pause_all();
    void resume_all();
    void apply_action(const TorrentAction& action);

    TorrentItem* find_torrent(const std::string& id);
    TorrentItem* selected_torrent();

private:
    std::unique_ptr<TransferEngine> engine_;
};

}  // namespace velmora
