// The torrent list's rules without a window: the filter predicate, the
// side panel's counts and totals, the statistics texts of cards and rows,
// the toolbar's setting switches and the per-frame pending work of the list
// (one deferred action and a synchronisation flag). Interface thread; the
// pure helpers may run anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/client_app.hpp"
#include "app/shell_actions.hpp"

namespace velmora {

inline constexpr uint8_t kAllCategories = 255;
// The category filter holds a TorrentCategory through a byte, with this
// value beside the categories.
static_assert(std::is_same_v<std::underlying_type_t<TorrentCategory>, uint8_t>);
static_assert(kTorrentCategoryNames.size() < kAllCategories);

// True when `status` passes the status filter (unknown values pass all).
bool status_passes(StatusFilter filter, TorrentStatus status);

// True when the trimmed, ASCII-lower-cased text starts with "magnet:?".
bool search_is_magnet(std::string_view search_query);
// The text the list filters by: empty for a magnet link being typed,
// otherwise the trimmed, ASCII-lower-cased query.
std::string list_filter_text(std::string_view search_query);

// The filter predicate; `filter_text` is list_filter_text's result.
bool torrent_matches(const TorrentItem& item, StatusFilter status_filter, uint8_t category_filter,
                     std::string_view filter_text);
// Indices of the listed torrents that pass the application's filters.
std::vector<size_t> filtered_indices(const ClientApp& app);
// What a list with nothing to show says: the add hint only when there is no
// task at all; when the filters or the search hide every task, this.
inline constexpr std::string_view kListNoMatchMessage = "条件に一致するタスクはありません";
enum class EmptyListKind : uint8_t { NoTasks = 0, NoMatch = 1 };
EmptyListKind empty_list_kind(const ClientApp& app);

// The list table's order: `indices` (into `torrents`) sorted by one column,
// stable, so equal values keep the list's own order (newest first) in both
// directions. Names compare by their bytes, ASCII letters without case;
// the remaining time of a task that is not downloading counts as endless
// (a finished one as none).
std::vector<size_t> sorted_indices(const std::vector<TorrentItem>& torrents,
                                   std::vector<size_t> indices, ListSortColumn column,
                                   bool descending);
// The seconds a download still needs at its speed; 0 when complete and
// UINT64_MAX while it does not move (what "∞" shows).
uint64_t remaining_seconds(const TorrentItem& item);
// A click on a table header: the settings take the order and are saved when
// it changed. Returns true when it changed.
bool choose_list_sort(ClientApp& app, ListSortColumn column, bool descending);

// A text cut to `width` as measured by `measure`: itself when it fits,
// else its longest prefix (whole UTF-8 characters) followed by "…" that
// fits, and "…" alone when nothing more does.
inline constexpr std::string_view kEllipsis = "…";
std::string ellipsized(std::string_view text, float width,
                       const std::function<float(std::string_view)>& measure);

// Counts of the five status filter rows, by StatusFilter value.
std::array<size_t, 5> status_filter_counts(const std::vector<TorrentItem>& torrents);

struct SpeedTotals {
    uint64_t down_bps = 0;
    uint64_t up_bps = 0;
};
SpeedTotals speed_totals(const std::vector<TorrentItem>& torrents);

// Progress bar: downloaded / total clamped to 1, 0 without a size.
// Shown in place of the status label while a Downloading task added from a
// magnet link fetches its info dictionary (the stored status stays).
inline constexpr std::string_view kFetchingMetadataLabel = "⏳ メタデータ取得中...";
// Shown in place of the status label while a Downloading task waits in the
// download queue (this takes precedence over the metadata label).
inline constexpr std::string_view kQueueWaitingLabel = "⏸ 待機中";
bool fetching_metadata(const TorrentItem& item);
// What stands for a size, a piece count or the piece map while a task
// awaits its metadata: nothing of them is known yet.
inline constexpr std::string_view kUnknownValueText = "—";
// The list's risk badge; none while the metadata is awaited (nothing has
// been verified, so no "verified" mark), else risk_badge_text's.
std::string_view shown_risk_badge(const TorrentItem& item);
std::string_view shown_status_label(const TorrentItem& item);

double progress_ratio(const TorrentItem& item);
// Width of the filled part, or 0 when it would not exceed 1 point.
float progress_fill_width(double ratio, float track_width);
// The fill turns from `accent` to `success` here.
inline constexpr double kProgressCompleteRatio = 0.999;

size_t verified_piece_count(const TorrentItem& item);

// Statistics texts of cards and rows.
std::string percent_text(double ratio);              // "12.3%"
std::string progress_text(const TorrentItem& item);  // "12.3%  (a / b)"
// The payload's size; "—" while the task awaits its metadata.
std::string total_size_text(const TorrentItem& item);
std::string down_speed_text(const TorrentItem& item);  // "↓ ..."
std::string up_speed_text(const TorrentItem& item);    // "↑ ..."
std::string verified_pieces_text(const TorrentItem& item);
std::string web_seeds_text(const TorrentItem& item);      // empty without web seeds
std::string share_ratio_text(const TorrentItem& item);    // "共有比: 0.50"
double share_ratio(const TorrentItem& item);              // uploaded / max(downloaded, 1)
std::string share_ratio_number(const TorrentItem& item);  // "0.50"

// Toolbar switches: each changes one setting and saves at once.
void toggle_layout(ClientApp& app);
void cycle_close_behavior(ClientApp& app);  // also sets the status line
void choose_theme(ClientApp& app, ThemeKind theme);
// The search box's start: takes the whole field text, empties the field and
// adds it as a magnet link. Does nothing unless the text is a magnet link.
bool start_magnet_from_search(ClientApp& app);

// "保存先フォルダを開く": creates the default save folder and opens it;
// failures are not reported.
void open_default_save_folder(ClientApp& app);

// One frame's deferred work of a drawing area: at most one action (a later
// choice replaces an earlier one) and, for the list, a synchronisation.
struct PendingListWork {
    std::optional<TorrentAction> action;
    bool synchronise = false;
};
// After the list was drawn: the synchronisation, then the action.
void finish_list_frame(ClientApp& app, PendingListWork& work);

// Torrent menu entries that change the record at once: the card's change,
// then the list synchronises after drawing.
void menu_toggle_pause(ClientApp& app, const std::string& id, PendingListWork& work);
// "▶ 完了ファイルを開く / 実行する": only with files; the first one. Returns
// the confirmation an executable file waits for.
std::optional<OpenConfirmation> menu_open_first_file(ClientApp& app, const std::string& id);

// Status texts of the copy entries.
std::string magnet_copied_text(const TorrentItem& item);
std::string info_hash_copied_text(const TorrentItem& item);

}  // namespace velmora
