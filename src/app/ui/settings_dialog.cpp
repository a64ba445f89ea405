// Content of the settings window: it edits a copy of the settings, which its
// save button applies (dialog_actions.hpp); closing any other way drops it.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/ui/dialog_widgets.hpp"
#include "app/ui/dialogs.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"
#include "rpc/password.hpp"

namespace velmora::ui {

namespace {

// Puts the same 6 units above and below the line, so the three groups of settings sit evenly
// apart.
void section_separator() {
    vertical_space(6);
    ImGui::Separator();
    vertical_space(6);
}

// Tenths of a MB/s, typed or stepped by 0.1 (the value is taken once typing
// ends, so "0." on the way to "0.5" is not read as unlimited).
void speed_row(std::string_view text, const char* id, double& field) {
    label(text);
    ImGui::SameLine();
    double value = field;
    ImGui::SetNextItemWidth(160);
    ImGui::InputDouble(id, &value, 0.1, 1.0, "%.1f");
    if (ImGui::IsItemDeactivatedAfterEdit() || (value != field && !ImGui::IsItemActive()))
        set_speed_limit(field, value);
}

// The chosen index is written only on a true return. Clicking the entry that is already current
// counts as a pick too, so the caller's setter decides whether anything changed.
template <size_t N>
bool choice_combo(std::string_view side_label, float width,
                  const std::array<std::string_view, N>& entries, size_t current, size_t& chosen) {
    // A width of 0 keeps the toolkit's default; the width set here applies to the next item only.
    if (width > 0) ImGui::SetNextItemWidth(width);
    // An index beyond the table gives an empty preview instead of a read past the end.
    const std::string preview(current < N ? entries[current] : std::string_view());
    bool picked = false;
    if (ImGui::BeginCombo(std::string(side_label).c_str(), preview.c_str())) {
        for (size_t i = 0; i < N; ++i) {
            if (ImGui::Selectable(std::string(entries[i]).c_str(), i == current)) {
                chosen = i;
                picked = true;
            }
            if (i == current) ImGui::SetItemDefaultFocus();
        }
        // EndCombo may be called only when BeginCombo returned true, hence its place inside the
        // branch.
        ImGui::EndCombo();
    }
    return picked;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += (out.empty() ? "" : ", ") + word;
    return out;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + ",") {
        if (c == ',' || c == ' ') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// The remote-control fields (the heading's line holds the switch); the
// password is hashed when set and never kept.
void remote_section(DrawContext& dc, AppSettings& settings) {
    static std::string new_password;
    ImGui::SameLine();
    ImGui::Checkbox(std::string(kSettingsRemoteEnabled).c_str(), &settings.rpc_enabled);
    label(kSettingsRemoteAddress);
    ImGui::SameLine();
    text_field("##rpc_bind", settings.rpc_bind_address, 130, 26);
    ImGui::SameLine();
    label(kSettingsRemotePort);
    ImGui::SameLine();
    int port = settings.rpc_port;
    ImGui::SetNextItemWidth(70);
    if (ImGui::DragInt("##rpc_port", &port, 0.25f, 1, 65535, "%d", ImGuiSliderFlags_AlwaysClamp))
        settings.rpc_port = uint16_t(port);
    ImGui::SameLine();
    label(kSettingsRemoteUser);
    ImGui::SameLine();
    text_field("##rpc_user", settings.rpc_username, 110, 26);
    label(kSettingsRemotePassword);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(130);
    ImGui::InputText("##rpc_password", &new_password, ImGuiInputTextFlags_Password);
    ImGui::SameLine();
    if (plain_button(dc, kSettingsRemoteSetPassword) && !new_password.empty()) {
        if (auto hash = rpc::hash_password(new_password)) {
            settings.rpc_password_hash = *hash;
            dc.app.status_message = std::string(kSettingsRemotePasswordSet);
        }
        new_password.clear();
    }
    ImGui::SameLine();
    label(kSettingsRemoteHosts);
    ImGui::SameLine();
    std::string hosts = joined(settings.rpc_host_whitelist);
    if (text_field("##rpc_hosts", hosts, 170, 26)) settings.rpc_host_whitelist = split_list(hosts);
    label(kSettingsWatchDir);
    ImGui::SameLine();
    text_field("##watch_dir", settings.watch_dir, 190, 26);
    ImGui::SameLine();
    label(kSettingsOnComplete);
    ImGui::SameLine();
    text_field("##on_complete", settings.on_complete_command, 220, 26);
}

}  // namespace

void show_settings_dialog(DrawContext& dc) {
    // A copy made when the dialog opened; a native folder answer lands in it.
    poll_native_pick(dc.app);
    SettingsDraft& draft = settings_draft(dc.app);
    AppSettings& settings = draft.settings;

    heading(dc, kSettingsStorageHeading);
    label(kSettingsSaveDirLabel);
    ImGui::SameLine();
    focus_when_opened();
    text_field("##default_save_dir", settings.default_save_dir, 330, 26);
    ImGui::SameLine();
    if (plain_button(dc, kSettingsChangeDirButton))
        start_pick(dc.app, native_pick_slot(), PickPurpose::SaveDirectory);

    speed_row(kSettingsDownloadLabel, "##max_download", settings.max_download_mbps);
    speed_row(kSettingsUploadLabel, "##max_upload", settings.max_upload_mbps);
    // Beside the upload cap: the dialog has no height to spare, and this
    // keeps it as wide as its widest row (interface names are short).
    ImGui::SameLine(0, 12);
    label(kSettingsBindInterfaceLabel);
    ImGui::SameLine();
    text_field("##bind_interface", settings.bind_interface, 70, 26);

    label(kSettingsQueueLabel);
    ImGui::SameLine();
    int active = int(std::min<uint32_t>(settings.max_active_downloads, kMaxActiveDownloadsField));
    ImGui::SetNextItemWidth(120);
    if (ImGui::DragInt("##max_active_downloads", &active, 0.1f, 0, int(kMaxActiveDownloadsField),
                       "%d", ImGuiSliderFlags_AlwaysClamp))
        set_max_active_downloads(settings, active);
    // Beside the queue's field: the dialog has no height to spare.
    ImGui::SameLine(0, 24);
    ImGui::Checkbox(kSettingsAddDialogLabel.data(), &settings.show_add_dialog);

    label(kSettingsPortLabel);
    ImGui::SameLine();
    // A plain number field (no drag, no steps): a stray drag cannot move the
    // port; an entry out of range is shown, and saving is refused, until fixed.
    int port = int(std::clamp<int64_t>(draft.port_entry, INT32_MIN, INT32_MAX));
    ImGui::SetNextItemWidth(120);
    if (ImGui::InputInt("##listen_port", &port, 0, 0)) set_port_entry(draft, port);
    ImGui::SameLine(0, 24);
    ImGui::Checkbox(kSettingsPortMappingLabel.data(), &settings.port_mapping_enabled);
    if (const std::string_view error = port_entry_error(draft); !error.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(dc.palette.danger));
        label(error);
        ImGui::PopStyleColor();
    }

    section_separator();
    heading(dc, kSettingsCloseHeading);
    size_t chosen = 0;
    if (choice_combo(kSettingsCloseComboLabel, 420, kCloseButtonBehaviorDescriptions,
                     size_t(settings.close_button_behavior), chosen))
        choose_close_behavior(settings, chosen);

    section_separator();
    heading(dc, kSettingsSecurityHeading);
    if (choice_combo(kSettingsEncryptionComboLabel, 0, kEncryptionPolicyLabels,
                     size_t(settings.encryption_policy), chosen))
        choose_encryption_policy(settings, chosen);
    vertical_space(6);

    GuardPolicy* guards[] = {&settings.path_traversal_guard, &settings.ssrf_tracker_guard,
                             &settings.quarantine_executables, &settings.strict_sha1_piece_check};
    for (size_t i = 0; i < std::size(guards); ++i) {
        ImGui::PushID(int(i));
        const auto state = size_t(*guards[i]);
        if (plain_button(dc, kGuardPolicyLabels[state < kGuardPolicyLabels.size() ? state : 0]))
            toggle_guard(*guards[i]);
        ImGui::PopID();
        ImGui::SameLine();
        label(kSettingsGuardDescriptions[i]);
    }

    section_separator();
    heading(dc, kSettingsRemoteHeading);
    remote_section(dc, settings);

    vertical_space(10);
    if (filled_button(dc, kSettingsSaveButton, dc.palette.accent) || default_key_pressed(dc)) {
        save_settings_and_close(dc.app);
        return;
    }
    ImGui::SameLine();
    if (plain_button(dc, kSettingsCancelButton)) cancel_settings_dialog(dc.app);
}

}  // namespace velmora::ui
