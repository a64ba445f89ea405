// Content of the close-confirmation window: go on, minimise, or exit.
#include <imgui.h>

#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

// The next button of a wrapping row goes on this line when it fits.
void wrap_before(std::string_view next_label) {
    // Width the button will take: its label plus the frame padding on both sides. A label of 90
    // with a padding of 4 needs 98, so with 80 left it moves to the next line.
    const float width = ImGui::CalcTextSize(std::string(next_label).c_str()).x +
                        ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine();
    // The space left can be measured only after SameLine has moved the cursor behind the previous
    // button; NewLine then takes that move back.
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
}

}  // namespace

void show_close_dialog(DrawContext& dc) {
    ClientApp& app = dc.app;
    ImGui::TextWrapped("%s", std::string(kCloseDialogLead).c_str());
    vertical_space(4);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    ImGui::TextWrapped("%s", std::string(kCloseDialogHint).c_str());
    ImGui::PopStyleColor();
    vertical_space(12);

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    // Enter: the choice that loses nothing.
    if (filled_button(dc, kCloseContinueButton, dc.palette.accent) || default_key_pressed(dc))
        continue_without_closing(app);
    wrap_before(kCloseMinimizeButton);
    if (filled_button(dc, kCloseMinimizeButton, dc.palette.success)) {
        minimize_and_continue(app);
        dc.ui.minimize_requested = true;
    }
    wrap_before(kCloseExitButton);
    if (filled_button(dc, kCloseExitButton, dc.palette.danger)) {
        confirm_full_exit(app);
        dc.ui.close_requested = true;
    }
    ImGui::PopStyleVar();

    vertical_space(10);
    vertical_space(6);
    ImGui::Separator();
    vertical_space(6);
    {
        FontSize small(11.5f);
        ImGui::AlignTextToFramePadding();
        colored_text(dc.palette.text_muted, kCloseBehaviorLabel);
    }
    ImGui::SameLine();
    const auto behavior = size_t(app.settings.close_button_behavior);
    if (plain_button(
            dc,
            kCloseButtonToggleLabels[behavior < kCloseButtonToggleLabels.size() ? behavior : 0]))
        cycle_close_behavior_in_dialog(app);
}

}  // namespace velmora::ui
