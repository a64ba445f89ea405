// Content of the association window: what registering does, the current
// state, and register / remove / re-check. The helper processes run one
// after the other on this thread; the window waits for them.
#include <imgui.h>

#include "app/shell_actions.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {
// Makes a null-terminated copy, because ImGui takes C strings and a string_view does not promise a
// terminator. The temporary lives until the end of the full ImGui call that uses its c_str().
std::string text(std::string_view view) {
    return std::string(view);
}
}  // namespace

void show_association_dialog(DrawContext& dc) {
    // A reference into the app, so a button pressed below changes what it shows; the lines above
    // the buttons follow on the next frame.
    const AssociationStatus& status = dc.app.association_status;
    ImGui::TextWrapped("%s", text(kAssociationIntro).c_str());
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_vec4(dc.palette.surface));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(dc.palette.border));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
    // Room for the three status lines plus 16, the 8 of vertical window padding pushed above
    // counted at the top and the bottom.
    const float block_height = ImGui::GetTextLineHeightWithSpacing() * 3 + 16;
    ImGui::BeginChild("##association_status", ImVec2(0, block_height), true,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::Text(
        "%s%s", text(kAssociationTorrentLine).c_str(),
        text(status.torrent_registered ? kAssociationTorrentRegistered : kAssociationNotRegistered)
            .c_str());
    ImGui::Text(
        "%s%s", text(kAssociationMagnetLine).c_str(),
        text(status.magnet_registered ? kAssociationMagnetRegistered : kAssociationNotRegistered)
            .c_str());
    ImGui::Text("%s%s", text(kAssociationExeLine).c_str(), status.exe_path.c_str());
    ImGui::EndChild();
    // Popped only after EndChild, and in the same numbers as pushed: two variables and two
    // colours. The buttons below use the normal style again.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::Spacing();
    if (ImGui::Button(text(kAssociationRegisterButton).c_str())) association_register(dc.app);
    outline_last_item(dc.look);
    ImGui::SameLine();
    if (ImGui::Button(text(kAssociationUnregisterButton).c_str())) association_unregister(dc.app);
    outline_last_item(dc.look);
    ImGui::SameLine();
    if (ImGui::Button(text(kAssociationRecheckButton).c_str())) association_recheck(dc.app);
    outline_last_item(dc.look);
}

}  // namespace velmora::ui
