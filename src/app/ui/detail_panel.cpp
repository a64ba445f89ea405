// Bottom panel: the tab row with the status line, then the selected task in
// five tabs. Requests that change lists (an action, a ban, a tracker
// removal) are carried out after the rows that offer them were drawn.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <array>
#include <string>
#include <utility>

#include "app/detail_rules.hpp"
#include "app/list_rules.hpp"
#include "app/shell_actions.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"
#include "security/audit.hpp"
#include "shell/reveal_open.hpp"

namespace velmora::ui {

namespace {

Rgba piece_color(const ThemePalette& palette, PieceState state) {
    switch (state) {
        case PieceState::Pending:
            return palette.surface_raised;
        case PieceState::Downloading:
            return palette.accent;
        case PieceState::Verified:
            return palette.success;
        case PieceState::HighPriority:
            return palette.warning;
        case PieceState::CorruptedReset:
            return palette.danger;
    }
    // Reached only by a value outside the enumerators, which is then drawn like a pending piece.
    return palette.surface_raised;
}

// The colour only accompanies the label drawn beside it in the file list. A value outside the
// enumerators falls back to the plain text colour.
Rgba safety_color(const ThemePalette& palette, FileSafetyState state) {
    switch (state) {
        case FileSafetyState::Safe:
            return palette.success;
        case FileSafetyState::SanitizedPath:
            return palette.accent;
        case FileSafetyState::ExecutableWarning:
            return palette.warning;
        case FileSafetyState::BlockedTraversal:
            return palette.danger;
    }
    return palette.text;
}

void draw_tab_row(DrawContext& dc) {
    {
        WrapRow row(8, 5);
        for (size_t i = 0; i < kDetailTabLabels.size(); ++i) {
            const std::string label(kDetailTabLabels[i]);
            const float width = ImGui::CalcTextSize(label.c_str()).x;
            // The row needs the width before the item is drawn, since it decides where the item
            // goes. The Selectable gets the same width, as it would otherwise stretch over the
            // rest of the line and leave no room for the next tab.
            row.place(width);
            if (ImGui::Selectable(label.c_str(), dc.app.detail_tab == DetailTab(i), 0,
                                  ImVec2(width, 0)))
                dc.app.detail_tab = DetailTab(i);
        }
        // The status line shares the tab row and, together with its separator, disappears when
        // there is no message.
        if (!dc.app.status_message.empty()) {
            row.separator();
            row.text(11.5f, dc.palette.accent, dc.app.status_message);
        }
    }
    ImGui::Separator();
}

// ---- Overview ----

void draw_graph(DrawContext& dc, const TorrentItem& item) {
    sized_text(12, dc.palette.text_muted, kDetailSpeedGraphHeading);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // Kept at 1 or more so that a collapsed column still gives the graph a usable width.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float height = 135;
    // Draw list shapes take no part in the layout. The Dummy reserves their area, and the corner
    // has to be read before it because it moves the cursor on.
    ImGui::Dummy(ImVec2(width, height));
    const ImVec2 max(min.x + width, min.y + height);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_u32(dc.palette.surface), 8.0f);
    draw->AddRect(min, max, to_u32(dc.palette.border), 8.0f, 0, 1.0f);
    // Guide lines at a quarter, half and three quarters of the height: 33.75, 67.5 and 101.25
    // below the top edge.
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const float y = min.y + height * float(quarter) / 4;
        draw->AddLine(ImVec2(min.x + 4, y), ImVec2(max.x - 4, y), to_u32(dc.palette.border), 0.6f);
    }
    // One scale computed from both histories, so the heights of the two curves can be compared
    // with each other.
    const float scale = graph_scale(item.speed_history_down, item.speed_history_up);
    auto polyline = [&](const std::vector<float>& history, Rgba color, float stroke) {
        const auto points = graph_points(history, min.x, min.y, width, height, scale);
        // Starts at 1 because each segment joins a point to the one before it; a history that
        // gives no points or a single one draws nothing.
        for (size_t i = 1; i < points.size(); ++i)
            draw->AddLine(ImVec2(points[i - 1].x, points[i - 1].y),
                          ImVec2(points[i].x, points[i].y), to_u32(color), stroke);
    };
    polyline(item.speed_history_down, dc.palette.accent, 2.2f);
    polyline(item.speed_history_up, dc.palette.accent_secondary, 1.8f);
}

void draw_metadata(DrawContext& dc, const TorrentItem& item) {
    const ThemePalette& palette = dc.palette;
    sized_text(12.5f, palette.accent, kDetailMetadataHeading);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 5));
    {
        WrapRow row(8, 5);
        row.text(palette.text_muted, "InfoHash (SHA-1):");
        row.text(palette.text, item.info_hash);
        if (row.button(kDetailCopyButton)) {
            ImGui::SetClipboardText(item.info_hash.c_str());
            dc.app.status_message = std::string(kInfoHashCopiedText);
        }
        outline_last_item(dc.look);
    }
    {
        WrapRow row(8, 5);
        row.text(palette.text_muted, kDetailSaveFolderLabel);
        row.text(palette.text, item.save_dir);
        FontSize small(12);
        if (row.button(kDetailOpenButton)) reveal_task_quietly(dc.app, item);
        outline_last_item(dc.look);
    }
    {
        WrapRow row(8, 5);
        row.text(palette.text_muted, kDetailPiecesLabel);
        row.text(palette.text, piece_layout_text(item));
    }
    if (fetching_metadata(item)) {
        WrapRow row(8, 5);
        row.text(palette.accent, kFetchingMetadataLabel);
    }
    {
        WrapRow row(8, 5);
        row.text(palette.text_muted, kDetailCreatedByLabel);
        row.text(palette.text, item.created_by);
        row.separator();
        row.text(palette.text_muted, kDetailAddedAtLabel);
        row.text(palette.text, item.added_at);
    }
    if (!item.comment.empty()) {
        WrapRow row(8, 5);
        row.text(palette.text_muted, kDetailCommentLabel);
        row.text(palette.text, item.comment);
    }
    ImGui::PopStyleVar();
}

void draw_overview(DrawContext& dc, const TorrentItem& item) {
    ImGui::BeginChild("##overview", ImVec2(0, 0), false);
    // EndTable may be called only when BeginTable returned true, whereas EndChild is due whatever
    // BeginChild returned. That is why the one sits inside the condition and the other outside it.
    if (ImGui::BeginTable("##overview_columns", 2, ImGuiTableFlags_SizingStretchSame)) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        draw_graph(dc, item);
        ImGui::TableNextColumn();
        draw_metadata(dc, item);
        ImGui::EndTable();
    }
    ImGui::EndChild();
}

// ---- Piece map ----

void draw_piece_map(DrawContext& dc, TorrentItem& item) {
    const ThemePalette& palette = dc.palette;
    {
        WrapRow row(8, 5);
        row.text(12, palette.text, kDetailPieceMapHeading);
        row.separator();
        row.text(palette.success, kDetailLegendVerified);
        row.text(palette.accent, kDetailLegendDownloading);
        row.text(palette.warning, kDetailLegendPriority);
        row.text(palette.text_muted, kDetailLegendPending);
    }
    vertical_space(6 - ImGui::GetStyle().ItemSpacing.y);
    if (awaiting_metadata(item)) {  // no piece is known yet
        colored_text(palette.text_muted, kUnknownValueText);
        return;
    }
    ImGui::BeginChild("##piece_map", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
    // The whole torrent at once: squares as small as needed, then groups of
    // pieces per square (each showing its least advanced piece). One hit
    // test per frame finds the square under the pointer.
    const size_t count = item.piece_states.size();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const PieceMapLayout layout = piece_map_layout(count, avail.x, avail.y);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const auto pitch = float(layout.pitch());
    const auto cell = float(layout.cell);
    const float rounding = layout.cell >= 12 ? 3.0f : (layout.cell >= 6 ? 1.0f : 0.0f);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (size_t square = 0; square < layout.squares; ++square) {
        const size_t row = square / layout.per_row;  // whole rows
        const ImVec2 min(origin.x + float(square % layout.per_row) * pitch,
                         origin.y + float(row) * pitch);
        const PieceState state =
            layout.group == 1
                ? item.piece_states[square]
                : group_state(item.piece_states, square_pieces(layout, square, count));
        draw->AddRectFilled(min, ImVec2(min.x + cell, min.y + cell),
                            to_u32(piece_color(palette, state)), rounding);
    }
    const size_t rows = (layout.squares + layout.per_row - 1) / layout.per_row;
    ImGui::Dummy(
        ImVec2(float(std::min(layout.squares, layout.per_row)) * pitch, float(rows) * pitch));
    const ImVec2 mouse = ImGui::GetMousePos();
    if (ImGui::IsWindowHovered() && mouse.x >= origin.x && mouse.y >= origin.y) {
        const auto column = size_t((mouse.x - origin.x) / pitch);
        const auto row = size_t((mouse.y - origin.y) / pitch);
        const size_t square = row * layout.per_row + column;
        const bool on_cell = mouse.x - origin.x - float(column) * pitch < cell &&
                             mouse.y - origin.y - float(row) * pitch < cell;
        if (column < layout.per_row && square < layout.squares && on_cell) {
            const PieceRange range = square_pieces(layout, square, count);
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(piece_group_tooltip(item, range).c_str());
            ImGui::EndTooltip();
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
                piece_group_clicked(dc.app, item, range);
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) open_piece_menu(range.first);
        }
    }
    piece_menu(dc, item);
    ImGui::EndChild();
}

// ---- Files ----

void draw_files(DrawContext& dc, TorrentItem& item) {
    const ThemePalette& palette = dc.palette;
    ImGui::BeginChild("##files", ImVec2(0, 0), false);
    std::optional<OpenConfirmation> confirmation;
    const std::vector<size_t> shown = shown_file_indices(item);
    ImGuiListClipper clipper;
    clipper.Begin(int(shown.size()));
    while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
            const size_t index = shown[size_t(n)];
            TorrentFileEntry& file = item.files[index];
            ImGui::PushID(int(index));
            FramedBlock frame(10, 6);
            {
                WrapRow row(8, 4, frame.inner_right());
                row.text(safety_color(palette, file.safety_state),
                         file_safety_label(file.safety_state));
                row.text(palette.text, file.relative_path);
                if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) open_file_menu();
                row.text(palette.text_muted, file_size_text(item, file));
                if (row.button(priority_button_text(file.priority))) {
                    file.priority = next_priority(file.priority);
                    dc.app.mark_changed();
                }
                outline_last_item(dc.look);
                item_tooltip(kDetailPriorityTooltip);
                if (row.button(kDetailOpenFileButton))
                    confirmation = open_task_file(dc.app, item, index, OpenCaller::FileList);
                outline_last_item(dc.look);
            }
            frame.end(palette.surface, palette.border, 0.0f, 6.0f, 4.0f);
            file_menu(dc, item, file);
            ImGui::PopID();
        }
    }
    clipper.End();
    ImGui::EndChild();
    if (confirmation) dc.ui.pending_open = std::move(confirmation);
}

// ---- Peers and trackers ----

// A column's scroll area ends above the table's bottom cell padding, so the
// panel itself never needs a scroll bar of its own.
ImVec2 column_child_size() {
    // Zero width takes all the width left; a negative height means everything left except that
    // amount.
    return ImVec2(0, -ImGui::GetStyle().CellPadding.y);
}

void draw_peers(DrawContext& dc, TorrentItem& item) {
    const ThemePalette& palette = dc.palette;
    colored_text(palette.text, kDetailPeersHeading);
    // Filled by peer_menu with a copy of the endpoint, so it remains valid when the peer list
    // changes afterwards.
    std::optional<std::string> ban_request;
    ImGui::BeginChild("##peers", column_child_size(), false);
    if (item.peers.empty()) {
        colored_text(palette.text_muted, kDetailNoPeers);
    } else {
        ImGuiListClipper clipper;
        clipper.Begin(int(item.peers.size()));
        while (clipper.Step()) {
            for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
                const PeerEntry& peer = item.peers[size_t(n)];
                // Keeps the peer menus of different rows apart; open_peer_menu and peer_menu both
                // have to run before the PopID.
                ImGui::PushID(n);
                WrapRow row(8, 4);
                row.text(palette.text_muted, peer.country_code);
                row.text(palette.text, peer.endpoint);
                if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) open_peer_menu();
                row.text(palette.text_muted, peer.client_name);
                row.text(11, palette.text_muted, peer.encryption_label);
                row.text(palette.accent, "↓ " + format_speed(peer.down_speed_bps));
                peer_menu(peer, ban_request);
                ImGui::PopID();
            }
        }
        clipper.End();
    }
    ImGui::EndChild();
    // Carried out only now, since the loop holds references into item.peers and the clipper was
    // told the old number of rows.
    if (ban_request) ban_peer(dc.app, item, *ban_request);
}

void draw_trackers(DrawContext& dc, TorrentItem& item, std::optional<TorrentAction>& pending) {
    const ThemePalette& palette = dc.palette;
    {
        WrapRow row(8, 5);
        row.text(palette.text, kDetailTrackersHeading);
        row.place(170);
        ImGui::SetNextItemWidth(170);
        const float pad_y = std::max(0.0f, (22.0f - ImGui::GetFontSize()) / 2);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
        ImGui::InputTextWithHint("##tracker_input", kDetailTrackerInputHint.data(),
                                 &dc.app.tracker_input);
        ImGui::PopStyleVar();
        outline_last_item(dc.look);
        if (row.button(kDetailAddTrackerButton) &&
            add_tracker_from_input(dc.app, item, pending) == AddTrackerOutcome::Added)
            dc.ui.tracker_added = true;
        outline_last_item(dc.look);
    }
    std::optional<size_t> removal;
    ImGui::BeginChild("##trackers", column_child_size(), false);
    for (size_t n = 0; n < item.trackers.size(); ++n) {
        const TrackerEntry& tracker = item.trackers[n];
        ImGui::PushID(int(n));
        WrapRow row(8, 4);
        row.text(palette.text, tracker.url);
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) open_tracker_menu();
        row.text(palette.text_muted, tracker.status_text);
        tracker_menu(dc, item, tracker, n, pending, removal);
        ImGui::PopID();
    }
    // The DHT row comes from the engine's live state, not from `trackers`.
    if (auto dht_text = dht_row_status_text(item)) {
        WrapRow row(8, 4);
        row.text(palette.text, kDhtRowLabel);
        row.text(palette.text_muted, *dht_text);
    }
    if (auto mapping_text = port_mapping_row_text(dc.app.port_mapping_status())) {
        WrapRow row(8, 4);
        row.text(palette.text_muted, *mapping_text);
    }
    ImGui::EndChild();
    if (removal && remove_tracker(item, *removal)) dc.app.mark_changed();
}

void draw_peers_trackers(DrawContext& dc, TorrentItem& item,
                         std::optional<TorrentAction>& pending) {
    // The table is given all the remaining space, from which the two scroll areas take their
    // height. When BeginTable returns false, nothing was begun and EndTable must not be called.
    if (!ImGui::BeginTable("##peer_tracker_columns", 2, ImGuiTableFlags_SizingStretchSame,
                           ImGui::GetContentRegionAvail()))
        return;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    draw_peers(dc, item);
    ImGui::TableNextColumn();
    draw_trackers(dc, item, pending);
    ImGui::EndTable();
}

// ---- Security audit ----

void draw_security_audit(DrawContext& dc, const TorrentItem& item,
                         std::optional<TorrentAction>& pending) {
    {
        WrapRow row(8, 5);
        row.text(13.5f, dc.palette.text, kDetailAuditHeading);
        // Only records the request; the check is not started while the panel is being drawn.
        if (row.button(kDetailRecheckButton))
            pending = TorrentAction{TorrentActionKind::Recheck, item.id, false};
        outline_last_item(dc.look);
    }
    vertical_space(4 - ImGui::GetStyle().ItemSpacing.y);
    ImGui::BeginChild("##audit", ImVec2(0, 0), false);
    // The report is built anew on each frame from the current counts, so progress of a running
    // check shows without any extra notification.
    for (const std::string& line :
         audit_report_lines(item.security_audit, verified_piece_count(item), item.piece_count))
        colored_text(dc.palette.text, line);
    ImGui::EndChild();
}

}  // namespace

void draw_detail_panel(DrawContext& dc) {
    draw_tab_row(dc);
    // Two cases with hints of their own: nothing is selected, or the selected ID no longer leads
    // to a task. Both return before finish_detail_frame, so a raised tracker_added flag would wait
    // for a later frame.
    if (!dc.app.selected_torrent_id) {
        colored_text(dc.palette.text, kDetailSelectCardHint);
        return;
    }
    TorrentItem* item = dc.app.selected_torrent();
    if (item == nullptr) {
        colored_text(dc.palette.text, kDetailSelectTaskHint);
        return;
    }
    // Only the peers and trackers tab and the audit tab can fill this; the other three are not
    // given it. It holds one action, so a later request in the same frame replaces an earlier one.
    std::optional<TorrentAction> pending;
    switch (dc.app.detail_tab) {
        case DetailTab::PieceMap:
            draw_piece_map(dc, *item);
            break;
        case DetailTab::Files:
            draw_files(dc, *item);
            break;
        case DetailTab::PeersTrackers:
            draw_peers_trackers(dc, *item, pending);
            break;
        case DetailTab::SecurityAudit:
            draw_security_audit(dc, *item, pending);
            break;
        // Shares its code with the default, so a tab value outside the known ones shows the
        // overview instead of an empty panel.
        case DetailTab::Overview:
        default:
            draw_overview(dc, *item);
            break;
    }
    // Comes last because the action may change the records that the tabs were just drawing from.
    // The exchange reads tracker_added and clears it in one step, so each added tracker is
    // reported to finish_detail_frame only once.
    finish_detail_frame(dc.app, pending, std::exchange(dc.ui.tracker_added, false));
}

}  // namespace velmora::ui
