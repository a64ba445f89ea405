// The kept info dictionary of every task: <state folder>/metadata/<info
// hash in hex>.info, holding exactly the bytes that hash to the info hash.
// Written once the dictionary is known (a .torrent import, or fetched from
// peers for a magnet link), read by the task's worker to serve it to peers
// and by the DHT to honour the private flag, deleted with its task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

std::filesystem::path metadata_file_path(const std::filesystem::path& state_folder,
                                         const InfoHashBytes& info_hash);

// The file's bytes: a regular file reached without following a link, at
// most kMaxMetadataSize bytes.
Result<std::vector<uint8_t>> read_metadata_file(const std::filesystem::path& file);

// The dictionary of a task, only when its bytes hash to the info hash.
[[nodiscard]] std::optional<std::vector<uint8_t>> load_verified_metadata(
    const std::filesystem::path& file, const InfoHashBytes& info_hash);

// Writes the dictionary atomically (platform/file_io's replacement: a
// unique temporary, synced, renamed over the old one, the folder synced).
Result<void> write_metadata_file(const std::filesystem::path& state_folder,
                                 const InfoHashBytes& info_hash, std::span<const uint8_t> info);

void remove_metadata_file(const std::filesystem::path& state_folder,
                          const InfoHashBytes& info_hash);

}  // namespace velmora
