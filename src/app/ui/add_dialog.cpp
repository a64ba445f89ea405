// Content of the add window: the torrent's name and size, its files with
// check boxes (all ticked; select all / none), the save folder and whether
// the task starts paused.
#include <imgui.h>

#include <string>

#include "app/add_draft.hpp"
#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

constexpr float kFileListHeight = 190;

void draw_file_rows(DrawContext& dc, TorrentAddDraft& draft) {
    const std::vector<size_t> shown = draft_file_indices(draft);
    ImGui::BeginChild("##add_files", ImVec2(ImGui::GetContentRegionAvail().x, kFileListHeight),
                      true);
    ImGuiListClipper clipper;
    clipper.Begin(int(shown.size()));
    while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
            const size_t index = shown[size_t(n)];
            const TorrentFileEntry& file = draft.preview.files[index];
            ImGui::PushID(int(index));
            bool wanted = draft.wanted[index] != 0;
            if (ImGui::Checkbox("##wanted", &wanted)) draft.wanted[index] = wanted ? 1 : 0;
            ImGui::SameLine();
            const std::string size = format_bytes(file.size_bytes);
            const float size_width = ImGui::CalcTextSize(size.c_str()).x;
            const float room =
                ImGui::GetContentRegionAvail().x - size_width - ImGui::GetStyle().ItemSpacing.x;
            ellipsized_text(dc.palette.text, file.relative_path, room);
            ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - size_width);
            colored_text(dc.palette.text_muted, size);
            ImGui::PopID();
        }
    }
    clipper.End();
    ImGui::EndChild();
}

}  // namespace

void show_add_dialog(DrawContext& dc) {
    poll_native_pick(dc.app);  // the folder picked with "変更..."
    if (!dc.app.add_draft) {
        dc.app.active_dialog = ActiveDialog::None;
        return;
    }
    TorrentAddDraft& draft = *dc.app.add_draft;
    const float width = std::max(ImGui::GetContentRegionAvail().x, 600.0f);
    {
        FontSize big(15.0f);
        ellipsized_text(dc.palette.text, draft.preview.name, width);
    }
    colored_text(dc.palette.text_muted, format_bytes(payload_total_bytes(draft.preview)));
    vertical_space(6);
    label(kAddFilesLabel);
    ImGui::SameLine();
    if (plain_button(dc, kAddSelectAllButton)) set_all_draft_files(draft, true);
    ImGui::SameLine();
    if (plain_button(dc, kAddSelectNoneButton)) set_all_draft_files(draft, false);
    draw_file_rows(dc, draft);
    vertical_space(6);
    label(kAddSaveDirLabel);
    ImGui::SameLine();
    const float button = button_width({kSettingsChangeDirButton});
    focus_when_opened();
    text_field("##add_save_dir", draft.save_dir,
               width - ImGui::GetItemRectSize().x - button - 2 * ImGui::GetStyle().ItemSpacing.x,
               26);
    ImGui::SameLine();
    if (plain_button(dc, kSettingsChangeDirButton))
        start_pick(dc.app, native_pick_slot(), PickPurpose::AddSaveDirectory);
    ImGui::Checkbox(kAddPausedLabel.data(), &draft.paused);
    vertical_space(10);
    if (filled_button(dc, kAddConfirmButton, dc.palette.accent) || default_key_pressed(dc)) {
        confirm_add_draft(dc.app);
        return;
    }
    ImGui::SameLine();
    if (plain_button(dc, kAddCancelButton)) cancel_add_draft(dc.app);
}

}  // namespace velmora::ui
