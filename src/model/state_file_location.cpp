// Where the state file lives, without touching the file system.
#include "model/state_file.hpp"
#include "platform/known_folders.hpp"

namespace velmora {

std::filesystem::path state_file_location() {
    // Roaming application data, else the profile folder, else the current
    // directory as the last resort.
    std::filesystem::path base = platform::roaming_app_data_folder()
                                     .or_else([] { return platform::profile_folder(); })
                                     .value_or(std::filesystem::path("."));
    return base / "VelmoraBitTorrentClient" / "client_state.json";
}

}  // namespace velmora
