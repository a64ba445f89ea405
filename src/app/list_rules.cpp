#include "app/list_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/shell_actions.hpp"
#include "common/text.hpp"
#include "shell/reveal_open.hpp"

namespace velmora {

namespace {

// The format must take exactly one double. Text beyond 63 characters is cut off rather than
// written past the buffer.
std::string printf_text(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

bool status_passes(StatusFilter filter, TorrentStatus status) {
    switch (filter) {
        case StatusFilter::All:
            return true;
        case StatusFilter::Downloading:
            return status == TorrentStatus::Downloading;
        case StatusFilter::Seeding:
            return status == TorrentStatus::Seeding;
        case StatusFilter::Finished:
            // A seeding torrent passes here as well as under Seeding, so the two filters overlap.
            return status == TorrentStatus::Seeding || status == TorrentStatus::Completed;
        case StatusFilter::Paused:
            return status == TorrentStatus::Paused;
    }
    return true;
}

bool search_is_magnet(std::string_view search_query) {
    // "  MAGNET:?xt=" qualifies, but "magnet:" without the question mark does not and still works
    // as an ordinary search.
    return ascii_lower(trim_unicode(search_query)).starts_with("magnet:?");
}

std::string list_filter_text(std::string_view search_query) {
    std::string lowered = ascii_lower(trim_unicode(search_query));
    // A link being typed must not hide the list.
    if (lowered.starts_with("magnet:?")) return {};
    return lowered;
}

bool torrent_matches(const TorrentItem& item, StatusFilter status_filter, uint8_t category_filter,
                     std::string_view filter_text) {
    if (!status_passes(status_filter, item.status)) return false;
    // Compared as bytes, because kAllCategories is not a TorrentCategory value.
    if (category_filter != kAllCategories && category_filter != uint8_t(item.category))
        return false;
    if (filter_text.empty()) return true;
    // Only the record's side is lowered here, so a filter text holding capitals would never match.
    // Folding covers ASCII only: other letters must agree in case.
    return ascii_lower(item.name).find(filter_text) != std::string::npos ||
           ascii_lower(item.info_hash).find(filter_text) != std::string::npos;
}

std::vector<size_t> filtered_indices(const ClientApp& app) {
    const std::string filter = list_filter_text(app.search_query);
    // These are positions in app.torrents, valid only until that vector is reordered or changed in
    // size.
    std::vector<size_t> out;
    for (size_t i = 0; i < app.torrents.size(); ++i) {
        if (torrent_matches(app.torrents[i], app.status_filter, app.category_filter, filter))
            out.push_back(i);
    }
    return out;
}

std::array<size_t, 5> status_filter_counts(const std::vector<TorrentItem>& torrents) {
    std::array<size_t, 5> counts{};
    for (const TorrentItem& item : torrents) {
        for (size_t f = 0; f < counts.size(); ++f) {
            // The array position is the filter's numeric value. One torrent can raise several
            // counts: a seeding one adds to All, Seeding and Finished, so the rows do not sum to
            // the number of torrents.
            if (status_passes(StatusFilter(f), item.status)) ++counts[f];
        }
    }
    return counts;
}

SpeedTotals speed_totals(const std::vector<TorrentItem>& torrents) {
    SpeedTotals totals;
    for (const TorrentItem& item : torrents) {
        totals.down_bps = saturating_add(totals.down_bps, item.download_speed_bps);
        totals.up_bps = saturating_add(totals.up_bps, item.upload_speed_bps);
    }
    return totals;
}

bool fetching_metadata(const TorrentItem& item) {
    // Both conditions are needed: a paused task without metadata keeps its normal status label.
    return item.status == TorrentStatus::Downloading && awaiting_metadata(item);
}

std::string_view shown_risk_badge(const TorrentItem& item) {
    if (awaiting_metadata(item) && item.security_audit.risk_level == RiskLevel::SafeVerified)
        return {};
    return risk_badge_text(item.security_audit.risk_level);
}

std::string_view shown_status_label(const TorrentItem& item) {
    if (item.status == TorrentStatus::Downloading && item.queue_waiting) return kQueueWaitingLabel;
    return fetching_metadata(item) ? kFetchingMetadataLabel : status_label(item.status);
}

double progress_ratio(const TorrentItem& item) {
    const uint64_t total = payload_total_bytes(item);
    if (total == 0) return 0.0;
    return std::min(1.0, double(payload_downloaded_bytes(item)) / double(total));
}

float progress_fill_width(double ratio, float track_width) {
    const float width = float(ratio) * track_width;
    // On a track of 200 points a ratio of 0.004 gives 0.8 and draws nothing, while 0.01 gives 2.
    return width > 1.0f ? width : 0.0f;
}

size_t verified_piece_count(const TorrentItem& item) {
    return size_t(
        std::count(item.piece_states.begin(), item.piece_states.end(), PieceState::Verified));
}

std::string percent_text(double ratio) {
    // Rounding to one decimal means 0.9996 already reads "100.0%", before the download is
    // complete.
    return printf_text("%.1f%%", ratio * 100.0);
}

std::string progress_text(const TorrentItem& item) {
    if (awaiting_metadata(item)) {
        const std::string unknown(kUnknownValueText);
        return percent_text(0) + "  (" + unknown + " / " + unknown + ")";
    }
    return percent_text(progress_ratio(item)) + "  (" +
           format_bytes(payload_downloaded_bytes(item)) + " / " +
           format_bytes(payload_total_bytes(item)) + ")";
}

std::string total_size_text(const TorrentItem& item) {
    if (awaiting_metadata(item)) return std::string(kUnknownValueText);
    return format_bytes(payload_total_bytes(item));
}

std::string down_speed_text(const TorrentItem& item) {
    return "↓ " + format_speed(item.download_speed_bps);
}

std::string up_speed_text(const TorrentItem& item) {
    return "↑ " + format_speed(item.upload_speed_bps);
}

std::string verified_pieces_text(const TorrentItem& item) {
    if (awaiting_metadata(item)) return "ピース検証済: " + std::string(kUnknownValueText);
    return "ピース検証済: " + std::to_string(verified_piece_count(item)) + " / " +
           std::to_string(item.piece_count);
}

std::string web_seeds_text(const TorrentItem& item) {
    if (item.web_seeds.empty()) return {};
    return "WebSeedミラー: " + std::to_string(item.web_seeds.size()) + " 箇所";
}

double share_ratio(const TorrentItem& item) {
    return double(item.uploaded_bytes) / double(std::max<uint64_t>(item.downloaded_bytes, 1));
}

std::string share_ratio_number(const TorrentItem& item) {
    return printf_text("%.2f", share_ratio(item));
}

std::string share_ratio_text(const TorrentItem& item) {
    return "共有比: " + share_ratio_number(item);
}

uint64_t remaining_seconds(const TorrentItem& item) {
    if (item.status == TorrentStatus::Seeding || item.status == TorrentStatus::Completed) return 0;
    const uint64_t speed = item.download_speed_bps;
    if (item.status != TorrentStatus::Downloading || speed == 0) return UINT64_MAX;
    const uint64_t total = payload_total_bytes(item);
    const uint64_t downloaded = payload_downloaded_bytes(item);
    return (downloaded > total ? 0 : total - downloaded) / speed;
}

namespace {

// <0, 0, >0 as a is before, with, after b in ascending order.
int compare_by(const TorrentItem& a, const TorrentItem& b, ListSortColumn column) {
    auto three_way = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (column) {
        case ListSortColumn::Name:
            return three_way(ascii_lower(a.name), ascii_lower(b.name));
        case ListSortColumn::Size:
            return three_way(payload_total_bytes(a), payload_total_bytes(b));
        case ListSortColumn::Progress:
            return three_way(progress_ratio(a), progress_ratio(b));
        case ListSortColumn::Status:
            return three_way(uint8_t(a.status), uint8_t(b.status));
        case ListSortColumn::DownloadSpeed:
            return three_way(a.download_speed_bps, b.download_speed_bps);
        case ListSortColumn::UploadSpeed:
            return three_way(a.upload_speed_bps, b.upload_speed_bps);
        case ListSortColumn::Eta:
            return three_way(remaining_seconds(a), remaining_seconds(b));
        case ListSortColumn::Ratio:
            return three_way(share_ratio(a), share_ratio(b));
        case ListSortColumn::AddedAt:
            // "%Y-%m-%d %H:%M:%S" sorts as text.
            return three_way(a.added_at, b.added_at);
    }
    return 0;
}

}  // namespace

std::vector<size_t> sorted_indices(const std::vector<TorrentItem>& torrents,
                                   std::vector<size_t> indices, ListSortColumn column,
                                   bool descending) {
    std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
        const int order = compare_by(torrents[a], torrents[b], column);
        return descending ? order > 0 : order < 0;
    });
    return indices;
}

std::string ellipsized(std::string_view text, float width,
                       const std::function<float(std::string_view)>& measure) {
    if (measure(text) <= width) return std::string(text);
    // Prefix ends at character boundaries; the longest that fits, by halving.
    std::vector<size_t> ends;
    for (size_t i = 1; i <= text.size(); ++i)
        if (i == text.size() || (uint8_t(text[i]) & 0xC0) != 0x80) ends.push_back(i);
    size_t low = 0;  // prefixes of ends[0..low) are known to fit
    size_t high = ends.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        std::string candidate(text.substr(0, ends[mid]));
        candidate += kEllipsis;
        if (measure(candidate) <= width)
            low = mid + 1;
        else
            high = mid;
    }
    std::string out(low == 0 ? std::string_view{} : text.substr(0, ends[low - 1]));
    out += kEllipsis;
    return out;
}

bool choose_list_sort(ClientApp& app, ListSortColumn column, bool descending) {
    if (app.settings.list_sort_column == column && app.settings.list_sort_descending == descending)
        return false;
    app.settings.list_sort_column = column;
    app.settings.list_sort_descending = descending;
    app.save_state();
    return true;
}

void toggle_layout(ClientApp& app) {
    app.settings.layout_mode = app.settings.layout_mode == LayoutMode::BentoCards
                                   ? LayoutMode::SleekStream
                                   : LayoutMode::BentoCards;
    app.save_state();
}

void cycle_close_behavior(ClientApp& app) {
    // Changed first, so that both the saved state and the message below carry the new value.
    app.settings.close_button_behavior = next_close_behavior(app.settings.close_button_behavior);
    app.save_state();
    app.status_message =
        "✓ 閉じるボタン設定を変更: " + std::string(enum_text(kCloseButtonBehaviorDescriptions,
                                                             app.settings.close_button_behavior));
}

void choose_theme(ClientApp& app, ThemeKind theme) {
    app.settings.theme = theme;
    app.save_state();
}

bool start_magnet_from_search(ClientApp& app) {
    if (!search_is_magnet(app.search_query)) return false;
    // A moved-from string has an unspecified value, so the clear below is what really empties the
    // box. The text is passed on untrimmed.
    const std::string text = std::move(app.search_query);
    app.search_query.clear();
    app.add_magnet_link(text);
    return true;
}

void open_default_save_folder(ClientApp& app) {
    std::error_code ec;
    std::filesystem::create_directories(app.settings.default_save_dir, ec);
    if (ec) {
        app.status_message = open_failed_text(app.settings.default_save_dir + ": " + ec.message());
        return;
    }
    if (auto failed = open_in_explorer(app.settings.default_save_dir, app.shell_services))
        app.status_message = open_failed_text(*failed);
}

void finish_list_frame(ClientApp& app, PendingListWork& work) {
    if (work.synchronise) app.synchronise();
    if (work.action) app.apply_action(*work.action);
    // Resets both parts, so the same action does not run again on the next frame.
    work = {};
}

void menu_toggle_pause(ClientApp& app, const std::string& id, PendingListWork& work) {
    const TorrentItem* item = app.find_torrent(id);
    // The id may no longer be in the list.
    if (item == nullptr) return;
    // Every status other than Paused leads to a pause request. The record is not touched after the
    // call, only the returned flag is used.
    const bool changed =
        item->status == TorrentStatus::Paused ? app.resume_torrent(id) : app.pause_torrent(id);
    // The flag is only ever raised here, so a request made earlier in the frame is kept.
    if (changed) work.synchronise = true;
}

std::optional<OpenConfirmation> menu_open_first_file(ClientApp& app, const std::string& id) {
    const TorrentItem* item = app.find_torrent(id);
    // The empty check protects the fixed index 0 below.
    if (item == nullptr || item->files.empty()) return std::nullopt;
    return open_task_file(app, *item, 0, OpenCaller::TaskMenu);
}

std::string magnet_copied_text(const TorrentItem& item) {
    return "✓ Magnetリンクをコピーしました: " + item.name;
}

std::string info_hash_copied_text(const TorrentItem& item) {
    return "✓ InfoHash をコピーしました: " + item.info_hash;
}

EmptyListKind empty_list_kind(const ClientApp& app) {
    return app.torrents.empty() ? EmptyListKind::NoTasks : EmptyListKind::NoMatch;
}

}  // namespace velmora
