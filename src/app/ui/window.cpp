#include "app/ui/window.hpp"

#include "app/ui/dialog_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "app/add_draft.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

struct PanelStyle {
    Rgba fill;
    bool stroke = true;  // 1.0 in `border`
    ImVec2 margin;
};

// draw_frame sets position and size anew each frame, so moving, resizing and saved settings are
// off. Without NoBringToFrontOnFocus a click on a panel could raise it above other windows.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// Leaves the window begun, so the caller must close it with ImGui::End. With AlwaysAutoResize the
// width is pinned to size.x, the height follows the content and size.y is not used.
void begin_panel(const char* id, const ImVec2& pos, const ImVec2& size, const PanelStyle& style,
                 const ThemePalette& palette, ImGuiWindowFlags extra = 0) {
    ImGui::SetNextWindowPos(pos);
    if (extra & ImGuiWindowFlags_AlwaysAutoResize)
        ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
    else
        ImGui::SetNextWindowSize(size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(style.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(palette.border));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, style.margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.stroke ? 1.0f : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin(id, nullptr, kPanelFlags | extra);
    // Begin has taken over these values by now. Popping them here keeps the panel's padding,
    // border and colours from reaching windows opened inside it; the counts must match the pushes
    // above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

// A grip along the bottom panel's top edge; dragging it resizes the panel.
void bottom_panel_grip(UiState& ui) {
    // The cursor is put back at the end, so the grip takes no room from the panel's content.
    const ImVec2 saved = ImGui::GetCursorPos();
    ImGui::SetCursorScreenPos(ImGui::GetWindowPos());
    ImGui::InvisibleButton("##bottom_panel_grip", ImVec2(ImGui::GetWindowWidth(), 5));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    // Testing for active, not hovered, keeps the drag going when the mouse leaves the strip of 5.
    // Upward movement is negative, so a height of 200 and a delta of -10 give 210, before the
    // limits. The panel has already begun, so the new height shows in the next frame.
    if (ImGui::IsItemActive())
        ui.bottom_panel_height =
            clamp_bottom_height(ui.bottom_panel_height - ImGui::GetIO().MouseDelta.y);
    ImGui::SetCursorPos(saved);
}

void draw_modal(DrawContext& dc) {
    const auto index = size_t(dc.app.active_dialog);
    if (dc.app.active_dialog == ActiveDialog::None || index >= kDialogTitles.size()) return;
    // The listed size is the least: the window grows to show all of its
    // content without scrolling, up to the main window's own size.
    const ImVec2 least(kDialogSizes[index].width, kDialogSizes[index].height);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 most(std::max(least.x, viewport->WorkSize.x - 24),
                      std::max(least.y, viewport->WorkSize.y - 24));
    ImGui::SetNextWindowSizeConstraints(least, most);
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowFocus();
    bool open = true;
    const std::string title(kDialogTitles[index]);
    if (ImGui::Begin(title.c_str(), &open,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
        // Each opening starts at the top (the toolkit keeps a window's scroll
        // position between openings).
        if (ImGui::IsWindowAppearing()) ImGui::SetScrollY(0);
        switch (dc.app.active_dialog) {
            case ActiveDialog::MagnetLink:
                show_magnet_dialog(dc);
                break;
            case ActiveDialog::CreateTorrent:
                show_create_wizard(dc);
                break;
            case ActiveDialog::Association:
                show_association_dialog(dc);
                break;
            case ActiveDialog::Settings:
                show_settings_dialog(dc);
                break;
            case ActiveDialog::CloseConfirm:
                show_close_dialog(dc);
                break;
            case ActiveDialog::AddTorrent:
                show_add_dialog(dc);
                break;
            case ActiveDialog::None:
                break;
        }
    }
    ImGui::End();
    // Escape is the window's close button, unless a pop-up or field of the
    // dialog takes it first.
    if (open && !dc.ui.escape_taken_by_widget && !dc.ui.pending_open &&
        !dc.app.removal_to_confirm && escape_pressed())
        open = false;
    if (!open) {
        // Closing the add window drops its draft, as its cancel button does.
        if (dc.app.active_dialog == ActiveDialog::AddTorrent) cancel_add_draft(dc.app);
        dc.app.active_dialog = ActiveDialog::None;
        dc.app.settings_draft.reset();  // closing the settings without saving drops the copy
    }
}

// `pending_open` decides whether the pop-up exists: while it is set, a pop-up that is not open is
// opened again. Both buttons therefore reset it as well as closing the pop-up.
void draw_open_confirmation(DrawContext& dc) {
    if (!dc.ui.pending_open) return;
    const std::string title(kOpenConfirmTitle);
    if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // A height of 0 lets the toolkit fit the pop-up to its content.
    ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) return;
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.warning));
    ImGui::TextWrapped("%s", std::string(kOpenConfirmLead).c_str());
    ImGui::PopStyleColor();
    ImGui::TextWrapped("%s", dc.ui.pending_open->warning_note.c_str());
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    // Passed through "%s" so that a percent sign in the path is not read as a format.
    ImGui::TextWrapped("%s", dc.ui.pending_open->path.c_str());
    ImGui::PopStyleColor();
    ImGui::Spacing();
    if (ImGui::Button(std::string(kOpenConfirmButton).c_str())) {
        // Must come before the reset, which destroys the value handed over here.
        confirm_open(dc.app, *dc.ui.pending_open);
        dc.ui.pending_open.reset();
        ImGui::CloseCurrentPopup();
    }
    outline_last_item(dc.look);
    ImGui::SameLine();
    // Escape cancels, as the toolkit does not close a modal pop-up on it.
    if (ImGui::Button(std::string(kOpenCancelButton).c_str()) ||
        (!dc.ui.escape_taken_by_widget && escape_pressed())) {
        dc.ui.pending_open.reset();
        ImGui::CloseCurrentPopup();
    }
    outline_last_item(dc.look);
    ImGui::EndPopup();
}

}  // namespace

// Key repeat is off, so holding Escape counts once and cannot close the confirmation and then the
// dialog behind it.
bool escape_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

float clamp_bottom_height(float height) {
    return std::clamp(height, kBottomPanelMinHeight, kBottomPanelMaxHeight);
}

void draw_frame(ClientApp& app, UiState& ui) {
    const ThemePalette palette = palette_for(app.settings.theme);
    const ThemeLook look = theme_look(app.settings.theme);
    DrawContext dc{app, ui, palette, look};
    poll_main_window_pick(app);
    ui.download_notices.update(app);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 origin = viewport->WorkPos;
    const ImVec2 area = viewport->WorkSize;

    // The order decides the edges: top spans the width, the side panel the
    // height below it, the bottom panel the rest of the width, the central
    // panel what is left.
    begin_panel("##top_panel", origin, ImVec2(area.x, 0), {palette.panel, true, ImVec2(14, 9)},
                palette, ImGuiWindowFlags_AlwaysAutoResize);
    draw_toolbar(dc);
    ui.top_panel_height = ImGui::GetWindowHeight();
    ImGui::End();

    const float below_top = std::max(0.0f, area.y - ui.top_panel_height);
    begin_panel("##side_panel", ImVec2(origin.x, origin.y + ui.top_panel_height),
                ImVec2(kSidePanelWidth, below_top), {palette.panel, true, ImVec2(12, 10)}, palette);
    draw_side_panel(dc);
    ImGui::End();

    ui.bottom_panel_height = clamp_bottom_height(ui.bottom_panel_height);
    const float right_width = std::max(0.0f, area.x - kSidePanelWidth);
    const float bottom_height = std::min(ui.bottom_panel_height, below_top);
    begin_panel("##bottom_panel",
                ImVec2(origin.x + kSidePanelWidth, origin.y + area.y - bottom_height),
                ImVec2(right_width, bottom_height), {palette.panel, true, ImVec2(14, 9)}, palette);
    bottom_panel_grip(ui);
    draw_detail_panel(dc);
    ImGui::End();

    begin_panel("##central_panel",
                ImVec2(origin.x + kSidePanelWidth, origin.y + ui.top_panel_height),
                ImVec2(right_width, std::max(0.0f, below_top - bottom_height)),
                {palette.background, false, ImVec2(16, 10)}, palette);
    draw_torrent_list(dc);
    ImGui::End();

    draw_modal(dc);
    draw_open_confirmation(dc);
    draw_remove_confirmation(dc);

    // The confirmation is a pop-up of its own; only pop-ups above it (menus,
    // drop-down lists) take Escape and Enter away from it and from the
    // dialogs. A dialog's field does not: Escape closes the dialog even
    // while one is being edited (its text stays, see text_field).
    const int own_popups = (ui.pending_open ? 1 : 0) + (app.removal_to_confirm ? 1 : 0);
    ui.escape_taken_by_widget = GImGui->OpenPopupStack.Size > own_popups;
}

}  // namespace velmora::ui
