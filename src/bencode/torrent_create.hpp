// Creation of a new single-file .torrent from a local file. Hashes the
// source streamed piece by piece (on both cores), so sources larger than
// memory work; the caller simply waits for the result.
#pragma once

#include <filesystem>
#include <string>

#include "bencode/bencode.hpp"
#include "common/result.hpp"

namespace velmora {

inline constexpr uint64_t kCreatedPieceLength = 262144;
inline constexpr std::string_view kCreatedBy = "Velmora BitTorrent Client v1.1.0 (Tavrin)";

// Returns the bytes written, or the message to show unchanged.
Result<Bytes> create_torrent_file(const std::filesystem::path& source_path,
                                  const std::string& tracker_url, const std::string& comment,
                                  const std::filesystem::path& output_path);

}  // namespace velmora
