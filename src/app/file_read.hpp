// Reading a .torrent file named by the user (toolbar, drop, command line,
// velmora-cli). Interface thread; blocks for the time of the read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace velmora {

// The file's bytes, at most kMaxTorrentFileBytes + 1 of them: anything longer
// is refused by the import anyway, so a huge file (or an endless device) never
// fills memory. The error is the system's text for the failure.
Result<std::vector<uint8_t>> read_torrent_source(const std::filesystem::path& path);

}  // namespace velmora
