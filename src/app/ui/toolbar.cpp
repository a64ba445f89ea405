// Top panel: for now the client's name and the entry to the association
// dialog; the toolbar's other controls come with the list.
#include <imgui.h>

#include "app/shell_actions.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

void draw_toolbar(DrawContext& dc) {
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.accent));
    ImGui::TextUnformatted(kApplicationName.data(),
                           kApplicationName.data() + kApplicationName.size());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (ImGui::Button(std::string(kAssociationToolbarButton).c_str())) {
        association_recheck(dc.app);
        dc.app.active_dialog = ActiveDialog::Association;
    }
    outline_last_item(dc.look);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", std::string(kAssociationToolbarTooltip).c_str());
}

}  // namespace velmora::ui
