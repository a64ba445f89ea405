// ClientApp: the application object. Owns the settings and the task list
// (newest first) for the life of the process, and the engine handle. Both
// front ends (the desktop window and velmora-cli run) build the same object;
// drawing code only reads and edits it and calls its actions. Interface
// thread only.
//
// The front ends build it with the real engine parts (task seams, listener,
// DHT node: swarm_engine_options()); tests build it with none, or fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_saver.hpp"
#include "bencode/torrent_import.hpp"
#include "bt_engine/engine.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "shell/association.hpp"
#include "shell/reveal_open.hpp"

namespace velmora {

enum class ActiveDialog : uint8_t {
    None = 0,
    MagnetLink = 1,
    CreateTorrent = 2,
    Association = 3,
    Settings = 4,
    CloseConfirm = 5,
    AddTorrent = 6
};
enum class StatusFilter : uint8_t {
    All = 0,
    Downloading = 1,
    Seeding = 2,
    Finished = 3,
    Paused = 4
};
enum class DetailTab : uint8_t {
    Overview = 0,
    PieceMap = 1,
    Files = 2,
    PeersTrackers = 3,
    SecurityAudit = 4
};

// Deferred list change, carried out after drawing.
enum class TorrentActionKind : uint8_t { Remove = 0, ReAnnounce = 1, Recheck = 2 };
struct TorrentAction {
    TorrentActionKind kind = TorrentActionKind::Remove;
    std::string id;
    bool delete_files = false;  // Remove only
};

// The settings dialog's working copy: what "✓ 設定を保存して閉じる" applies.
// `port_entry` is the port field as typed, which may be out of range.
struct SettingsDraft {
    AppSettings settings;
    int64_t port_entry = 0;
};

// What an add did: the task added, the listed task with the same info hash,
// or the error text (also shown on the status line).
enum class AddOutcomeKind : uint8_t { Added = 0, Duplicate = 1, Failed = 2 };
struct AddOutcome {
    AddOutcomeKind kind = AddOutcomeKind::Failed;
    std::string id;     // Added, Duplicate
    std::string error;  // Failed
};

// A .torrent chosen in the window, read and checked, while the add dialog
// asks which of its files to fetch, where, and whether to start paused
// (app/add_draft.hpp has its rules).
struct TorrentAddDraft {
    std::vector<uint8_t> bytes;
    TorrentItem preview;  // the task as the import made it
    // Where the info dictionary lies in `bytes` (kept with the task), so the
    // file is decoded once, when the dialog opens.
    size_t info_offset = 0;
    size_t info_length = 0;
    std::vector<uint8_t> wanted;  // per entry of preview.files: 1 fetched, 0 skipped
    std::string save_dir;
    bool paused = false;
};

inline constexpr std::string_view kDefaultStatusMessage =
    "Velmora BitTorrent 稼働中 (×ボタン自動終了防止 / 実ネットワークP2P & WebSeed対応)";
// The same while the close button simply exits: it names no protection.
inline constexpr std::string_view kDefaultStatusMessageUnprotected =
    "Velmora BitTorrent 稼働中 (実ネットワークP2P & WebSeed対応)";
// The idle status line for the close button's behaviour; the periodic tick
// keeps an idle status line in step when the setting changes.
std::string_view default_status_message(CloseButtonBehavior behavior);
// The status line while the settings' bind_interface is missing or down
// (the interface's name follows), once each time it goes away.
inline constexpr std::string_view kInterfaceMissingPrefix = "※ 指定インターフェースがありません: ";
inline constexpr std::string_view kDefaultWizardComment =
    "Created with Velmora BitTorrent Client (Tavrin)";

// Minimum time between two periodic engine ticks, and between periodic saves.
inline constexpr std::chrono::milliseconds kTickInterval{400};
inline constexpr std::chrono::seconds kSaveInterval{5};

class ClientApp {
  public:
    using Clock = std::chrono::steady_clock;

    // Loads the state file, creates the engine and adds each argument (trimmed
    // of white space and double quotes) as a magnet link or an existing path.
    // `engine_options` gives the engine its seams, starters and task settings;
    // the speed caps and the state folder are the application's own (those
    // two fields are replaced). The defaults start no task at all.
    // `save_options`: the front ends save in the background; by default the
    // state file is written before save_state returns (what tests rely on).
    explicit ClientApp(const std::vector<std::string>& arguments, EngineOptions engine_options = {},
                       SaveOptions save_options = {});
    ~ClientApp();
    ClientApp(const ClientApp&) = delete;
    ClientApp& operator=(const ClientApp&) = delete;

    // Persisted and interface state (names as the interface knows them).
    AppSettings settings;
    std::vector<TorrentItem> torrents;
    // How reveal and open start their children; empty members: the desktop's
    // own. Tests record the children instead.
    ShellServices shell_services;
    std::string search_query;
    std::string magnet_input;
    std::string tracker_input;
    std::string wizard_source_path;
    std::string wizard_tracker_url;
    std::string wizard_comment;
    std::optional<TorrentAddDraft> add_draft;  // the add dialog's, while it is open
    AssociationStatus association_status;      // checked at start-up
    std::string status_message;
    std::optional<std::string> selected_torrent_id;
    Clock::time_point last_tick;
    Clock::time_point last_save;
    bool exit_confirmed = false;
    StatusFilter status_filter = StatusFilter::All;
    DetailTab detail_tab = DetailTab::Overview;
    ActiveDialog active_dialog = ActiveDialog::None;
    // While the settings dialog is open (see dialog_actions.hpp).
    std::optional<SettingsDraft> settings_draft;
    // A removal with files waiting for its confirmation (dialog_actions.hpp).
    std::optional<TorrentAction> removal_to_confirm;
    uint8_t category_filter = 255;

    TransferEngine& engine() { return *engine_; }
    // The speed caps the engine applies; their rates follow the settings'
    // max_download_mbps and max_upload_mbps at every engine tick.
    const RateLimits& rate_limits() const { return *rate_limits_; }
    // The encryption policy the engine's sessions follow; the settings'
    // encryption_policy at every engine tick.
    const PeerEncryption& encryption() const { return *encryption_; }
    // The router's answer to the listen port's mapping (see the settings'
    // port_mapping_enabled); Off when nothing is mapped.
    PortMappingStatus port_mapping_status() const { return engine_->port_mapping_status(); }
    // The interface every socket of the engine is tied to; the settings'
    // bind_interface at every engine tick.
    const NetworkBinding& network_binding() const { return *binding_; }

    // Saves the state (the explicit saves of the actions): a snapshot now,
    // written at once, or in the background (started at once when no save
    // is in flight and none started in the last 5 s, else at the first
    // tick that may). A failed write leaves the changes pending for the
    // next periodic save; it is reported on the status line once per streak.
    void save_state();
    // Waits for the save in flight and writes a save asked for that has not
    // started yet (the final save on exit; the destructor does this too).
    void flush_saves();
    // True while an explicit save waits to start (see save_state).
    bool save_waiting() const { return save_requested_; }
    // Every edit of a stored value (settings or a task record) calls this;
    // the periodic save writes only while a change is pending, so an idle
    // window does not rewrite a large state file every 5 s.
    void mark_changed() { ++change_count_; }
    bool has_unsaved_changes() const { return change_count_ != saved_count_; }
    // Moves whenever a stored value may have changed (for caches of what the
    // list shows, such as the font atlas's characters).
    uint64_t change_count() const { return change_count_; }
    // `save_dir` replaces the default save directory for this task (the
    // wizard points a new task at its source file's own folder).
    // `paused`: the task is listed paused and contacts nobody (a remote's
    // "add paused").
    AddOutcome add_torrent_file(const std::string& path,
                                const std::optional<std::string>& save_dir = std::nullopt,
                                bool paused = false);
    // The same from the file's bytes (a remote's upload). `file_priorities`,
    // one per file of the torrent, replace the imported ones (the add
    // dialog's choice); any other count is ignored.
    AddOutcome add_torrent_bytes(std::span<const uint8_t> bytes,
                                 const std::optional<std::string>& save_dir = std::nullopt,
                                 bool paused = false,
                                 std::span<const FilePriority> file_priorities = {});
    // The same once the bytes are imported (the add dialog imports them when
    // it opens): `imported`'s info dictionary lies in bytes the caller keeps
    // until this returns; a failed import is reported as the add's.
    AddOutcome add_imported_torrent(Result<ImportedTorrent, ImportFailure> imported,
                                    bool paused = false,
                                    std::span<const FilePriority> file_priorities = {});
    AddOutcome add_magnet_link(const std::string& text,
                               const std::optional<std::string>& save_dir = std::nullopt,
                               bool paused = false);
    // Adds one command-line argument by the argument rules.
    void add_argument(const std::string& argument);

    // The frame loop's non-drawing work: when 400 ms have passed, tick the
    // engine, append history samples, and save when 5 s have passed since the
    // last save and something changed since. Returns true when it ticked.
    bool tick_if_due(Clock::time_point now);

    // engine_tick with the whole list, then save_state: what the list does
    // after drawing when a torrent menu entry asked for a synchronisation.
    // Appends no history samples (only the periodic tick does).
    void synchronise();
    // engine_tick with the whole list, then the rebuild of tasks whose info
    // dictionary arrived (saved at once). True when a stored value changed.
    bool tick_now();

    // List actions without a window.
    // Card and row buttons: change the record and the status line only; the
    // engine sees it at the next periodic tick. The torrent menu's entries are
    // the same change followed by synchronise(). Each returns false (and does
    // nothing) when the id is not listed or the button would not be shown
    // (pause of a paused task, resume of one neither paused, waiting in the
    // queue nor in Error).
    // A resume is a forced start: a download runs at once, past the queue's
    // limit (max_active_downloads), until it is paused again; a download
    // waiting in the queue can be resumed that way too.
    // Resuming clears error_detail. A task in Error ("▶ 再試行") starts on a
    // fresh runtime: a magnet task still awaiting its metadata fetches it
    // again; any other verifies its files first (its error came from the
    // disk or from the record), and a record that cannot be rebuilt stays
    // as it is, with a message.
    bool pause_torrent(const std::string& id);
    // `past_queue` false (the RPC's torrent-start) puts a download back in
    // the queue instead of starting it at once.
    bool resume_torrent(const std::string& id, bool past_queue = true);
    // List header: "■ すべて一時停止" / "▶ すべて再開" (tick and save included).
    // "すべて再開" puts the paused tasks back into the queue (no forced start).
    void pause_all();
    void resume_all();
    void apply_action(const TorrentAction& action);

    // A ban (a host, as bans are stored) whose status line waits until no
    // task lists a session of that address: the engine ends them at its
    // sessions' next status poll, and the next tick shows their rows gone.
    void await_ban(const std::string& host);

    TorrentItem* find_torrent(const std::string& id);
    TorrentItem* selected_torrent();

    // A record the loader marked Error because it cannot run (its counts do
    // not add up, or an earlier record has its info hash): pause leaves it
    // alone, and only a recheck that can rebuild it (or a retry, which
    // starts with that recheck) starts it.
    bool start_blocked(const TorrentItem& item) const;

    // Deletes the files of removed tasks once none of their threads can
    // write any more (or after a bounded wait). `wait`: block until done
    // (closing the client).
    void finish_removals(Clock::time_point now, bool wait);
    bool removals_pending() const { return !pending_removals_.empty(); }

  private:
    bool retry_torrent(TorrentItem& item);

    // Rebuilds each task whose dictionary the engine fetched; true when one was.
    bool adopt_fetched_metadata();
    // Puts the result of each recheck that has ended on the status line.
    void report_finished_rechecks();
    // Names each ban on the status line once the engine lists no session of
    // its address any more (checked after every tick).
    void report_confirmed_bans();
    std::vector<std::string> awaited_bans_;
    // Rechecks started from the list, with the piece states held before.
    std::map<std::string, std::vector<PieceState>> running_rechecks_;

    struct PendingRemoval {
        std::weak_ptr<TorrentRuntime> runtime;
        TorrentItem item;
        Clock::time_point give_up_at;
    };

    std::filesystem::path state_folder_;
    // engine_tick after the settings' speed caps are applied.
    bool tick_engine();

    // Takes the outcome of a finished save: the saved count, or the report.
    void collect_save_outcome();
    // Starts a save when one may start now; true when it did.
    bool start_save(Clock::time_point now);

    // Failures of reveals and opens found on the background runner's thread.
    struct ShellFailureInbox {
        std::mutex mutex;
        std::vector<std::string> reasons;
    };
    std::shared_ptr<ShellFailureInbox> shell_failures_ = std::make_shared<ShellFailureInbox>();

    std::shared_ptr<RateLimits> rate_limits_;
    // The settings' encryption policy, as the engine's sessions see it.
    std::shared_ptr<PeerEncryption> encryption_;
    // The settings' bind_interface, as the engine's sockets see it.
    std::shared_ptr<NetworkBinding> binding_;
    // The missing interface is on the status line already (once per streak).
    bool interface_missing_reported_ = false;
    void report_missing_interface();
    std::unique_ptr<TransferEngine> engine_;
    StateSaver saver_;
    // An explicit save asked for that has not started yet (a save was in
    // flight, or the last one started less than 5 s ago).
    bool save_requested_ = false;
    std::optional<Clock::time_point> last_save_started_;
    std::vector<PendingRemoval> pending_removals_;
    bool save_failing_ = false;
    uint64_t change_count_ = 0;
    uint64_t saved_count_ = 0;  // change_count_ at the last successful write
};

// Longest a removal waits for the task's threads before deleting its files.
inline constexpr std::chrono::seconds kRemovalWriterDeadline{10};

// The argument rule on its own: trimmed of Unicode white space, then of
// double quotes at both ends.
std::string trim_argument(std::string_view argument);
// "✓ SHA-1検証完了: <name> (正常 N / 破損 M ピース)": N pieces verified now, M
// that were verified before the recheck (`before`) and failed it.
std::string recheck_result_text(const TorrentItem& item, const std::vector<PieceState>& before);
// True when the text starts with "magnet:?" (ASCII case-insensitive).
bool looks_like_magnet(std::string_view text);

}  // namespace velmora
