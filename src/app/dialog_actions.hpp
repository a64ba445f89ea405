// What the buttons and fields of the magnet, settings and close dialogs and
// of the create-torrent wizard do, without a window: the drawing code calls
// these and only adds what the native window must do (minimise, close).
// Also the native file dialogs that stay open across frames (folder for the
// save directory, the wizard's source and output), polled once per frame.
// Interface thread; everything edits the ClientApp passed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "bencode/torrent_create.hpp"
#include "platform/native_dialogs.hpp"

namespace velmora {

inline constexpr std::string_view kMinimizedToBackgroundMessage =
    "✓ ウィンドウを最小化しバックグラウンドで転送を継続しています";
inline constexpr std::string_view kWizardSourceMissingMessage = "※ 元ファイルが存在しません";
inline constexpr std::string_view kWizardSuggestedName = "created_package.torrent";
inline constexpr std::string_view kWizardOutputIsSourceMessage = "※ 出力先が元ファイルと同じです";
// Appended to the status line after a created torrent was added.
inline constexpr std::string_view kWizardPieceSizeText = "  ピースサイズ: ";
inline constexpr std::string_view kWizardLeftOutText = "  除外 (隠し・リンク等): ";
inline constexpr std::string_view kWizardRefusedText = "  遮断したURL: ";

inline constexpr double kMinSpeedMbps = 0.1;
inline constexpr double kMaxSpeedMbps = 999.9;
inline constexpr uint16_t kMinListenPort = 1024;
inline constexpr uint16_t kMaxListenPort = 65535;
inline constexpr uint32_t kMaxActiveDownloadsField = 9999;
inline constexpr std::string_view kListenPortRangeMessage =
    "※ ポート番号は 1024〜65535 で指定してください";

// ---- Magnet dialog ----
// "貼り付け": the clipboard text replaces the field exactly as read; no text
// (empty clipboard, not text, locked) changes nothing.
void paste_magnet_text(ClientApp& app, const std::optional<std::string>& clipboard);
// "▶ セキュリティ検証して直ちに開始": copy, clear, close, then add the copy
// (an empty field is added too, so the link check reports it).
void start_magnet_link(ClientApp& app);
// "閉じる": closes; the text stays for the next time.
void close_magnet_dialog(ClientApp& app);

// ---- Settings dialog ----
// The dialog edits a copy (ClientApp::settings_draft): "✓ 設定を保存して閉じる"
// applies it, "キャンセル", the window's close button and Escape drop it.
// The setters below edit that copy and return true when a value changed.
// A speed field: 0 or less is unlimited (0); anything positive is rounded to
// tenths within kMinSpeedMbps .. kMaxSpeedMbps.
double clamp_speed_mbps(double value);
bool set_speed_limit(double& field, double value);
uint16_t clamp_listen_port(int64_t value);
bool valid_listen_port(int64_t value);
// The port field as typed; the copy's port follows only a valid entry.
bool set_port_entry(SettingsDraft& draft, int64_t value);
// kListenPortRangeMessage while the typed port is out of range, else empty.
std::string_view port_entry_error(const SettingsDraft& draft);
// The interface name as saved: without the white space typed around it.
std::string trimmed_interface_name(std::string_view typed);
// Opens the dialog on a fresh copy of the live settings.
void open_settings_dialog(ClientApp& app);
// The copy the open dialog edits (made from the live settings when none).
SettingsDraft& settings_draft(ClientApp& app);
// "同時ダウンロード数": clamped to 0 (no limit) .. kMaxActiveDownloadsField.
bool set_max_active_downloads(AppSettings& settings, int64_t value);
bool choose_close_behavior(AppSettings& settings, size_t index);
bool choose_encryption_policy(AppSettings& settings, size_t index);
bool toggle_guard(GuardPolicy& field);
// "✓ 設定を保存して閉じる": applies the copy (the toolbar's own theme and
// layout stay as they are now), saves and closes. With the port out of range
// the status line says so and the dialog stays open (false).
bool save_settings_and_close(ClientApp& app);
// "キャンセル", the close button, Escape: closes and drops the copy.
void cancel_settings_dialog(ClientApp& app);

// ---- Removing a task with its files ----
inline constexpr std::string_view kRemoveFilesQuestion =
    "保存ファイルも削除しますか？ この操作は元に戻せません。";
// "× 保存ファイルごと完全削除 (ディスクからも削除)": nothing is removed yet; the
// window asks first (ClientApp::removal_to_confirm).
void ask_remove_with_files(ClientApp& app, const std::string& id);
// "削除する": removes the task and its files (the task may be gone meanwhile:
// then nothing happens).
void confirm_removal(ClientApp& app);
// "キャンセル", Escape: nothing is removed.
void cancel_removal(ClientApp& app);

// ---- Close-confirmation dialog ----
void continue_without_closing(ClientApp& app);
// The caller minimises the native window.
void minimize_and_continue(ClientApp& app);
// The caller asks the native window to close; the close request then finds
// exit_confirmed set and lets the window go.
void confirm_full_exit(ClientApp& app);
// The behaviour button: next value in the cycle 0 → 1 → 2 → 0, saved.
void cycle_close_behavior_in_dialog(ClientApp& app);

// ---- Create-torrent wizard ----
// The first check of "▶ .torrent を生成してシード開始": the trimmed source path when
// something exists there; otherwise the status line says so and none.
std::optional<std::filesystem::path> wizard_source_to_create(ClientApp& app);
platform::NativeDialogRequest wizard_save_request();
// Once the output path is chosen: an output that is the source
// file itself is refused (kWizardOutputIsSourceMessage); otherwise create the
// file; on an error show it unchanged and keep the wizard open (false);
// otherwise add the new file as a task that seeds from the source's own
// folder and close the wizard.
bool wizard_create_and_add(ClientApp& app, const std::filesystem::path& source,
                           const std::filesystem::path& output);
// Whether `output` names the file `source` names: the same device and inode
// (links included), or the same path once resolved.
bool wizard_output_is_source(const std::filesystem::path& source,
                             const std::filesystem::path& output);
// What the status line gets after the created task was added: the piece
// size, then what a folder left out and which URLs the guard refused (at
// most five of each, then how many more).
std::string wizard_result_suffix(const CreatedTorrent& created);
// The new task's save directory: the folder holding the source file or folder.
std::string wizard_save_dir(const std::filesystem::path& source);

// ---- Native dialogs open across frames ----
enum class PickPurpose : uint8_t {
    SaveDirectory = 0,       // settings "変更..."
    WizardSource = 1,        // wizard "ファイルを選択"
    WizardOutput = 2,        // wizard save dialog, then create and add
    OpenTorrentFile = 3,     // toolbar / empty list: add the chosen .torrent
    WizardSourceFolder = 4,  // wizard "フォルダを選択"
    AddSaveDirectory = 5     // add dialog "変更...": the new task's folder
};
inline constexpr std::string_view kTorrentFileFilterName = "BitTorrent Metadata";

struct PendingPick {
    PickPurpose purpose = PickPurpose::SaveDirectory;
    platform::NativeDialog dialog;
    std::filesystem::path wizard_source;  // WizardOutput: the checked source
};

// The dialog a purpose belongs to; an answer is only used while it is open
// (None: the main window's own, used whatever is open).
ActiveDialog dialog_of(PickPurpose purpose);

// Opens the native dialog for `purpose` unless one is open already. When it
// cannot be shown, the status line gets "※ " and the reason.
void start_pick(ClientApp& app, std::optional<PendingPick>& slot, PickPurpose purpose,
                std::filesystem::path wizard_source = {});
// Once per frame: uses the answer when the dialog has ended (cancel: nothing
// changes). Returns true when it changed the settings dialog's copy.
bool poll_pick(ClientApp& app, std::optional<PendingPick>& slot);
// "▶ .torrent を生成してシード開始": checks that the source entered exists
// (else says so on the status line), then opens the save dialog for the
// .torrent; its answer creates the file and adds the task.
void start_wizard_generate(ClientApp& app, std::optional<PendingPick>& slot);

}  // namespace velmora
