// The user's known folders, the way the desktop conventions of this system
// define them. Each lookup may fail (empty result); callers apply their own
// fallback order. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::platform {

// XDG download directory: XDG_DOWNLOAD_DIR from the environment or from
// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_folder();
// $HOME.
std::optional<std::filesystem::path> profile_folder();
// Roaming application data: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_folder();

// The user's runtime folder for sockets: $XDG_RUNTIME_DIR when it is set,
// absolute and a folder.
std::optional<std::filesystem::path> runtime_folder();

// Last-resort default save directory when no known folder resolves; works
// with no HOME at all: /tmp/VelmoraTorrents-<uid>, created with mode 0700.
std::filesystem::path fixed_save_dir_fallback();

// `parent`/`name` created with mode 0700 and returned when it is a folder
// owned by this user (not a link); otherwise a new private folder
// `parent`/`name`-XXXXXX.
std::filesystem::path private_folder_in(const std::filesystem::path& parent,
                                        const std::string& name);

}  // namespace velmora::platform
