// Central panel: the list header, then the torrents that pass the filters as
// cards or rows. Only the items in view are laid out (the list clipper), so
// a long list costs little. Removal and re-check wait until the list was
// drawn, so the list never changes under the loop that draws it.
#include <imgui.h>

#include <string>

#include "app/list_rules.hpp"
#include "app/shell_actions.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"
#include "security/audit.hpp"

namespace velmora::ui {

namespace {

// Seeding and Completed share the success colour, since in both the data is there. The return
// after the switch serves a value outside the listed cases, which is then drawn in the plain text
// colour.
Rgba status_color(const ThemePalette& palette, TorrentStatus status) {
    switch (status) {
        case TorrentStatus::Downloading:
            return palette.accent;
        case TorrentStatus::Seeding:
        case TorrentStatus::Completed:
            return palette.success;
        case TorrentStatus::Paused:
            return palette.warning;
        case TorrentStatus::Checking:
            return palette.accent_secondary;
        case TorrentStatus::Error:
            return palette.danger;
    }
    return palette.text;
}

// Shaped like status_color: the three levels map to the palette's success, warning and danger
// colours, and any other value falls through to plain text.
Rgba risk_color(const ThemePalette& palette, RiskLevel level) {
    switch (level) {
        case RiskLevel::SafeVerified:
            return palette.success;
        case RiskLevel::CautionNotice:
            return palette.warning;
        case RiskLevel::BlockedThreat:
            return palette.danger;
    }
    return palette.text;
}

// Drawn before draw_torrent_list collects its indices, so whatever the resume-all and pause-all
// calls change at once is already seen by this frame's filter. Each outline call has to follow its
// button directly, because it works on the last item.
void draw_header(DrawContext& dc) {
    WrapRow row(8, 6);
    row.text(14.5f, dc.palette.text, kListHeading);
    row.separator();
    if (row.button(kListResumeAllButton)) dc.app.resume_all();
    outline_last_item(dc.look);
    if (row.button(kListPauseAllButton)) dc.app.pause_all();
    outline_last_item(dc.look);
    if (row.button(kListOpenSaveFolderButton)) open_default_save_folder(dc.app);
    outline_last_item(dc.look);
    row.text(11.5f, dc.palette.text_muted, kListHeaderHint);
}

// Shown whenever no torrent passes the filters, so also when torrents exist but the current filter
// hides them all.
void draw_empty_state(DrawContext& dc) {
    FramedBlock frame(28, 12);
    const float width = frame.inner_width();
    // The font size is set before measuring, so the measured width belongs to the text as drawn.
    // Text wider than the frame is measured wrapped at `width`; the offset then falls to about 0
    // and is never negative. With a width of 600 and a text of 200, the text starts 200 further
    // right.
    auto centred = [&](std::string_view text, float size, Rgba color) {
        FontSize scope(size);
        const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, width).x;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) / 2));
        ImGui::PushTextWrapPos(frame.inner_right());
        colored_text(color, text);
        ImGui::PopTextWrapPos();
    };
    // With no vertical item spacing, the gaps around the hint are just the 4 and 10 given below.
    // It is popped before the button, which uses the normal style.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    centred(kListEmptyTitle, 15.5f, dc.palette.text);
    vertical_space(4);
    centred(kListEmptyHint, ImGui::GetFontSize(), dc.palette.text_muted);
    vertical_space(10);
    ImGui::PopStyleVar();
    const char* label = kListEmptyAddButton.data();
    // A button is its label plus the frame padding on both sides, so this is the width the toolkit
    // will give it, known before it is drawn.
    const float w = ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - w) / 2));
    if (ImGui::Button(label)) add_torrent_from_dialog(dc.app);
    outline_last_item(dc.look);
    frame.end(dc.palette.surface, dc.palette.border, 1.0f, 8.0f, 6.0f);
}

// Pause/resume, re-check, reveal, remove and the menu button, shared by
// cards (with tooltips) and rows (without). Returns true when one of them
// was clicked.
bool draw_item_buttons(DrawContext& dc, WrapRow& row, const TorrentItem& item,
                       PendingListWork& work, bool tooltips) {
    bool clicked = false;
    auto tip = [&](std::string_view text) {
        if (tooltips) item_tooltip(text);
    };
    // One width for the three labels, so the buttons after it stay put.
    const float toggle_width =
        button_width({kListRetryButton, kListResumeButton, kListPauseButton});
    if (item.status == TorrentStatus::Error) {
        if (row.button(kListRetryButton, dc.palette.success, toggle_width)) {
            dc.app.resume_torrent(item.id);
            clicked = true;
        }
        outline_last_item(dc.look);
        tip(kListRetryTooltip);
    } else if (item.status == TorrentStatus::Paused) {
        if (row.button(kListResumeButton, dc.palette.success, toggle_width)) {
            dc.app.resume_torrent(item.id);
            clicked = true;
        }
        outline_last_item(dc.look);
        tip(kListResumeTooltip);
    } else {
        if (row.button(kListPauseButton, dc.palette.warning, toggle_width)) {
            dc.app.pause_torrent(item.id);
            clicked = true;
        }
        outline_last_item(dc.look);
        tip(kListPauseTooltip);
    }
    if (row.button(kListRecheckButton)) {
        dc.app.selected_torrent_id = item.id;
        work.action = TorrentAction{TorrentActionKind::Recheck, item.id, false};
        clicked = true;
    }
    outline_last_item(dc.look);
    tip(kListRecheckTooltip);
    if (row.button(kListRevealButton)) {
        dc.app.selected_torrent_id = item.id;
        reveal_task_folder(dc.app, item);
        clicked = true;
    }
    outline_last_item(dc.look);
    tip(kListRevealTooltip);
    if (row.button(kListRemoveButton, dc.palette.danger)) {
        work.action = TorrentAction{TorrentActionKind::Remove, item.id, false};
        clicked = true;
    }
    outline_last_item(dc.look);
    tip(kListRemoveTooltip);
    if (row.button(kListMenuButton)) {
        open_torrent_menu();
        clicked = true;
    }
    outline_last_item(dc.look);
    return clicked;
}

// A secondary click on the last item opens the torrent menu.
void menu_on_secondary_click() {
    // The question is about the last item, so callers place this directly after the name, status
    // or bar that should react.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) open_torrent_menu();
}

// The invisible button reserves the room and receives the mouse, while the bar is painted over the
// same rectangle through the draw list. Its width is kept at 1 or more because the toolkit does
// not accept a button of zero size.
void draw_progress_bar(DrawContext& dc, const TorrentItem& item, float width) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##progress", ImVec2(std::max(width, 1.0f), 12));
    menu_on_secondary_click();
    const ImVec2 max(min.x + std::max(width, 1.0f), min.y + 12);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_u32(dc.palette.background), 6.0f);
    const double ratio = progress_ratio(item);
    const float fill = progress_fill_width(ratio, max.x - min.x);
    // An empty bar gets no fill at all. The border is added last so that it lies over both the
    // track and the fill.
    if (fill > 0) {
        const Rgba color = ratio >= kProgressCompleteRatio ? dc.palette.success : dc.palette.accent;
        draw->AddRectFilled(min, ImVec2(min.x + fill, max.y), to_u32(color), 6.0f);
    }
    draw->AddRect(min, max, to_u32(dc.palette.border), 6.0f, 0, 1.0f);
}

// The badge is the text plus 7 on the left and right and 3 above and below: a text of 40 by 11
// gives a badge of 54 by 17. The small font has to be in force before measuring.
void draw_category_badge(DrawContext& dc, WrapRow& row, const TorrentItem& item) {
    const std::string_view text = category_badge(item.category);
    FontSize scope(10.5f);
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    row.place(size.x + 14);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + size.x + 14, min.y + size.y + 6);
    // Added before the text, as the draw list paints in the order of its calls.
    ImGui::GetWindowDrawList()->AddRectFilled(
        min, max, to_u32(scale_color(dc.palette.accent_secondary, 0.22f)), 6.0f);
    ImGui::SetCursorScreenPos(ImVec2(min.x + 7, min.y + 3));
    ImGui::BeginGroup();
    colored_text(dc.palette.accent, text);
    ImGui::EndGroup();
    // Back at the corner, the dummy item covers the whole badge, so the layout continues from the
    // badge's edge and not from the text's.
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
}

bool draw_card(DrawContext& dc, const TorrentItem& item, PendingListWork& work) {
    const ThemePalette& palette = dc.palette;
    FramedBlock frame(14, 11);
    bool clicked = false;
    {
        WrapRow row(8, 6, frame.inner_right());
        draw_category_badge(dc, row, item);
        {
            // A name longer than the card ends with "…"; the tooltip has it all.
            FontSize scope(15.0f);
            const std::string shown =
                ellipsized(item.name, frame.inner_width(), [](std::string_view part) {
                    return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
                });
            row.text(palette.text, shown);
            if (shown.size() != item.name.size()) item_tooltip(item.name);
        }
        menu_on_secondary_click();
        row.text(12.0f, status_color(palette, item.status), shown_status_label(item));
        menu_on_secondary_click();
        if (const std::string_view badge = shown_risk_badge(item); !badge.empty())
            row.text(11.0f, risk_color(palette, item.security_audit.risk_level), badge);
        row.separator();
        clicked = draw_item_buttons(dc, row, item, work, true);
    }
    vertical_space(6 - ImGui::GetStyle().ItemSpacing.y);
    ImGui::SetCursorScreenPos(ImVec2(frame.left() + 14, ImGui::GetCursorScreenPos().y));
    draw_progress_bar(dc, item, frame.inner_width());
    vertical_space(6 - ImGui::GetStyle().ItemSpacing.y);
    ImGui::SetCursorScreenPos(ImVec2(frame.left() + 14, ImGui::GetCursorScreenPos().y));
    {
        WrapRow row(10, 4, frame.inner_right());
        row.text(12.0f, palette.text, progress_text(item));
        row.separator();
        row.text(12.0f, palette.accent, down_speed_text(item));
        row.text(12.0f, palette.accent_secondary, up_speed_text(item));
        row.separator();
        row.text(11.5f, palette.text_muted, format_eta(item));
        row.separator();
        row.text(11.5f, palette.text_muted, verified_pieces_text(item));
        if (!item.web_seeds.empty()) {
            row.separator();
            row.text(11.5f, palette.success, web_seeds_text(item));
        }
        row.separator();
        row.text(11.5f, palette.text_muted, share_ratio_text(item));
    }
    if (item.status == TorrentStatus::Error && item.error_detail) {
        // What went wrong, under the figures, wrapped within the card.
        ImGui::SetCursorScreenPos(ImVec2(frame.left() + 14, ImGui::GetCursorScreenPos().y));
        FontSize scope(12.0f);
        ImGui::PushTextWrapPos(frame.inner_right());
        colored_text(palette.danger, *item.error_detail);
        ImGui::PopTextWrapPos();
    }
    const bool selected = dc.app.selected_torrent_id == item.id;
    frame.end(palette.surface, selected ? palette.accent : palette.border, selected ? 2.0f : 1.0f,
              12.0f, 6.0f);
    return clicked;
}

// ---- Table (SleekStream) ----

constexpr int kTableColumns = int(kListTableHeaders.size());

// The width a fixed column needs for its header (with room for the sort
// arrow) and for the widest value it usually shows.
float column_width(std::string_view header, std::initializer_list<std::string_view> samples) {
    float width =
        ImGui::CalcTextSize(header.data(), header.data() + header.size()).x + ImGui::GetFontSize();
    for (std::string_view sample : samples)
        width =
            std::max(width, ImGui::CalcTextSize(sample.data(), sample.data() + sample.size()).x);
    return width;
}

void setup_table_columns(const AppSettings& settings) {
    auto flags_for = [&](ListSortColumn column) {
        ImGuiTableColumnFlags flags = ImGuiTableColumnFlags_None;
        // Only read when the table is made: the order kept in the settings.
        if (column == settings.list_sort_column)
            flags |= ImGuiTableColumnFlags_DefaultSort |
                     (settings.list_sort_descending ? ImGuiTableColumnFlags_PreferSortDescending
                                                    : ImGuiTableColumnFlags_PreferSortAscending);
        return flags;
    };
    const std::array<float, kTableColumns> widths = {
        0,
        column_width(kListTableHeaders[1], {"1023.9 MB"}),
        column_width(kListTableHeaders[2], {"100.0%"}),
        column_width(kListTableHeaders[3], {kTorrentStatusLabels[0], kFetchingMetadataLabel}),
        column_width(kListTableHeaders[4], {"1023.9 MB/s"}),
        column_width(kListTableHeaders[5], {"1023.9 MB/s"}),
        column_width(kListTableHeaders[6], {"残り 99時間59分"}),
        column_width(kListTableHeaders[7], {"99.99"}),
        column_width(kListTableHeaders[8], {"2000-00-00 00:00:00"}),
    };
    for (int c = 0; c < kTableColumns; ++c) {
        const auto column = ListSortColumn(c);
        const std::string header(kListTableHeaders[size_t(c)]);
        if (c == 0)
            ImGui::TableSetupColumn(header.c_str(),
                                    flags_for(column) | ImGuiTableColumnFlags_WidthStretch, 0,
                                    ImGuiID(c));
        else
            ImGui::TableSetupColumn(header.c_str(),
                                    flags_for(column) | ImGuiTableColumnFlags_WidthFixed,
                                    widths[size_t(c)], ImGuiID(c));
    }
    ImGui::TableSetupColumn("##actions",
                            ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoSort,
                            button_width({kListMenuButton}), ImGuiID(kTableColumns));
    ImGui::TableSetupScrollFreeze(0, 1);
}

// A header click changes the order kept in the settings (saved at once).
void follow_table_sort(ClientApp& app) {
    ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs();
    if (specs == nullptr || !specs->SpecsDirty) return;
    if (specs->SpecsCount > 0 && specs->Specs[0].ColumnUserID < ImGuiID(kTableColumns))
        choose_list_sort(app, ListSortColumn(specs->Specs[0].ColumnUserID),
                         specs->Specs[0].SortDirection == ImGuiSortDirection_Descending);
    specs->SpecsDirty = false;
}

// Headers one by one (the toolkit's header row would add its own English
// context menu).
void draw_table_headers() {
    ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
    for (int c = 0; c <= kTableColumns; ++c) {
        if (!ImGui::TableSetColumnIndex(c)) continue;
        ImGui::TableHeader(ImGui::TableGetColumnName(c));
    }
}

// The percentage, and a thin progress bar along the bottom of the row.
void draw_cell_progress(DrawContext& dc, const TorrentItem& item, float row_bottom) {
    const float left = ImGui::GetCursorScreenPos().x;
    const float width = ImGui::GetContentRegionAvail().x;
    const double ratio = progress_ratio(item);
    colored_text(dc.palette.text, percent_text(ratio));
    const ImVec2 min(left, row_bottom - 4);
    const ImVec2 max(left + width, row_bottom - 1);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_u32(dc.palette.background), 1.5f);
    const float fill = progress_fill_width(ratio, width);
    if (fill > 0) {
        const Rgba color = ratio >= kProgressCompleteRatio ? dc.palette.success : dc.palette.accent;
        draw->AddRectFilled(min, ImVec2(min.x + fill, max.y), to_u32(color), 1.5f);
    }
}

void draw_table_row(DrawContext& dc, const TorrentItem& item, PendingListWork& work,
                    float row_height) {
    const ThemePalette& palette = dc.palette;
    const bool selected = dc.app.selected_torrent_id == item.id;
    ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
    ImGui::TableSetColumnIndex(0);
    // The row's selectable spans every column and lies under the cells.
    const ImVec2 start = ImGui::GetCursorPos();
    const float row_bottom = ImGui::GetCursorScreenPos().y + row_height;
    if (ImGui::Selectable(
            "##row", selected,
            ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
            ImVec2(0, row_height)))
        dc.app.selected_torrent_id = item.id;
    menu_on_secondary_click();
    const float text_dy = (row_height - ImGui::GetTextLineHeight()) / 2;
    auto cell = [&](int column) {
        ImGui::TableSetColumnIndex(column);
        ImGui::SetCursorPosY(start.y + text_dy);
    };
    cell(0);
    ellipsized_text(palette.text, item.name, ImGui::GetContentRegionAvail().x);
    cell(1);
    colored_text(palette.text, total_size_text(item));
    cell(2);
    draw_cell_progress(dc, item, row_bottom);
    cell(3);
    colored_text(status_color(palette, item.status), shown_status_label(item));
    if (item.status == TorrentStatus::Error && item.error_detail) item_tooltip(*item.error_detail);
    cell(4);
    colored_text(palette.accent, format_speed(item.download_speed_bps));
    cell(5);
    colored_text(palette.accent_secondary, format_speed(item.upload_speed_bps));
    cell(6);
    colored_text(palette.text_muted, format_eta(item));
    cell(7);
    colored_text(palette.text_muted, share_ratio_number(item));
    cell(8);
    colored_text(palette.text_muted, item.added_at);
    ImGui::TableSetColumnIndex(kTableColumns);
    ImGui::SetCursorPosY(start.y + (row_height - ImGui::GetFrameHeight()) / 2);
    if (ImGui::Button(std::string(kListMenuButton).c_str())) open_torrent_menu();
    outline_last_item(dc.look);
    torrent_menu(dc, item, work);
}

void draw_torrent_table(DrawContext& dc, const std::vector<size_t>& indices,
                        PendingListWork& work) {
    constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Sortable | ImGuiTableFlags_Resizable |
                                       ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                       ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY |
                                       ImGuiTableFlags_NoSavedSettings;
    ImGui::PushStyleColor(ImGuiCol_TableHeaderBg, to_vec4(dc.palette.surface_raised));
    ImGui::PushStyleColor(ImGuiCol_TableRowBg, to_vec4(dc.palette.surface));
    ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, to_vec4(dc.palette.panel));
    ImGui::PushStyleColor(ImGuiCol_TableBorderStrong, to_vec4(dc.palette.border));
    ImGui::PushStyleColor(ImGuiCol_TableBorderLight, to_vec4(dc.palette.border));
    if (ImGui::BeginTable("##torrent_table", kTableColumns + 1, kFlags)) {
        setup_table_columns(dc.app.settings);
        follow_table_sort(dc.app);
        draw_table_headers();
        const std::vector<size_t> order =
            sorted_indices(dc.app.torrents, indices, dc.app.settings.list_sort_column,
                           dc.app.settings.list_sort_descending);
        const float row_height = ImGui::GetFrameHeight() + 4;
        ImGuiListClipper clipper;
        clipper.Begin(int(order.size()), row_height + 2 * ImGui::GetStyle().CellPadding.y);
        while (clipper.Step()) {
            for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
                const TorrentItem& item = dc.app.torrents[order[size_t(n)]];
                ImGui::PushID(item.id.c_str());
                draw_table_row(dc, item, work, row_height);
                ImGui::PopID();
            }
        }
        clipper.End();
        ImGui::EndTable();
    }
    ImGui::PopStyleColor(5);
}

}  // namespace

void draw_torrent_list(DrawContext& dc) {
    draw_header(dc);
    vertical_space(6 - ImGui::GetStyle().ItemSpacing.y);

    const std::vector<size_t> indices = filtered_indices(dc.app);
    if (indices.empty()) {
        if (empty_list_kind(dc.app) == EmptyListKind::NoTasks) {
            draw_empty_state(dc);
        } else {
            vertical_space(12);
            colored_text(dc.palette.text_muted, kListNoMatchMessage);
        }
        return;
    }
    PendingListWork work;
    if (dc.app.settings.layout_mode == LayoutMode::SleekStream) {
        draw_torrent_table(dc, indices, work);
        finish_list_frame(dc.app, work);
        return;
    }
    ImGui::BeginChild("##torrent_items", ImVec2(0, 0), false);
    ImGuiListClipper clipper;
    clipper.Begin(int(indices.size()));
    while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
            const TorrentItem& item = dc.app.torrents[indices[size_t(n)]];
            ImGui::PushID(item.id.c_str());
            const bool button = draw_card(dc, item, work);
            // The whole frame selects, except when one of its buttons was used.
            if (!button && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left))
                dc.app.selected_torrent_id = item.id;
            torrent_menu(dc, item, work);
            ImGui::PopID();
        }
    }
    clipper.End();
    ImGui::EndChild();
    finish_list_frame(dc.app, work);
}

}  // namespace velmora::ui
