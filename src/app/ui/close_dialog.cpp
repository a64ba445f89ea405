// Content of the close-confirmation window: go on, minimise, or exit.
#include <imgui.h>

#include "app/ui/dialogs.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

std::string text(std::string_view view) {
    return std::string(view);
}

bool filled_button(const DrawContext& dc, std::string_view label, Rgba fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.background));
    const bool pressed = ImGui::Button(text(label).c_str());
    ImGui::PopStyleColor(2);
    outline_last_item(dc.look);
    return pressed;
}

// The next button of a wrapping row goes on this line when it fits.
void wrap_before(std::string_view next_label) {
    const float width =
        ImGui::CalcTextSize(text(next_label).c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine();
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

}  // namespace

void show_close_dialog(DrawContext& dc) {
    ImGui::TextWrapped("%s", text(kCloseDialogLead).c_str());
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    ImGui::TextWrapped("%s", text(kCloseDialogHint).c_str());
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    if (filled_button(dc, kCloseContinueButton, dc.palette.accent))
        dc.app.active_dialog = ActiveDialog::None;
    wrap_before(kCloseMinimizeButton);
    if (filled_button(dc, kCloseMinimizeButton, dc.palette.success)) {
        dc.app.active_dialog = ActiveDialog::None;
        dc.ui.minimize_requested = true;
        dc.app.status_message = text(kCloseMinimizedStatus);
    }
    wrap_before(kCloseExitButton);
    if (filled_button(dc, kCloseExitButton, dc.palette.danger)) {
        dc.app.exit_confirmed = true;
        dc.app.save_state();
        dc.ui.close_requested = true;
    }
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 10));
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    ImGui::TextUnformatted(kCloseBehaviorLabel.data(),
                           kCloseBehaviorLabel.data() + kCloseBehaviorLabel.size());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    const auto behavior = size_t(dc.app.settings.close_button_behavior);
    if (ImGui::Button(text(kCloseButtonToggleLabels[behavior < 3 ? behavior : 0]).c_str())) {
        dc.app.settings.close_button_behavior =
            next_close_behavior(dc.app.settings.close_button_behavior);
        dc.app.save_state();
    }
    outline_last_item(dc.look);
}

}  // namespace velmora::ui
