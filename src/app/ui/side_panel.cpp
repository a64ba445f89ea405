// Left panel: live totals, the status and category filters with their
// counts, and the engine block.
#include <imgui.h>

#include <array>
#include <string>

#include "app/list_rules.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

// Speeds are summed from the task list on each call, so the block holds no totals of its own that
// could go stale.
void draw_telemetry(DrawContext& dc) {
    const ThemePalette& palette = dc.palette;
    const SpeedTotals totals = speed_totals(dc.app.torrents);
    FramedBlock frame(10, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 2));
    sized_text(12, palette.text_muted, kSideTelemetryHeading);
    vertical_space(2);
    sized_text(16, palette.accent, "↓");
    ImGui::SameLine();
    sized_text(16, palette.text, format_speed(totals.down_bps));
    sized_text(15, palette.accent_secondary, "↑");
    ImGui::SameLine();
    sized_text(14.5f, palette.text_muted, format_speed(totals.up_bps));
    sized_text(10.5f, palette.text_muted,
               std::string(kSideListenPortPrefix) + std::to_string(dc.app.settings.listen_port));
    // Popped before frame.end, so the spacing read there is the theme's and not the tighter (6, 2)
    // used inside the block.
    ImGui::PopStyleVar();
    frame.end(palette.surface, palette.border, 1.0f, 6.0f, ImGui::GetStyle().ItemSpacing.y);
}

void draw_status_filters(DrawContext& dc) {
    // The item spacing is taken off the wanted gap of 10, as the layout adds it by itself: with a
    // spacing of 6, 4 remain to be asked for.
    vertical_space(10 - ImGui::GetStyle().ItemSpacing.y);
    colored_text(dc.palette.text_muted, kSideStatusFilterHeading);
    const std::array<size_t, 5> counts = status_filter_counts(dc.app.torrents);
    for (size_t i = 0; i < counts.size(); ++i) {
        // The label table holds the text up to the open bracket; a count of 3 turns "● すべて (" into
        // "● すべて (3)".
        const std::string label =
            std::string(kSideStatusFilterLabels[i]) + std::to_string(counts[i]) + ")";
        ImGui::PushID(int(i));
        // The index is cast straight to StatusFilter, so the counts, the labels and the enum must
        // share one order. Width 0 lets the row fill the panel.
        if (ImGui::Selectable(label.c_str(), dc.app.status_filter == StatusFilter(i), 0,
                              ImVec2(0, 27)))
            dc.app.status_filter = StatusFilter(i);
        ImGui::PopID();
    }
}

void draw_category_filters(DrawContext& dc) {
    vertical_space(10 - ImGui::GetStyle().ItemSpacing.y);
    colored_text(dc.palette.text_muted, kSideCategoryHeading);
    // Draws one selectable row; the raw filter value serves as its id, its selection test and the
    // value stored on a click.
    auto row = [&](std::string_view label, uint8_t value) {
        ImGui::PushID(int(value));
        if (ImGui::Selectable(std::string(label).c_str(), dc.app.category_filter == value, 0,
                              ImVec2(0, 25)))
            dc.app.category_filter = value;
        ImGui::PopID();
    };
    // The "all" value lives in the same byte as the categories, so it must stay distinct from each
    // category's number.
    row(kAllCategoriesLabel, kAllCategories);
    // Rows follow kCategoryFilterOrder, not the enum, so they can be reordered without changing
    // stored values.
    for (TorrentCategory category : kCategoryFilterOrder)
        row(enum_text(kTorrentCategoryFilterLabels, category), uint8_t(category));
}

void draw_engine_block(DrawContext& dc) {
    vertical_space(10 - ImGui::GetStyle().ItemSpacing.y);
    FramedBlock frame(10, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 3));
    // Wraps the lines at the frame's inner edge; without it the long texts would run on to the
    // edge of the window.
    ImGui::PushTextWrapPos(frame.inner_right());
    sized_text(12, dc.palette.success, kSideEngineHeading);
    {
        FontSize small(11);
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
        // The text goes through "%s" because TextWrapped takes a format string, where a percent
        // sign in the text would be read as a conversion.
        ImGui::TextWrapped("%s", kSideProtocolLine.data());
        // What the build really enforces: every warning is an error, and the
        // code is tested in address and undefined-behaviour sanitizer builds.
        ImGui::TextWrapped("%s", kSideSafetyLine.data());
        ImGui::TextWrapped("%s", kSidePieceCheckLine.data());
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    ImGui::PopStyleVar();
    // Half of the success colour: the factor scales the alpha as well, so the border is
    // translucent and not merely darker.
    frame.end(dc.palette.surface, scale_color(dc.palette.success, 0.5f), 1.0f, 6.0f,
              ImGui::GetStyle().ItemSpacing.y);
}

}  // namespace

// Call order is screen order, top to bottom. A filter clicked here is stored in the app state,
// where code drawn later in the same frame can already see it.
void draw_side_panel(DrawContext& dc) {
    draw_telemetry(dc);
    draw_status_filters(dc);
    draw_category_filters(dc);
    draw_engine_block(dc);
}

}  // namespace velmora::ui
