// Top panel: logo and title, the add and dialog buttons, the search box (a
// magnet link typed there can be started at once), the layout, theme and
// close-button switches and the settings entry.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "app/list_rules.hpp"
#include "app/shell_actions.hpp"
#include "app/ui/dialog_widgets.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

constexpr float kToolbarButtonPaddingX = 8;

void draw_logo(const ThemePalette& palette) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(32, 32));
    const ImVec2 max(min.x + 32, min.y + 32);
    const ImVec2 centre(min.x + 16, min.y + 16);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, to_u32(palette.surface), 9.0f);
    draw->AddRect(min, max, to_u32(palette.accent), 9.0f, 0, 1.5f);
    draw->AddCircleFilled(centre, 8.5f, to_u32(scale_color(palette.accent_secondary, 0.35f)));
    draw->AddCircle(centre, 8.5f, to_u32(palette.accent), 0, 1.5f);
    draw->AddCircleFilled(centre, 3.2f, to_u32(palette.accent));
}

void draw_title(const ThemePalette& palette) {
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 1));
    sized_text(16.5f, palette.text, "Velmora BitTorrent");
    sized_text(9.5f, palette.accent, "REAL P2P & WEBSEED ENGINE");
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

bool toolbar_button(DrawContext& dc, WrapRow& row, std::string_view label, std::string_view tooltip,
                    float min_width = 0) {
    const bool clicked = row.button(label, std::nullopt, min_width);
    outline_last_item(dc.look);
    if (!tooltip.empty()) item_tooltip(tooltip);
    return clicked;
}

void draw_search(DrawContext& dc, WrapRow& row) {
    constexpr float kSearchWidth = 185;
    constexpr std::string_view kStart = kToolbarStartButton;
    // While a magnet link is typed, its start button takes the right end of
    // the field's place, so the toolbar keeps its width (one line at the
    // window's default size).
    const bool magnet = search_is_magnet(dc.app.search_query);
    const float button_width =
        magnet ? ImGui::CalcTextSize(kStart.data(), kStart.data() + kStart.size()).x +
                     2 * ImGui::GetStyle().FramePadding.x
               : 0.0f;
    const float gap = magnet ? 4.0f : 0.0f;
    row.place(kSearchWidth);
    ImGui::SetNextItemWidth(kSearchWidth - button_width - gap);
    // The field keeps its height of 26 through its vertical padding.
    const float pad_y = std::max(0.0f, (26.0f - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
    const bool enter =
        ImGui::InputTextWithHint("##search", kToolbarSearchHint.data(), &dc.app.search_query,
                                 ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleVar();
    outline_last_item(dc.look);
    if (!magnet) return;
    ImGui::SameLine(0, gap);
    const bool start = ImGui::Button(std::string(kStart).c_str());
    outline_last_item(dc.look);
    if (start || enter) start_magnet_from_search(dc.app);
}

void draw_theme_selector(DrawContext& dc, WrapRow& row) {
    // At least 155, and wide enough for the longest theme name, its padding
    // and the arrow, so no name is clipped.
    float widest = 0;
    for (std::string_view label : kThemeKindLabels)
        widest = std::max(widest, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
    const float width =
        std::max(155.0f, widest + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight());
    row.place(width);
    ImGui::SetNextItemWidth(width);
    const std::string current(enum_text(kThemeKindLabels, dc.app.settings.theme));
    if (ImGui::BeginCombo("###theme_selector", current.c_str())) {
        for (size_t i = 0; i < kThemeKindLabels.size(); ++i) {
            const auto theme = ThemeKind(i);
            const bool selected = dc.app.settings.theme == theme;
            if (ImGui::Selectable(std::string(kThemeKindLabels[i]).c_str(), selected) &&
                !selected) {
                choose_theme(dc.app, theme);
                apply_theme(ImGui::GetCurrentContext(), theme);
            }
            if (selected) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    outline_last_item(dc.look);
}

}  // namespace

void add_torrent_from_dialog(ClientApp& app) {
    // The answer arrives in a later frame (poll_main_window_pick).
    start_pick(app, native_pick_slot(), PickPurpose::OpenTorrentFile);
}

void draw_toolbar(DrawContext& dc) {
    const ThemePalette& palette = dc.palette;
    // Toolbar buttons are 2 points narrower on each side than elsewhere, so
    // that the whole toolbar, with the longest close-mode label and the
    // widest theme name, stays on one line at the default window width.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(kToolbarButtonPaddingX, ImGui::GetStyle().FramePadding.y));
    WrapRow row(8, 6);
    row.place(32);
    draw_logo(palette);
    {
        FontSize big(16.5f);
        row.place(ImGui::CalcTextSize("Velmora BitTorrent").x);
    }
    draw_title(palette);
    row.separator();

    if (toolbar_button(dc, row, kToolbarAddTorrentButton, kToolbarAddTorrentTooltip))
        add_torrent_from_dialog(dc.app);
    if (toolbar_button(dc, row, kToolbarMagnetButton, kToolbarMagnetTooltip))
        dc.app.active_dialog = ActiveDialog::MagnetLink;
    if (toolbar_button(dc, row, kToolbarCreateButton, kToolbarCreateTooltip))
        dc.app.active_dialog = ActiveDialog::CreateTorrent;
    if (toolbar_button(dc, row, kAssociationToolbarButton, kAssociationToolbarTooltip)) {
        association_recheck(dc.app);
        dc.app.active_dialog = ActiveDialog::Association;
    }
    draw_search(dc, row);
    row.separator();

    // Buttons whose label changes keep the width of their widest label.
    if (toolbar_button(dc, row, enum_text(kLayoutModeToggleLabels, dc.app.settings.layout_mode),
                       kLayoutToggleTooltip,
                       button_width({kLayoutModeToggleLabels[0], kLayoutModeToggleLabels[1]})))
        toggle_layout(dc.app);
    draw_theme_selector(dc, row);
    if (toolbar_button(dc, row,
                       enum_text(kCloseButtonToggleLabels, dc.app.settings.close_button_behavior),
                       kToolbarCloseBehaviorTooltip,
                       button_width({kCloseButtonToggleLabels[0], kCloseButtonToggleLabels[1],
                                     kCloseButtonToggleLabels[2]})))
        cycle_close_behavior(dc.app);
    if (toolbar_button(dc, row, kToolbarSettingsButton, "")) open_settings_dialog(dc.app);
    ImGui::PopStyleVar();
}

}  // namespace velmora::ui
