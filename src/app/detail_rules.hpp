// The detail panel's rules without a window: the speed graph's scale and
// points, the piece map's texts and click rules, the file priority cycle,
// peer bans, adding and removing trackers, and the metadata texts.
// Interface thread; the pure helpers may run anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"

namespace velmora {

// ---- Speed graph ----

// The graph never scales below this many MiB/s.
inline constexpr float kGraphScaleFloor = 5.0f;
// Largest of the floor and every sample of both histories (NaN ignored).
float graph_scale(const std::vector<float>& down, const std::vector<float>& up);

struct GraphPoint {
    float x = 0;
    float y = 0;
};
// The polyline of one history inside the rectangle (left, top, width,
// height): oldest first, none for fewer than two samples.
std::vector<GraphPoint> graph_points(const std::vector<float>& history, float left, float top,
                                     float width, float height, float scale);

// ---- Piece map ----

// Expected hash of a piece as 40 lower-case hex characters, or "n/a".
std::string piece_expected_hash(const TorrentItem& item, size_t index);
std::string piece_tooltip(const TorrentItem& item, size_t index);
// Primary click on a cell: Pending becomes HighPriority (status line set);
// any other state is left alone. Returns true when it changed.
bool piece_cell_clicked(ClientApp& app, TorrentItem& item, size_t index);
// The piece menu's "★ 最優先で取得する" (Pending only; its own status text).
bool piece_menu_prioritize(ClientApp& app, TorrentItem& item, size_t index);
std::string piece_hash_copied_text(size_t index);

// How the map shows a whole torrent in the area it has: squares as large as
// let every piece fit (at most 16 with gaps of 4, at least 3 with gaps of
// 1), and when even the smallest do not, each square stands for a group of
// consecutive pieces (the fewest per square that fit, on squares as large
// as the groups then allow).
struct PieceMapLayout {
    int cell = 16;    // side of a square
    int spacing = 4;  // gap between squares
    size_t per_row = 1;
    size_t group = 1;  // pieces per square
    size_t squares = 0;
    int pitch() const { return cell + spacing; }
};
inline constexpr int kLargestPieceCell = 16;
inline constexpr int kSmallestPieceCell = 3;
PieceMapLayout piece_map_layout(size_t piece_count, float width, float height);
// Pieces [first, last) of square `square`, clamped to the piece count.
struct PieceRange {
    size_t first = 0;
    size_t last = 0;
};
PieceRange square_pieces(const PieceMapLayout& layout, size_t square, size_t piece_count);
// A group shows its least advanced piece: CorruptedReset, then Pending,
// HighPriority, Downloading, Verified. Pending for an empty range.
PieceState group_state(const std::vector<PieceState>& states, PieceRange range);
// One piece: piece_tooltip. A group: "ピース #a – #b" with its state and
// how many of its pieces are verified.
std::string piece_group_tooltip(const TorrentItem& item, PieceRange range);
// Primary click on a group: its Pending pieces become HighPriority (one
// piece: piece_cell_clicked). Returns true when any changed.
bool piece_group_clicked(ClientApp& app, TorrentItem& item, PieceRange range);

// ---- Files ----

FilePriority next_priority(FilePriority priority);
std::string priority_button_text(FilePriority priority);  // "優先度: [標準]"
// "(a / b)"; "(— / —)" while the task awaits its metadata.
std::string file_size_text(const TorrentItem& item, const TorrentFileEntry& file);
// Indices of the files the file list shows, in order: every file but pads.
std::vector<size_t> shown_file_indices(const TorrentItem& item);

// ---- Peers and trackers ----

// The host of an endpoint as bans store it and the engine compares it with
// a session's address: the text before the ':' of "198.51.100.7:6881", the
// address inside the brackets of "[2001:db8::1]:6881", and all of a text
// with no ':' or with more than one outside brackets (an address alone, as
// an incoming peer's row shows it).
std::string_view endpoint_host(std::string_view endpoint);
// Carries out a ban request after the rows were drawn: the host is listed
// once in this task's bans and in every other task's (so the engine ends
// the address's sessions of every task), every peer with that endpoint
// leaves this task's list, and the status line says so once the engine
// confirms (ClientApp::await_ban).
void ban_peer(ClientApp& app, TorrentItem& item, const std::string& endpoint);
// True when no task lists a session of `host` (its peer rows are the
// engine's sessions connected now).
bool ban_confirmed(const std::vector<TorrentItem>& torrents, std::string_view host);
std::string ban_done_text(std::string_view host);  // "× ピア '<host>' をBAN遮断しました"

enum class AddTrackerOutcome : uint8_t { Blank = 0, Blocked = 1, BadScheme = 2, Added = 3 };
inline constexpr std::string_view kTrackerBlockedText =
    "※ SSRF保護によりローカル/内部IPトラッカーをブロックしました";
inline constexpr std::string_view kTrackerBadSchemeText =
    "※ トラッカーは http://, https://, udp:// のみ対応しています";
inline constexpr std::string_view kTrackerAddedText =
    "✓ 安全なトラッカーを追加し再アナウンスしました";
inline constexpr std::string_view kTrackerAddedStatusText = "アナウンス待機中...";
// "＋ 追加": tests app.tracker_input with the guard. Added: the tracker is
// appended, the field emptied, a re-announce queued in `pending`. Rejected:
// only the status line changes. Blank: nothing at all.
AddTrackerOutcome add_tracker_from_input(ClientApp& app, TorrentItem& item,
                                         std::optional<TorrentAction>& pending);
// After the panel was drawn: the pending action. When "＋ 追加" added a
// tracker in this frame and queued the re-announce, the status line keeps
// the added tracker's message (the user's own action has the last word).
void finish_detail_frame(ClientApp& app, const std::optional<TorrentAction>& pending,
                         bool tracker_added);
// Carries out a removal request after the rows were drawn (others keep
// their order and tiers). False for an index out of range.
bool remove_tracker(TorrentItem& item, size_t index);
// The status column of the DHT row: "⏳ DHT 検索中..." while a lookup runs,
// "✓ DHT: ノード N / ピア M" after it; none when the task has no DHT row.
std::optional<std::string> dht_row_status_text(const TorrentItem& item);

// The port mapping line under the trackers: "ポート開放: UPnP ✓ 外部ポート N"
// once the router mapped the listen port, "ポート開放: 失敗 (<reason>)" when
// it could not; none while mapping is off or still under way.
inline constexpr std::string_view kPortMappingNoRouterText = "ルーターが見つかりません";
inline constexpr std::string_view kPortMappingRefusedText = "ルーターが拒否しました コード ";
inline constexpr std::string_view kPortMappingNoAnswerText = "ルーターの応答がありません";
std::optional<std::string> port_mapping_row_text(const PortMappingStatus& status);

// ---- Metadata ----

std::string piece_layout_text(const TorrentItem& item);  // "N 個 × ... (SHA-1検証済: V 個)"
inline constexpr std::string_view kInfoHashCopiedText = "✓ SHA-1 InfoHash をコピーしました";

}  // namespace velmora
