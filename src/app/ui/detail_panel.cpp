// Bottom panel: the selected task's name and the status line.
#include <imgui.h>

#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

void draw_detail_panel(DrawContext& dc) {
    if (const TorrentItem* item = dc.app.selected_torrent()) {
        ImGui::TextUnformatted(item->name.c_str());
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
        ImGui::Text("%s / %s", format_bytes(item->downloaded_bytes).c_str(),
                    format_bytes(item->total_bytes).c_str());
        ImGui::PopStyleColor();
    } else {
        ImGui::TextUnformatted(kNoTorrentSelected.data(),
                               kNoTorrentSelected.data() + kNoTorrentSelected.size());
    }
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.text_muted));
    ImGui::TextUnformatted(dc.app.status_message.c_str());
    ImGui::PopStyleColor();
}

}  // namespace velmora::ui
