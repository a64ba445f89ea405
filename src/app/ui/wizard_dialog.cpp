// Content of the create-torrent window, and the dialog pieces the other
// dialog files share.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

// Hover and press shades come from the one fill colour, scaled by 1.1 and 0.9, and the caption
// takes the palette's background colour. The pop count must match the four pushes, or the colours
// leak into widgets drawn later. The outline applies to the last item, so it has to follow the
// button directly.
bool filled_button(const DrawContext& dc, std::string_view text, Rgba fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_vec4(scale_color(fill, 1.1f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_vec4(scale_color(fill, 0.9f)));
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.background));
    const bool pressed = ImGui::Button(std::string(text).c_str());
    ImGui::PopStyleColor(4);
    outline_last_item(dc.look);
    return pressed;
}

bool plain_button(const DrawContext& dc, std::string_view text) {
    const bool pressed = ImGui::Button(std::string(text).c_str());
    outline_last_item(dc.look);
    return pressed;
}

bool text_field(const char* id, std::string& value, float width, float height,
                std::string_view hint) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float pad_y = std::max(0.0f, (height - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, pad_y));
    ImGui::SetNextItemWidth(width);
    // Escape closes the dialog and keeps what was typed (as the close
    // button does); the toolkit's field would put back its old text first.
    const bool escape = escape_pressed();
    const std::string before = escape ? value : std::string();
    bool edited = hint.empty() ? ImGui::InputText(id, &value)
                               : ImGui::InputTextWithHint(id, std::string(hint).c_str(), &value);
    if (escape && value != before) {
        value = before;
        edited = false;
    }
    ImGui::PopStyleVar();
    return edited;
}

void heading(const DrawContext& dc, std::string_view text) {
    colored_text(dc.palette.accent, text);
}

bool default_key_pressed(const DrawContext& dc) {
    if (dc.ui.escape_taken_by_widget || dc.ui.pending_open) return false;
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void focus_when_opened() {
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
}

void label(std::string_view text) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// Callers get a reference to the same static slot, so a pick started from one window is visible to
// whichever code polls it next.
std::optional<PendingPick>& native_pick_slot() {
    // One native dialog for the whole window, alive across frames.
    static std::optional<PendingPick> slot;
    return slot;
}

bool poll_native_pick(ClientApp& app) {
    return poll_pick(app, native_pick_slot());
}

void poll_main_window_pick(ClientApp& app) {
    auto& slot = native_pick_slot();
    // Picks whose purpose belongs to a dialog are left in the slot for that dialog to poll; only
    // those mapped to no dialog are taken here.
    if (slot && dialog_of(slot->purpose) == ActiveDialog::None) poll_pick(app, slot);
}

void show_create_wizard(DrawContext& dc) {
    ClientApp& app = dc.app;
    poll_native_pick(app);
    if (app.active_dialog != ActiveDialog::CreateTorrent) return;  // closed by the answer

    ImGui::TextWrapped("%s", std::string(kWizardLead).c_str());
    vertical_space(6);
    label(kWizardSourceLabel);
    ImGui::SameLine();
    // A file gives a single-file torrent, a folder one of all its files.
    focus_when_opened();
    text_field("##wizard_source", app.wizard_source_path, 200, 26);
    ImGui::SameLine();
    if (plain_button(dc, kWizardBrowseButton))
        start_pick(app, native_pick_slot(), PickPurpose::WizardSource);
    ImGui::SameLine();
    if (plain_button(dc, kWizardBrowseFolderButton))
        start_pick(app, native_pick_slot(), PickPurpose::WizardSourceFolder);
    label(kWizardTrackerLabel);
    ImGui::SameLine();
    text_field("##wizard_tracker", app.wizard_tracker_url, 410, 26);
    label(kWizardCommentLabel);
    ImGui::SameLine();
    text_field("##wizard_comment", app.wizard_comment, 410, 26);
    vertical_space(12);
    if (filled_button(dc, kWizardGenerateButton, dc.palette.accent) || default_key_pressed(dc))
        start_wizard_generate(app, native_pick_slot());
    ImGui::SameLine();
    if (plain_button(dc, kWizardCancelButton)) app.active_dialog = ActiveDialog::None;
}

}  // namespace velmora::ui
