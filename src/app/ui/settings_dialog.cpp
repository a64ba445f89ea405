// Content of the settings window: it edits the live settings; every change
// raises the save flag, which the window code answers after drawing.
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

void section_separator() {
    vertical_space(6);
    ImGui::Separator();
    vertical_space(6);
}

bool speed_row(std::string_view text, const char* id, uint32_t& field) {
    label(text);
    ImGui::SameLine();
    int value = int(clamp_speed_mbps(field));
    if (!ImGui::SliderInt(id, &value, 0, int(kMaxSpeedMbps), "%d", ImGuiSliderFlags_AlwaysClamp))
        return false;
    return set_speed_limit(field, value);
}

template <size_t N>
bool choice_combo(std::string_view side_label, float width,
                  const std::array<std::string_view, N>& entries, size_t current, size_t& chosen) {
    if (width > 0) ImGui::SetNextItemWidth(width);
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
bool remote_section(DrawContext& dc, AppSettings& settings) {
    static std::string new_password;
    bool save = false;
    ImGui::SameLine();
    save =
        ImGui::Checkbox(std::string(kSettingsRemoteEnabled).c_str(), &settings.rpc_enabled) || save;
    label(kSettingsRemoteAddress);
    ImGui::SameLine();
    save = text_field("##rpc_bind", settings.rpc_bind_address, 130, 26) || save;
    ImGui::SameLine();
    label(kSettingsRemotePort);
    ImGui::SameLine();
    int port = settings.rpc_port;
    ImGui::SetNextItemWidth(70);
    if (ImGui::DragInt("##rpc_port", &port, 0.25f, 1, 65535, "%d", ImGuiSliderFlags_AlwaysClamp)) {
        settings.rpc_port = uint16_t(port);
        save = true;
    }
    ImGui::SameLine();
    label(kSettingsRemoteUser);
    ImGui::SameLine();
    save = text_field("##rpc_user", settings.rpc_username, 110, 26) || save;
    label(kSettingsRemotePassword);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(130);
    ImGui::InputText("##rpc_password", &new_password, ImGuiInputTextFlags_Password);
    ImGui::SameLine();
    if (plain_button(dc, kSettingsRemoteSetPassword) && !new_password.empty()) {
        if (auto hash = rpc::hash_password(new_password)) {
            settings.rpc_password_hash = *hash;
            dc.app.status_message = std::string(kSettingsRemotePasswordSet);
            save = true;
        }
        new_password.clear();
    }
    ImGui::SameLine();
    label(kSettingsRemoteHosts);
    ImGui::SameLine();
    std::string hosts = joined(settings.rpc_host_whitelist);
    if (text_field("##rpc_hosts", hosts, 170, 26)) {
        settings.rpc_host_whitelist = split_list(hosts);
        save = true;
    }
    label(kSettingsWatchDir);
    ImGui::SameLine();
    save = text_field("##watch_dir", settings.watch_dir, 190, 26) || save;
    ImGui::SameLine();
    label(kSettingsOnComplete);
    ImGui::SameLine();
    save = text_field("##on_complete", settings.on_complete_command, 220, 26) || save;
    return save;
}

}  // namespace

bool show_settings_dialog(DrawContext& dc) {
    AppSettings& settings = dc.app.settings;
    bool save = poll_native_pick(dc.app);

    heading(dc, kSettingsStorageHeading);
    label(kSettingsSaveDirLabel);
    ImGui::SameLine();
    focus_when_opened();
    save = text_field("##default_save_dir", settings.default_save_dir, 330, 26) || save;
    ImGui::SameLine();
    if (plain_button(dc, kSettingsChangeDirButton))
        start_pick(dc.app, native_pick_slot(), PickPurpose::SaveDirectory);

    save = speed_row(kSettingsDownloadLabel, "##max_download", settings.max_download_mbps) || save;
    save = speed_row(kSettingsUploadLabel, "##max_upload", settings.max_upload_mbps) || save;

    label(kSettingsQueueLabel);
    ImGui::SameLine();
    int active = int(std::min<uint32_t>(settings.max_active_downloads, kMaxActiveDownloadsField));
    ImGui::SetNextItemWidth(120);
    if (ImGui::DragInt("##max_active_downloads", &active, 0.1f, 0, int(kMaxActiveDownloadsField),
                       "%d", ImGuiSliderFlags_AlwaysClamp))
        save = set_max_active_downloads(settings, active) || save;
    // Beside the queue's field: the dialog has no height to spare.
    ImGui::SameLine(0, 24);
    save = ImGui::Checkbox(kSettingsAddDialogLabel.data(), &settings.show_add_dialog) || save;

    label(kSettingsPortLabel);
    ImGui::SameLine();
    int port = settings.listen_port;
    // Narrow, so the port mapping switch shares its line.
    ImGui::SetNextItemWidth(120);
    // AlwaysClamp holds typed values to the range too.
    if (ImGui::DragInt("##listen_port", &port, 0.25f, kMinListenPort, kMaxListenPort, "%d",
                       ImGuiSliderFlags_AlwaysClamp))
        save = set_listen_port(settings, port) || save;
    ImGui::SameLine(0, 24);
    save =
        ImGui::Checkbox(kSettingsPortMappingLabel.data(), &settings.port_mapping_enabled) || save;

    section_separator();
    heading(dc, kSettingsCloseHeading);
    size_t chosen = 0;
    if (choice_combo(kSettingsCloseComboLabel, 420, kCloseButtonBehaviorDescriptions,
                     size_t(settings.close_button_behavior), chosen))
        save = choose_close_behavior(settings, chosen) || save;

    section_separator();
    heading(dc, kSettingsSecurityHeading);
    if (choice_combo(kSettingsEncryptionComboLabel, 0, kEncryptionPolicyLabels,
                     size_t(settings.encryption_policy), chosen))
        save = choose_encryption_policy(settings, chosen) || save;
    vertical_space(6);

    GuardPolicy* guards[] = {&settings.path_traversal_guard, &settings.ssrf_tracker_guard,
                             &settings.quarantine_executables, &settings.strict_sha1_piece_check};
    for (size_t i = 0; i < std::size(guards); ++i) {
        ImGui::PushID(int(i));
        const auto state = size_t(*guards[i]);
        if (plain_button(dc, kGuardPolicyLabels[state < kGuardPolicyLabels.size() ? state : 0]))
            save = toggle_guard(*guards[i]) || save;
        ImGui::PopID();
        ImGui::SameLine();
        label(kSettingsGuardDescriptions[i]);
    }

    section_separator();
    heading(dc, kSettingsRemoteHeading);
    save = remote_section(dc, settings) || save;

    vertical_space(10);
    if (filled_button(dc, kSettingsSaveButton, dc.palette.accent) || default_key_pressed(dc))
        save_settings_and_close(dc.app);
    return save;
}

}  // namespace velmora::ui
