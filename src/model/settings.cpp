/*
 * Supplies the starting preferences and the step of the close-button toggle. default_settings does
 * the folder lookups and passes their results to default_save_dir_from, which picks the path
 * without any lookup of its own except the fixed fallback.
 */
#include "model/settings.hpp"

#include "common/text.hpp"
#include "platform/known_folders.hpp"

namespace velmora {

CloseButtonBehavior next_close_behavior(CloseButtonBehavior current) {
    switch (current) {
        case CloseButtonBehavior::PreventAutoExitWithDialog:
            return CloseButtonBehavior::MinimizeToTaskbarOnClose;
        case CloseButtonBehavior::MinimizeToTaskbarOnClose:
            return CloseButtonBehavior::ExitImmediately;
        case CloseButtonBehavior::ExitImmediately:
            break;
    }
    // Reached from ExitImmediately and from a value outside the enum, so the cycle restarts either
    // way.
    return CloseButtonBehavior::PreventAutoExitWithDialog;
}

std::string default_save_dir_from(const std::optional<std::filesystem::path>& downloads,
                                  const std::optional<std::filesystem::path>& profile) {
    const auto& base = downloads ? downloads : profile;
    if (!base) return lossy_utf8(platform::fixed_save_dir_fallback().native());
    return lossy_utf8((*base / "VelmoraTorrents").native());
}

AppSettings default_settings() {
    AppSettings settings;
    auto downloads = platform::downloads_folder();
    // The profile folder is looked up only when Downloads was not found.
    settings.default_save_dir =
        default_save_dir_from(downloads, downloads ? std::nullopt : platform::profile_folder());
    return settings;
}

}  // namespace velmora
