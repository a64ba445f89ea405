// Left panel: task counts by status and the total speeds.
#include <imgui.h>

#include <array>

#include "app/ui/panels.hpp"
#include "common/text.hpp"

namespace velmora::ui {

void draw_side_panel(DrawContext& dc) {
    std::array<size_t, kTorrentStatusLabels.size()> counts{};
    uint64_t down = 0;
    uint64_t up = 0;
    for (const TorrentItem& item : dc.app.torrents) {
        if (size_t(item.status) < counts.size()) ++counts[size_t(item.status)];
        down = saturating_add(down, item.download_speed_bps);
        up = saturating_add(up, item.upload_speed_bps);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.success));
    ImGui::Text("↓ %s", format_speed(down).c_str());
    ImGui::PopStyleColor();
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.accent_secondary));
    ImGui::Text("↑ %s", format_speed(up).c_str());
    ImGui::PopStyleColor();
    ImGui::Separator();
    for (size_t i = 0; i < counts.size(); ++i)
        ImGui::Text("%s  %zu", std::string(kTorrentStatusLabels[i]).c_str(), counts[i]);
}

}  // namespace velmora::ui
