#include "app/dialog_actions.hpp"

#include "app/add_draft.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "app/error_texts.hpp"
#include "bencode/torrent_create.hpp"
#include "common/text.hpp"

namespace velmora {

void paste_magnet_text(ClientApp& app, const std::optional<std::string>& clipboard) {
    // An optional holding an empty string still replaces the field; only a missing value leaves it
    // alone.
    if (clipboard) app.magnet_input = *clipboard;
}

void start_magnet_link(ClientApp& app) {
    // The copy has to come before the clear. The dialog closes before the link is added, so
    // nothing add_magnet_link sets on the app is overwritten here.
    std::string link = app.magnet_input;
    app.magnet_input.clear();
    app.active_dialog = ActiveDialog::None;
    app.add_magnet_link(link);
}

void close_magnet_dialog(ClientApp& app) {
    app.active_dialog = ActiveDialog::None;
}

double clamp_speed_mbps(double value) {
    if (!(value > 0)) return 0;  // NaN too
    // A small positive entry is the smallest cap, never "unlimited".
    const double tenths = std::round(std::min(value, kMaxSpeedMbps) * 10.0);
    return std::max(tenths, 1.0) / 10.0;
}

uint16_t clamp_listen_port(int64_t value) {
    // 80 becomes 1024 and 70000 becomes 65535; a cast before the clamp would have turned 70000
    // into 4464.
    return uint16_t(std::clamp<int64_t>(value, kMinListenPort, kMaxListenPort));
}

bool valid_listen_port(int64_t value) {
    return value >= kMinListenPort && value <= kMaxListenPort;
}

bool set_speed_limit(double& field, double value) {
    const double next = clamp_speed_mbps(value);
    if (next == field) return false;
    field = next;
    return true;
}

bool set_port_entry(SettingsDraft& draft, int64_t value) {
    if (value == draft.port_entry) return false;
    draft.port_entry = value;
    if (valid_listen_port(value)) draft.settings.listen_port = uint16_t(value);
    return true;
}

std::string_view port_entry_error(const SettingsDraft& draft) {
    return valid_listen_port(draft.port_entry) ? std::string_view() : kListenPortRangeMessage;
}

void open_settings_dialog(ClientApp& app) {
    app.settings_draft = SettingsDraft{app.settings, app.settings.listen_port};
    app.active_dialog = ActiveDialog::Settings;
}

SettingsDraft& settings_draft(ClientApp& app) {
    if (!app.settings_draft)
        app.settings_draft = SettingsDraft{app.settings, app.settings.listen_port};
    return *app.settings_draft;
}

bool set_max_active_downloads(AppSettings& settings, int64_t value) {
    const auto next = uint32_t(std::clamp<int64_t>(value, 0, kMaxActiveDownloadsField));
    if (next == settings.max_active_downloads) return false;
    settings.max_active_downloads = next;
    return true;
}

bool set_listen_port(AppSettings& settings, int64_t value) {
    const uint16_t next = clamp_listen_port(value);
    if (next == settings.listen_port) return false;
    settings.listen_port = next;
    return true;
}

bool choose_close_behavior(AppSettings& settings, size_t index) {
    if (index >= kCloseButtonBehaviorDescriptions.size()) return false;
    // The index is cast straight to the enum, so the description table must stay in the order of
    // the enum's values. Choosing the current value again still returns true.
    settings.close_button_behavior = CloseButtonBehavior(index);
    return true;
}

bool choose_encryption_policy(AppSettings& settings, size_t index) {
    if (index >= kEncryptionPolicyLabels.size()) return false;
    settings.encryption_policy = EncryptionPolicy(index);
    return true;
}

bool toggle_guard(GuardPolicy& field) {
    // Any value other than Enforced turns into Enforced, so the field differs after each call and
    // the result can be a plain true.
    field = field == GuardPolicy::Enforced ? GuardPolicy::Permissive : GuardPolicy::Enforced;
    return true;
}

std::string trimmed_interface_name(std::string_view typed) {
    return std::string(trim_unicode(typed));
}

bool save_settings_and_close(ClientApp& app) {
    SettingsDraft& draft = settings_draft(app);
    if (!port_entry_error(draft).empty()) {
        app.status_message = std::string(kListenPortRangeMessage);
        return false;
    }
    AppSettings next = std::move(draft.settings);
    // The dialog shows neither; the toolbar may have changed them meanwhile.
    next.theme = app.settings.theme;
    next.layout_mode = app.settings.layout_mode;
    next.bind_interface = trimmed_interface_name(next.bind_interface);
    app.settings = std::move(next);
    app.settings_draft.reset();
    app.save_state();
    app.active_dialog = ActiveDialog::None;
    return true;
}

void cancel_settings_dialog(ClientApp& app) {
    app.settings_draft.reset();
    app.active_dialog = ActiveDialog::None;
}

void ask_remove_with_files(ClientApp& app, const std::string& id) {
    app.removal_to_confirm = TorrentAction{TorrentActionKind::Remove, id, true};
}

void confirm_removal(ClientApp& app) {
    if (!app.removal_to_confirm) return;
    const TorrentAction action = std::move(*app.removal_to_confirm);
    app.removal_to_confirm.reset();
    if (app.find_torrent(action.id) != nullptr) app.apply_action(action);
}

void cancel_removal(ClientApp& app) {
    app.removal_to_confirm.reset();
}

void continue_without_closing(ClientApp& app) {
    app.active_dialog = ActiveDialog::None;
}

void minimize_and_continue(ClientApp& app) {
    app.active_dialog = ActiveDialog::None;
    app.status_message = std::string(kMinimizedToBackgroundMessage);
}

void confirm_full_exit(ClientApp& app) {
    app.exit_confirmed = true;
    app.save_state();
}

void cycle_close_behavior_in_dialog(ClientApp& app) {
    app.settings.close_button_behavior = next_close_behavior(app.settings.close_button_behavior);
    app.save_state();
}

std::optional<std::filesystem::path> wizard_source_to_create(ClientApp& app) {
    std::filesystem::path source(std::string(trim_unicode(app.wizard_source_path)));
    // With the error_code overload a failed lookup does not throw.
    std::error_code ec;
    // Any entry counts here (a folder too): reading it decides.
    if (source.empty() || !std::filesystem::exists(std::filesystem::status(source, ec))) {
        app.status_message = std::string(kWizardSourceMissingMessage);
        return std::nullopt;
    }
    return source;
}

platform::NativeDialogRequest wizard_save_request() {
    return {platform::NativeDialogKind::SaveFile, platform::FileTypeFilter{"Torrent", {"torrent"}},
            std::string(kWizardSuggestedName), true};
}

bool wizard_output_is_source(const std::filesystem::path& source,
                             const std::filesystem::path& output) {
    struct stat source_stat {};
    struct stat output_stat {};
    // stat follows links, so a link to the source counts as the source. The inode is compared
    // together with the device because inode numbers are unique only within one file system. An
    // output that does not exist yet fails here and is left to the path comparison.
    if (::stat(source.c_str(), &source_stat) == 0 && ::stat(output.c_str(), &output_stat) == 0 &&
        source_stat.st_dev == output_stat.st_dev && source_stat.st_ino == output_stat.st_ino) {
        return true;
    }
    std::error_code source_error;
    std::error_code output_error;
    // weakly_canonical accepts a path whose last parts do not exist, which a new output needs.
    // "/data/./x" and "/data/x" come out equal; if either path cannot be resolved, the answer is
    // false.
    const auto resolved_source = std::filesystem::weakly_canonical(source, source_error);
    const auto resolved_output = std::filesystem::weakly_canonical(output, output_error);
    return !source_error && !output_error && resolved_source == resolved_output;
}

std::string wizard_save_dir(const std::filesystem::path& source) {
    std::error_code ec;
    // A bare name has no parent path, so it is made absolute first: "a.bin" in the working
    // directory /home/u gives "/home/u". The clean-up is textual and does not replace links by
    // their targets.
    std::filesystem::path full = std::filesystem::absolute(source, ec);
    if (ec) full = source;
    return full.lexically_normal().parent_path().string();
}

bool wizard_create_and_add(ClientApp& app, const std::filesystem::path& source,
                           const std::filesystem::path& output) {
    // Writing there would replace the payload with its own .torrent.
    if (wizard_output_is_source(source, output)) {
        app.status_message = std::string(kWizardOutputIsSourceMessage);
        return false;
    }
    CreateOptions options;
    options.trackers = {app.wizard_tracker_url};
    options.comment = app.wizard_comment;
    auto created = create_torrent(source, options, output);
    if (!created) {
        app.status_message = error_text(created.error());
        return false;
    }
    // The payload is the source itself, so the resume scan finds every piece
    // there and the new task seeds at once.
    app.add_torrent_file(output.string(), wizard_save_dir(source));
    if (app.status_message.starts_with("✓ ")) app.status_message += wizard_result_suffix(*created);
    app.active_dialog = ActiveDialog::None;
    return true;
}

std::string wizard_result_suffix(const CreatedTorrent& created) {
    constexpr size_t kListed = 5;
    auto list = [](std::string_view title, const std::vector<std::string>& items) {
        if (items.empty()) return std::string();
        std::string out(title);
        for (size_t i = 0; i < items.size() && i < kListed; ++i) {
            if (i) out += ", ";
            out += items[i];
        }
        if (items.size() > kListed) out += " 他 " + std::to_string(items.size() - kListed) + " 件";
        return out;
    };
    return std::string(kWizardPieceSizeText) + format_bytes(created.piece_length) +
           list(kWizardLeftOutText, created.left_out) +
           list(kWizardRefusedText, created.refused_urls);
}

ActiveDialog dialog_of(PickPurpose purpose) {
    switch (purpose) {
        case PickPurpose::SaveDirectory:
            return ActiveDialog::Settings;
        case PickPurpose::WizardSource:
        case PickPurpose::WizardSourceFolder:
        case PickPurpose::WizardOutput:
            return ActiveDialog::CreateTorrent;
        case PickPurpose::AddSaveDirectory:
            return ActiveDialog::AddTorrent;
        case PickPurpose::OpenTorrentFile:
            break;
    }
    return ActiveDialog::None;
}

namespace {
platform::NativeDialogRequest request_for(PickPurpose purpose) {
    switch (purpose) {
        case PickPurpose::SaveDirectory:
            return {platform::NativeDialogKind::PickFolder, std::nullopt, ""};
        case PickPurpose::WizardSource:
            return {platform::NativeDialogKind::OpenFile, std::nullopt, ""};
        case PickPurpose::WizardSourceFolder:
        case PickPurpose::AddSaveDirectory:
            return {platform::NativeDialogKind::PickFolder, std::nullopt, ""};
        case PickPurpose::OpenTorrentFile:
            return {platform::NativeDialogKind::OpenFile,
                    platform::FileTypeFilter{std::string(kTorrentFileFilterName), {"torrent"}}, ""};
        case PickPurpose::WizardOutput:
            break;
    }
    return wizard_save_request();
}
}  // namespace

void start_pick(ClientApp& app, std::optional<PendingPick>& slot, PickPurpose purpose,
                std::filesystem::path wizard_source) {
    if (slot) return;  // one native dialog at a time
    auto dialog = platform::NativeDialog::start(request_for(purpose));
    if (!dialog) {
        app.status_message = "※ " + error_text(dialog.error());
        return;
    }
    slot.emplace(PendingPick{purpose, std::move(*dialog), std::move(wizard_source)});
}

bool poll_pick(ClientApp& app, std::optional<PendingPick>& slot) {
    if (!slot) return false;
    const platform::NativeDialogState state = slot->dialog.poll();
    if (state == platform::NativeDialogState::Open) return false;
    PendingPick pick = std::move(*slot);
    slot.reset();
    // An answer for a window the user has closed meanwhile is dropped.
    const ActiveDialog owner = dialog_of(pick.purpose);
    if (state != platform::NativeDialogState::Chosen ||
        (owner != ActiveDialog::None && app.active_dialog != owner))
        return false;
    const std::string& path = pick.dialog.chosen_path();
    switch (pick.purpose) {
        case PickPurpose::SaveDirectory:
            settings_draft(app).settings.default_save_dir = path;
            return true;
        case PickPurpose::WizardSource:
        case PickPurpose::WizardSourceFolder:
            app.wizard_source_path = path;
            return false;
        case PickPurpose::WizardOutput:
            wizard_create_and_add(app, pick.wizard_source, path);
            return false;
        case PickPurpose::OpenTorrentFile:
            add_torrent_from_window(app, path);
            return false;
        case PickPurpose::AddSaveDirectory:
            if (app.add_draft) app.add_draft->save_dir = path;
            return false;
    }
    return false;
}

void start_wizard_generate(ClientApp& app, std::optional<PendingPick>& slot) {
    // Tested before the source check too, so a press while a dialog is open cannot touch the
    // status line.
    if (slot) return;
    if (auto source = wizard_source_to_create(app))
        start_pick(app, slot, PickPurpose::WizardOutput, std::move(*source));
}

}  // namespace velmora
