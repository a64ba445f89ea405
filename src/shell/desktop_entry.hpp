// The desktop side of the association: a desktop entry for the client and
// its place as the default handler of `.torrent` files and magnet links in
// mimeapps.list. Pure text builders plus the two file operations; interface
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/registration_error.hpp"

namespace velmora {

inline constexpr std::string_view kDesktopEntryName = "velmora-bittorrent.desktop";
inline constexpr std::string_view kTorrentMimeType = "application/x-bittorrent";
inline constexpr std::string_view kMagnetMimeType = "x-scheme-handler/magnet";

// The whole desktop entry with `Exec=<exe_path, quoted as needed> %u`.
// None for a path with control characters, which no entry line can hold.
std::optional<std::string> desktop_entry_text(std::string_view exe_path);

// mimeapps.list text with the client made (or no longer) the default for
// both types. Every other line and every other program's entry is kept.
std::string mimeapps_with_client(std::string_view existing);
std::string mimeapps_without_client(std::string_view existing);

// Write or take away <data_home>/applications/velmora-bittorrent.desktop and
// the client's lines in <config_home>/mimeapps.list. A failure
// (DesktopEntryFailed) names the file that could not be written.
Result<void, RegistrationFailure> install_desktop_entry(std::string_view exe_path,
                                                        const std::filesystem::path& data_home,
                                                        const std::filesystem::path& config_home);
void remove_desktop_entry(const std::filesystem::path& data_home,
                          const std::filesystem::path& config_home);

}  // namespace velmora
