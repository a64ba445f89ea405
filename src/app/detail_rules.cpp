#include "app/detail_rules.hpp"

#include <algorithm>
#include <cmath>

#include "app/list_rules.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "security/url_guard.hpp"

namespace velmora {

// One scale serves both curves, so their heights can be compared. Peaks of 12 down and 3 up give
// 12; two empty histories give the floor of 5.
float graph_scale(const std::vector<float>& down, const std::vector<float>& up) {
    float scale = kGraphScaleFloor;
    for (const auto* history : {&down, &up}) {
        for (float sample : *history) {
            if (!std::isnan(sample)) scale = std::max(scale, sample);
        }
    }
    return scale;
}

// Keeps a margin of 8 on every side. With width 216 and 5 samples the step is 200 / 4 = 50; with
// height 116 and scale 10, a sample of 5 lies 58 above the bottom edge.
std::vector<GraphPoint> graph_points(const std::vector<float>& history, float left, float top,
                                     float width, float height, float scale) {
    std::vector<GraphPoint> points;
    const size_t n = history.size();
    // Also keeps n - 1 below from being zero or wrapping round.
    if (n < 2) return points;
    points.reserve(n);
    const float bottom = top + height;
    const float step = std::max(width - 16.0f, 10.0f) / float(n - 1);
    const float span = std::max(height - 16.0f, 10.0f);
    // Keeps the division defined when the caller passes a scale of zero.
    const float divisor = std::max(scale, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        // A NaN sample would poison the line; it sits on the floor instead.
        const float value = std::isnan(history[i]) ? 0.0f : history[i];
        points.push_back({left + 8.0f + float(i) * step,
                          bottom - 8.0f - std::clamp(value / divisor, 0.0f, 1.0f) * span});
    }
    return points;
}

std::string piece_expected_hash(const TorrentItem& item, size_t index) {
    if (index >= item.piece_hashes.size()) return "n/a";
    return to_hex(item.piece_hashes[index]);
}

// An index past the end still gives a full text, with the state shown as Pending and the hash as
// "n/a".
std::string piece_tooltip(const TorrentItem& item, size_t index) {
    const PieceState state =
        index < item.piece_states.size() ? item.piece_states[index] : PieceState::Pending;
    return "ピース #" + std::to_string(index) + "\n状態: " + std::string(piece_state_name(state)) +
           "\n期待SHA-1: " + piece_expected_hash(item, index);
}

namespace {

// Shared by the click and the menu entry. Only Pending may move to HighPriority, so a Verified
// piece never loses its state here, and a second click on the same piece returns false.
bool prioritize(TorrentItem& item, size_t index) {
    if (index >= item.piece_states.size() || item.piece_states[index] != PieceState::Pending)
        return false;
    item.piece_states[index] = PieceState::HighPriority;
    return true;
}

}  // namespace

bool piece_cell_clicked(ClientApp& app, TorrentItem& item, size_t index) {
    if (!prioritize(item, index)) return false;
    app.mark_changed();
    app.status_message = "★ ピース #" + std::to_string(index) + " を最優先取得に指定しました";
    return true;
}

bool piece_menu_prioritize(ClientApp& app, TorrentItem& item, size_t index) {
    if (!prioritize(item, index)) return false;
    app.mark_changed();
    app.status_message = "★ ピース #" + std::to_string(index) + " を最優先取得に予約しました";
    return true;
}

std::string piece_hash_copied_text(size_t index) {
    return "✓ ピース #" + std::to_string(index) + " のSHA-1をコピーしました";
}

PieceMapLayout piece_map_layout(size_t piece_count, float width, float height) {
    PieceMapLayout layout;
    const auto w = size_t(std::max(width, 1.0f));
    const auto h = size_t(std::max(height, 1.0f));
    const size_t count = std::max<size_t>(piece_count, 1);
    // Squares that fit along a side (the last one needs no gap after it).
    auto along = [](size_t side, int cell, int spacing) {
        return std::max<size_t>(1, (side + size_t(spacing)) / size_t(cell + spacing));
    };
    // From the largest square down to the smallest: the first at which
    // `squares` fit.
    auto fit = [&](size_t squares) {
        for (int cell = kLargestPieceCell; cell >= kSmallestPieceCell; --cell) {
            layout.cell = cell;
            layout.spacing = std::max(1, cell / 4);
            if (along(w, cell, layout.spacing) * along(h, cell, layout.spacing) >= squares) break;
        }
        layout.per_row = along(w, layout.cell, layout.spacing);
        return layout.per_row * along(h, layout.cell, layout.spacing);
    };
    const size_t room = fit(count);
    layout.group = count <= room ? 1 : (count + room - 1) / room;
    // Fewer squares than the smallest hold: as large as they fit.
    if (layout.group > 1) fit((count + layout.group - 1) / layout.group);
    layout.squares = piece_count == 0 ? 0 : (piece_count + layout.group - 1) / layout.group;
    return layout;
}

PieceRange square_pieces(const PieceMapLayout& layout, size_t square, size_t piece_count) {
    const size_t first = std::min(piece_count, square * layout.group);
    return {first, std::min(piece_count, first + layout.group)};
}

namespace {
int advancement(PieceState state) {
    switch (state) {
        case PieceState::CorruptedReset:
            return 0;
        case PieceState::Pending:
            return 1;
        case PieceState::HighPriority:
            return 2;
        case PieceState::Downloading:
            return 3;
        case PieceState::Verified:
            return 4;
    }
    return 1;
}
}  // namespace

PieceState group_state(const std::vector<PieceState>& states, PieceRange range) {
    const size_t last = std::min(range.last, states.size());
    if (range.first >= last) return PieceState::Pending;
    PieceState least = states[range.first];
    for (size_t i = range.first + 1; i < last && advancement(least) > 0; ++i)
        if (advancement(states[i]) < advancement(least)) least = states[i];
    return least;
}

namespace {
std::string range_text(PieceRange range) {
    return "ピース #" + std::to_string(range.first) + " – #" + std::to_string(range.last - 1);
}
}  // namespace

std::string piece_group_tooltip(const TorrentItem& item, PieceRange range) {
    if (range.last <= range.first + 1) return piece_tooltip(item, range.first);
    const size_t last = std::min(range.last, item.piece_states.size());
    size_t verified = 0;
    for (size_t i = range.first; i < last; ++i)
        verified += item.piece_states[i] == PieceState::Verified ? 1 : 0;
    return range_text(range) +
           "\n状態: " + std::string(piece_state_name(group_state(item.piece_states, range))) +
           "\nSHA-1検証済: " + std::to_string(verified) + " / " +
           std::to_string(range.last - range.first);
}

bool piece_group_clicked(ClientApp& app, TorrentItem& item, PieceRange range) {
    if (range.last <= range.first + 1) return piece_cell_clicked(app, item, range.first);
    bool changed = false;
    for (size_t i = range.first; i < std::min(range.last, item.piece_states.size()); ++i)
        changed = prioritize(item, i) || changed;
    if (!changed) return false;
    app.mark_changed();
    app.status_message = "★ " + range_text(range) + " を最優先取得に指定しました";
    return true;
}

// Steps through Skip, Normal, High, Maximum and back to Skip, so four clicks restore the first
// value.
FilePriority next_priority(FilePriority priority) {
    switch (priority) {
        case FilePriority::Skip:
            return FilePriority::Normal;
        case FilePriority::Normal:
            return FilePriority::High;
        case FilePriority::High:
            return FilePriority::Maximum;
        case FilePriority::Maximum:
            return FilePriority::Skip;
    }
    // Reached only by a value outside the enumerators, which restarts at Normal.
    return FilePriority::Normal;
}

std::string priority_button_text(FilePriority priority) {
    return "優先度: " + std::string(file_priority_tag(priority));
}

std::vector<size_t> shown_file_indices(const TorrentItem& item) {
    std::vector<size_t> shown;
    shown.reserve(item.files.size());
    for (size_t i = 0; i < item.files.size(); ++i)
        if (item.files[i].kind != FileKind::Pad) shown.push_back(i);
    return shown;
}

std::string file_size_text(const TorrentItem& item, const TorrentFileEntry& file) {
    if (awaiting_metadata(item)) {
        const std::string unknown(kUnknownValueText);
        return "(" + unknown + " / " + unknown + ")";
    }
    return "(" + format_bytes(file.downloaded_bytes) + " / " + format_bytes(file.size_bytes) + ")";
}

std::optional<std::string> dht_row_status_text(const TorrentItem& item) {
    if (!item.dht_status) return std::nullopt;
    const DhtRowStatus& dht = *item.dht_status;
    if (dht.searching) return std::string(kDhtSearchingText);
    return "✓ DHT: ノード " + std::to_string(dht.nodes) + " / ピア " + std::to_string(dht.peers);
}

std::optional<std::string> port_mapping_row_text(const PortMappingStatus& status) {
    using State = PortMappingStatus::State;
    if (status.state == State::Mapped) {
        return "ポート開放: " + status.method + " ✓ 外部ポート " +
               std::to_string(status.external_port);
    }
    if (status.state != State::Failed) return std::nullopt;
    std::string reason;
    switch (status.failure) {
        case MappingFailure::Refused:
            reason = std::string(kPortMappingRefusedText) + std::to_string(status.code);
            break;
        case MappingFailure::NoAnswer:
            reason = kPortMappingNoAnswerText;
            break;
        default:
            reason = kPortMappingNoRouterText;
            break;
    }
    return "ポート開放: 失敗 (" + reason + ")";
}

std::string_view endpoint_host(std::string_view endpoint) {
    if (endpoint.starts_with('[')) {
        if (const size_t close = endpoint.find(']'); close != std::string_view::npos)
            return endpoint.substr(1, close - 1);
    }
    const size_t colon = endpoint.find(':');
    if (colon != std::string_view::npos && endpoint.find(':', colon + 1) != std::string_view::npos)
        return endpoint;
    return endpoint.substr(0, colon);
}

void ban_peer(ClientApp& app, TorrentItem& item, const std::string& endpoint) {
    const std::string host(endpoint_host(endpoint));
    const auto ban = [&](TorrentItem& task) {
        if (std::find(task.banned_peers.begin(), task.banned_peers.end(), host) ==
            task.banned_peers.end())
            task.banned_peers.push_back(host);
    };
    ban(item);
    for (TorrentItem& task : app.torrents) ban(task);
    std::erase_if(item.peers, [&](const PeerEntry& peer) { return peer.endpoint == endpoint; });
    app.mark_changed();
    app.await_ban(host);
}

bool ban_confirmed(const std::vector<TorrentItem>& torrents, std::string_view host) {
    return std::none_of(torrents.begin(), torrents.end(), [&](const TorrentItem& task) {
        return std::any_of(task.peers.begin(), task.peers.end(), [&](const PeerEntry& peer) {
            return endpoint_host(peer.endpoint) == host;
        });
    });
}

std::string ban_done_text(std::string_view host) {
    return "× ピア '" + std::string(host) + "' をBAN遮断しました";
}

AddTrackerOutcome add_tracker_from_input(ClientApp& app, TorrentItem& item,
                                         std::optional<TorrentAction>& pending) {
    // The trimmed copy is both what the guard checks and what gets stored, so the two cannot
    // differ.
    const std::string url(trim_unicode(app.tracker_input));
    if (url.empty()) return AddTrackerOutcome::Blank;
    switch (check_remote_url(url)) {
        case UrlVerdict::BlockedInternal:
            app.status_message = std::string(kTrackerBlockedText);
            return AddTrackerOutcome::Blocked;
        case UrlVerdict::BadScheme:
            app.status_message = std::string(kTrackerBadSchemeText);
            return AddTrackerOutcome::BadScheme;
        case UrlVerdict::Allowed:
            break;
    }
    TrackerEntry tracker;
    tracker.url = url;
    // Read before the push_back, so with three trackers listed the new one gets tier 3.
    tracker.tier = item.trackers.size();
    tracker.status_text = std::string(kTrackerAddedStatusText);
    tracker.next_announce_sec = 60;
    item.trackers.push_back(std::move(tracker));
    app.mark_changed();
    // Replaces any action already queued in this slot. The id is copied, so the action does not
    // depend on the item's place in the list.
    pending = TorrentAction{TorrentActionKind::ReAnnounce, item.id, false};
    app.tracker_input.clear();
    app.status_message = std::string(kTrackerAddedText);
    return AddTrackerOutcome::Added;
}

void finish_detail_frame(ClientApp& app, const std::optional<TorrentAction>& pending,
                         bool tracker_added) {
    if (!pending) return;
    app.apply_action(*pending);
    // Runs after apply_action so that this text is the one left standing. The kind is tested
    // because another action may have taken the slot since the tracker was added; its own message
    // then stays.
    if (tracker_added && pending->kind == TorrentActionKind::ReAnnounce)
        app.status_message = std::string(kTrackerAddedText);
}

// Does not mark the change itself, having no ClientApp at hand; the caller must do so for the
// periodic save to notice it.
bool remove_tracker(TorrentItem& item, size_t index) {
    if (index >= item.trackers.size()) return false;
    item.trackers.erase(item.trackers.begin() + std::ptrdiff_t(index));
    return true;
}

std::string piece_layout_text(const TorrentItem& item) {
    if (awaiting_metadata(item)) return std::string(kUnknownValueText);
    size_t verified = size_t(
        std::count(item.piece_states.begin(), item.piece_states.end(), PieceState::Verified));
    return std::to_string(item.piece_count) + " 個 × " + format_bytes(item.piece_length) +
           " (SHA-1検証済: " + std::to_string(verified) + " 個)";
}

}  // namespace velmora
