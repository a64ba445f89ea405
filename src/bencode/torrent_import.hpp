// .torrent import: the bytes of a metainfo file become a new TorrentItem
// (info hash over the exact info bytes, sanitised paths, guarded trackers
// and web seeds, filled audit), or a Japanese error text. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bencode.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

inline constexpr uint64_t kMaxTorrentFileBytes = 16777216;
inline constexpr uint64_t kDefaultPieceLength = 262144;
inline constexpr uint64_t kMinPieceLength = 16384;

Result<TorrentItem> import_torrent_bytes(std::span<const uint8_t> data,
                                         const std::string& save_dir);

// The item and, inside the bytes it was read from, its info dictionary
// exactly as it stands: for a caller that keeps the dictionary too, so that
// the file is decoded once.
struct ImportedTorrent {
    TorrentItem item;
    std::span<const uint8_t> info_bytes;
};
Result<ImportedTorrent> import_torrent(std::span<const uint8_t> data, const std::string& save_dir);

TorrentCategory classify_category(std::string_view name);

// Steps of the import, exposed for their own tests.
struct GatheredTracker {
    uint64_t tier = 0;
    std::string url;
};
std::vector<GatheredTracker> collect_trackers(const BencodeDict& root);
// Raw web seed texts in document order (url-list, then httpseeds), untrimmed
// and unjudged; blank ones skipped.
std::vector<std::string> collect_web_seeds(const BencodeDict& root);

// The build's default public tracker (udp, port 1337, /announce).
std::string_view default_tracker_url();

}  // namespace velmora
