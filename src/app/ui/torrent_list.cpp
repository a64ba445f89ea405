// Central panel: the task list, one selectable row per task (only the rows
// in view are laid out, so long lists cost little).
#include <imgui.h>

#include "app/ui/panels.hpp"

namespace velmora::ui {

void draw_torrent_list(DrawContext& dc) {
    ImGui::BeginChild("##torrent_rows", ImVec2(0, 0), false);
    ImGuiListClipper clipper;
    clipper.Begin(int(dc.app.torrents.size()));
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const TorrentItem& item = dc.app.torrents[size_t(row)];
            const bool selected = dc.app.selected_torrent_id == item.id;
            ImGui::PushID(row);
            if (ImGui::Selectable(item.name.c_str(), selected, 0,
                                  ImVec2(ImGui::GetContentRegionAvail().x * 0.55f, 0)))
                dc.app.selected_torrent_id = item.id;
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.accent));
            ImGui::TextUnformatted(
                status_label(item.status).data(),
                status_label(item.status).data() + status_label(item.status).size());
            ImGui::PopStyleColor();
            ImGui::SameLine();
            const double percent = item.total_bytes == 0 ? 0.0
                                                         : 100.0 * double(item.downloaded_bytes) /
                                                               double(item.total_bytes);
            ImGui::Text("%.1f%%", percent);
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

}  // namespace velmora::ui
