// Content of the magnet window: the link field, paste, start and close.
#include <imgui.h>

#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

std::optional<std::string> clipboard_text() {
    const char* text = ImGui::GetClipboardText();
    // A null or empty clipboard both become nullopt, so the paste action never gets an empty
    // string.
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string(text);
}

}  // namespace

void show_magnet_dialog(DrawContext& dc) {
    ImGui::TextWrapped("%s", std::string(kMagnetDialogLead).c_str());
    vertical_space(8);
    focus_when_opened();
    text_field("##magnet_input", dc.app.magnet_input, 410, 28, kMagnetInputHint);
    ImGui::SameLine();
    if (plain_button(dc, kMagnetPasteButton)) paste_magnet_text(dc.app, clipboard_text());
    vertical_space(14);
    if (filled_button(dc, kMagnetStartButton, dc.palette.accent) || default_key_pressed(dc)) {
        start_magnet_link(dc.app);
        return;
    }
    ImGui::SameLine();
    if (plain_button(dc, kMagnetCloseButton)) close_magnet_dialog(dc.app);
}

}  // namespace velmora::ui
