// AppSettings, the one record of user preferences, with its enums, labels
// and defaults. Owned by the application object; stored in the state file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace velmora {

enum class ThemeKind : uint8_t {
    CyberNeon = 0,
    MidnightGlass = 1,
    NordicFrost = 2,
    SunsetSynth = 3,
    MatrixHacker = 4,
    SakuraLight = 5
};
enum class LayoutMode : uint8_t { BentoCards = 0, SleekStream = 1 };
enum class EncryptionPolicy : uint8_t { RequireMsePe = 0, PreferMsePe = 1, AllowFallback = 2 };
enum class GuardPolicy : uint8_t { Enforced = 0, Permissive = 1 };
enum class CloseButtonBehavior : uint8_t {
    PreventAutoExitWithDialog = 0,
    MinimizeToTaskbarOnClose = 1,
    ExitImmediately = 2
};
// The column the list table is sorted by, in the table's column order.
enum class ListSortColumn : uint8_t {
    Name = 0,
    Size = 1,
    Progress = 2,
    Status = 3,
    DownloadSpeed = 4,
    UploadSpeed = 5,
    Eta = 6,
    Ratio = 7,
    AddedAt = 8
};

struct AppSettings {
    ThemeKind theme = ThemeKind::CyberNeon;
    LayoutMode layout_mode = LayoutMode::BentoCards;
    std::string default_save_dir;
    // Speed caps in MB/s (MiB/s), in tenths (0.1 .. 999.9); 0: unlimited.
    // Files written before they took tenths hold whole numbers, which still
    // load; whole caps are written the same way.
    double max_download_mbps = 0;
    double max_upload_mbps = 50;
    uint16_t listen_port = 51413;
    EncryptionPolicy encryption_policy = EncryptionPolicy::PreferMsePe;
    GuardPolicy path_traversal_guard = GuardPolicy::Enforced;
    GuardPolicy ssrf_tracker_guard = GuardPolicy::Enforced;
    GuardPolicy quarantine_executables = GuardPolicy::Enforced;
    GuardPolicy strict_sha1_piece_check = GuardPolicy::Enforced;
    GuardPolicy auto_ban_poison_peers = GuardPolicy::Enforced;
    CloseButtonBehavior close_button_behavior = CloseButtonBehavior::PreventAutoExitWithDialog;
    // Ask the home router (UPnP IGD, NAT-PMP) to forward the listen port.
    bool port_mapping_enabled = true;
    // The network interface every connection is tied to ("tun0"); empty:
    // any. While it is missing or down nothing is sent.
    std::string bind_interface;
    // Downloads that run at once; the rest wait in the queue. 0: no limit.
    uint32_t max_active_downloads = 5;
    // Remote control (the RPC server and its web page). The window serves only
    // when rpc_enabled is set; velmora-cli daemon always serves. The password
    // is never stored, only rpc_password_hash (salted, see rpc/password.hpp).
    bool rpc_enabled = false;
    std::string rpc_bind_address = "127.0.0.1";
    uint16_t rpc_port = 9091;
    std::string rpc_username;
    std::string rpc_password_hash;
    std::vector<std::string> rpc_host_whitelist = {"localhost", "127.0.0.1", "::1"};
    // A folder whose new .torrent files are added; empty: none.
    std::string watch_dir;
    // Run when a task's download completes (words split like a shell, no
    // shell); empty: nothing.
    std::string on_complete_command;
    // The list table's sort order; newest first by default, which is the
    // order of the list itself.
    ListSortColumn list_sort_column = ListSortColumn::AddedAt;
    bool list_sort_descending = true;
    // Adding a .torrent from the window first shows its files, the save
    // folder and whether to start paused; off: it is added at once.
    bool show_add_dialog = true;

    bool operator==(const AppSettings&) const = default;
};

inline constexpr std::array<std::string_view, 6> kThemeKindNames = {
    "CyberNeon", "MidnightGlass", "NordicFrost", "SunsetSynth", "MatrixHacker", "SakuraLight"};
inline constexpr std::array<std::string_view, 6> kThemeKindLabels = {
    "◆ サイバー・ネオン",   "◆ ミッドナイト・グラス",   "◆ ノルディック・フロスト",
    "◆ サンセット・シンセ", "◆ マトリックス・ハッカー", "◆ サクラ・ライト"};

inline constexpr std::array<std::string_view, 2> kLayoutModeNames = {"BentoCards", "SleekStream"};
inline constexpr std::array<std::string_view, 2> kLayoutModeToggleLabels = {"表示: カード",
                                                                            "表示: リスト"};
inline constexpr std::string_view kLayoutToggleTooltip =
    "カード表示とスリムリスト表示を切り替えます";

inline constexpr std::array<std::string_view, 3> kEncryptionPolicyNames = {
    "RequireMsePe", "PreferMsePe", "AllowFallback"};
inline constexpr std::array<std::string_view, 3> kEncryptionPolicyLabels = {
    "暗号化必須 (MSE/PE 強制・平文遮断)", "暗号化優先 (MSE/PE 優先ハンドシェイク)",
    "互換モード (暗号化優先 + レガシー許可)"};

inline constexpr std::array<std::string_view, 2> kGuardPolicyNames = {"Enforced", "Permissive"};
inline constexpr std::array<std::string_view, 2> kGuardPolicyLabels = {"✓ 強制有効 (Enforced)",
                                                                       "緩和 (Permissive)"};

inline constexpr std::array<std::string_view, 3> kCloseButtonBehaviorNames = {
    "PreventAutoExitWithDialog", "MinimizeToTaskbarOnClose", "ExitImmediately"};
inline constexpr std::array<std::string_view, 3> kCloseButtonBehaviorDescriptions = {
    "自動終了しない (確認ダイアログを表示・最小化または継続を選択)",
    "自動終了しない (×ボタン押下時は即座に最小化して通信を継続)",
    "通常終了 (×ボタン押下時にそのままアプリを終了)"};
inline constexpr std::array<std::string_view, 3> kCloseButtonToggleLabels = {
    "×自動終了防止: ON (確認)", "×自動終了防止: ON (最小化)", "×自動終了防止: OFF"};

inline constexpr std::array<std::string_view, 9> kListSortColumnNames = {
    "Name",        "Size", "Progress", "Status", "DownloadSpeed",
    "UploadSpeed", "Eta",  "Ratio",    "AddedAt"};

// Next value of the toolbar close toggle: 0 -> 1 -> 2 -> 0.
CloseButtonBehavior next_close_behavior(CloseButtonBehavior current);

// Defaults, with default_save_dir from the known folders: Downloads, else
// the profile folder, each + "/VelmoraTorrents"; else the fixed fallback.
// Creates nothing.
AppSettings default_settings();

// The rule default_settings applies to the two known-folder lookups (either
// may have failed): Downloads, else profile, each + "/VelmoraTorrents", as
// UTF-8 text with U+FFFD for bytes that are not; else the fixed fallback.
std::string default_save_dir_from(const std::optional<std::filesystem::path>& downloads,
                                  const std::optional<std::filesystem::path>& profile);

}  // namespace velmora
