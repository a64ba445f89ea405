// The user's known folders, the way the desktop conventions of this system
// define them. Each lookup may fail (empty result); callers apply their own
// fallback order. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace velmora::platform {

// XDG download directory: XDG_DOWNLOAD_DIR from the environment or from
// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_folder();
// $HOME.
std::optional<std::filesystem::path> profile_folder();
// Roaming application data: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_folder();

// Last-resort default save directory when no known folder resolves; works
// with no HOME at all.
std::filesystem::path fixed_save_dir_fallback();

}  // namespace velmora::platform
