// The question before a task is removed with its files: a pop-up of its own
// over whatever is open, answered by "削除する" or "キャンセル" (or Escape).
#include <imgui.h>

#include <string>

#include "app/dialog_actions.hpp"
#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

void draw_remove_confirmation(DrawContext& dc) {
    if (!dc.app.removal_to_confirm) return;
    const TorrentItem* item = dc.app.find_torrent(dc.app.removal_to_confirm->id);
    if (item == nullptr) {  // removed meanwhile (the remote control, say)
        cancel_removal(dc.app);
        return;
    }
    const std::string title(kMenuRemoveWithFiles);
    if (!ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr,
                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize))
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.warning));
    ImGui::TextWrapped("%s", std::string(kRemoveFilesQuestion).c_str());
    ImGui::PopStyleColor();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    ImGui::TextWrapped("%s", item->name.c_str());
    ImGui::PopStyleColor();
    ImGui::Spacing();
    if (filled_button(dc, kRemoveConfirmButton, dc.palette.danger)) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        confirm_removal(dc.app);
        return;
    }
    ImGui::SameLine();
    if (plain_button(dc, kRemoveCancelButton) ||
        (!dc.ui.escape_taken_by_widget && escape_pressed())) {
        cancel_removal(dc.app);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace velmora::ui
